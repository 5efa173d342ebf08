#pragma once
// The calling thread's last error of the OS layer: a (kind, value) pair that every
// failing Os operation leaves behind, the kind saying what the value is. Each thread has its
// own slot; reading does not clear it. A successful operation leaves the slot as it was.
//
// Layer error numbers do not depend on the operating system: 0 no error, 1 general
// failure, 2 out of memory, 10 invalid argument, 15 timed out, 16 would block or in
// progress, 17 interrupted, and the rest of OsErrnoToErrorCode's table.

#include <cstdint>

// The numbers are those of the stored pair, which callers read back as numbers
// (OsGetLastErrorPair); a saved pair goes back whole (OsSetLastErrorPair).
enum class LastErrorKind : std::uint32_t {
    System = 0,    // a system error number (errno)
    Resolver = 1,  // a result of the name resolver (getaddrinfo)
    Layer = 2,     // a layer error number
    Host = 3,      // a host result code
};

void OsSetLastError(LastErrorKind kind, std::uint32_t value);
void OsSetLastErrorCode(std::uint32_t code);
// The raw pair: kind in the low 32 bits, value in the high 32 bits.
std::uint64_t OsGetLastErrorPair();
// Puts back a pair read before, e.g. after a cleanup call that may have overwritten it.
void OsSetLastErrorPair(std::uint64_t pair);

// The last error as a layer error number: errno through OsErrnoToErrorCode, a resolver
// code as 2 for its out-of-memory result (6) and 1 otherwise, a layer number unchanged, a
// host result code through HostCodeToOsError; an unknown kind gives 5.
std::uint32_t OsGetLastError();

// The layer error number of a system error number. Errors are matched by name, so the
// table holds on any system; an errno without an entry of its own gives 1. ENODATA is
// Linux's spelling of "no such attribute" and gives 11, as that does.
std::uint32_t OsErrnoToErrorCode(int error);

// The system's own text for a system error number; a text made for a number the system
// does not know lasts until the calling thread's next call.
const char* OsErrorString(int error);

// The layer error number of a host result code (or of a run-loop framework code that shares
// its space); a code without an entry of its own gives 2002.
std::uint32_t HostCodeToOsError(std::uint32_t hostCode);

// The host result code of a layer error number (0 gives 0, 8 gives 7009 = buffer too small);
// a number without an entry of its own gives 5000, the general failure.
std::uint32_t OsErrorToHostCode(std::uint32_t layerError);

// Stores the layer error number of the host result code (HostCodeToOsError) as the calling
// thread's last error.
void OsSetLastErrorFromHostCode(std::uint32_t hostCode);

// Always "Unknown error", whatever the last error is.
const char* OsLastErrorText();

// The event code 0x14100000 + offset of a layer error number (0 gives 0x14100000,
// 2 gives 0x14100002 = out of memory); numbers without an offset of their own give
// 0x14100001.
std::uint32_t OsErrorToResultCode(std::uint32_t layerError);
