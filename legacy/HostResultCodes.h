#pragma once
// Host result codes: what the host services answer loaded modules, 32-bit, 0 for success.
// The platform layer's errors reach them through OsErrorToHostCode (platform/OsLastError.h);
// these are the codes the services give of their own.

#include <cstdint>

namespace host_result {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kFailure = 5000;  // also: end of a search, no module loaded
inline constexpr std::uint32_t kNotSupported = 7000;
inline constexpr std::uint32_t kOutOfMemory = 7002;
inline constexpr std::uint32_t kReadFailed = 7004;  // also: the size cannot be read
inline constexpr std::uint32_t kWriteFailed = 7005;
inline constexpr std::uint32_t kSeekFailed = 7008;
inline constexpr std::uint32_t kBufferTooSmall = 7009;
inline constexpr std::uint32_t kInvalidArgument = 7010;   // a null pointer, a wrong size
inline constexpr std::uint32_t kConversionFailed = 7013;  // also: a try-lock found it held
inline constexpr std::uint32_t kNotFound = 7016;
inline constexpr std::uint32_t kAccessDenied = 7018;
inline constexpr std::uint32_t kUnsupportedCodePage = 7028;

// The host code of the calling thread's last error, for an operation that failed: never 0
// (a failure that left no cause is 5000).
std::uint32_t ofLastError();

// A service over one handle that cannot fail once it has one: 7010 for a null handle, else
// the operation runs and the service answers 0.
template <typename Handle, typename Operation>
std::uint32_t onHandle(Handle* handle, Operation operation) {
    if (handle == nullptr) {
        return kInvalidArgument;
    }
    operation(handle);
    return kOk;
}
}  // namespace host_result
