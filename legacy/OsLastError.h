#pragma once
// The calling thread's last error of the OS layer: a (kind, value) pair that every
// failing Os operation leaves behind. Kinds: 0 a system error number (errno), 1 a
// resolver code, 2 a layer error number, 3 a host result code. Each thread has its own
// slot; reading does not clear it. A successful operation leaves the slot as it was.

#include <cstdint>

void OsSetLastError(std::uint32_t kind, std::uint32_t value);
void OsSetLastErrorCode(std::uint32_t code);
// The raw pair: kind in the low 32 bits, value in the high 32 bits.
std::uint64_t OsGetLastErrorPair();
