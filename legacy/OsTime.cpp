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

int UtcTimeToUnixTime(const OsBrokenDownTime* time, std::int64_t* seconds) {
    if (time == nullptr) {
        return -1;
    }
    std::tm utc{};
    utc.tm_sec = time->seconds;
    utc.tm_min = time->minutes;
    utc.tm_hour = time->hours;
    utc.tm_mday = time->dayOfMonth;
    utc.tm_mon = time->month;
    utc.tm_year = time->yearsSince1900;
    // -1 is also the answer for 1969-12-31 23:59:59; only errno tells a failure from it.
    const int savedErrno = errno;
    errno = 0;
    const std::time_t result = ::timegm(&utc);
    const bool failed = result == static_cast<std::time_t>(-1) && errno != 0;
    errno = savedErrno;
    if (failed) {
        return -1;
    }
    if (seconds != nullptr) {
        *seconds = static_cast<std::int64_t>(result);
    }
    return 0;
}
