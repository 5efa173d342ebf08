#include "legacy/OsTime.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "legacy/platform/OsClock.h"
#include "legacy/platform/OsLastError.h"

namespace {
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
}  // namespace

std::int64_t OsTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t OsGetSystemTimeAsFileTime() {
    const std::uint64_t now = OsGetTimeMicroseconds();
    return UnixTimeToFileTime(static_cast<std::int64_t>(now / 1'000'000)) + now % 1'000'000 * 10;
}

std::uint64_t OsTickMilliseconds() {
    return OsGetTimeMicroseconds() / 1000;
}

std::int32_t OsElapsedMilliseconds(std::uint32_t start) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(OsTickMilliseconds()) - start);
}

std::int64_t FileTimeToUnixTime(std::uint64_t fileTime) {
    return static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970;
}

std::uint64_t UnixTimeToFileTime(std::int64_t seconds) {
    return static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * kTicksPerSecond);
}

int UnixTimeToLocalTime(std::int64_t seconds, OsBrokenDownTime* out) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (out == nullptr || ::localtime_r(&time, &local) == nullptr) {
        OsSetLastError(0, static_cast<std::uint32_t>(out == nullptr ? EINVAL : errno));
        return -1;
    }
    *out = {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
            local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
    return 0;
}
