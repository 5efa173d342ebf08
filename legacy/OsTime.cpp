/*
 * Converts between Unix seconds, file times and broken-down records, and formats times as text.
 * Calendar work goes through the C library: each direction has one shared helper whose flag picks
 * UTC or local time, and the text functions start from the same conversion as the record ones. A
 * failed conversion from seconds sets the last error, while the way back to seconds leaves both it
 * and errno as they were.
 */
#include "legacy/OsTime.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cwchar>

#include "legacy/platform/OsClock.h"
#include "legacy/platform/OsLastError.h"

namespace {
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// 134,774 days of 86,400 seconds each.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

OsBrokenDownTime brokenDownFromTm(const std::tm& time) {
    return {time.tm_sec,  time.tm_min,  time.tm_hour, time.tm_mday, time.tm_mon,
            time.tm_year, time.tm_wday, time.tm_yday, time.tm_isdst};
}

// Day of week and day of year stay 0, since mktime and timegm ignore them on input.
std::tm tmFromBrokenDown(const OsBrokenDownTime& time) {
    std::tm converted{};
    converted.tm_sec = time.seconds;
    converted.tm_min = time.minutes;
    converted.tm_hour = time.hours;
    converted.tm_mday = time.dayOfMonth;
    converted.tm_mon = time.month;
    converted.tm_year = time.yearsSince1900;
    converted.tm_isdst = time.daylightSaving;
    return converted;
}

// localtime_r or gmtime_r: true, or false with errno in the last error.
bool tmFromUnixTime(std::int64_t seconds, bool utc, std::tm& out) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    if ((utc ? ::gmtime_r(&time, &out) : ::localtime_r(&time, &out)) == nullptr) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return false;
    }
    return true;
}

int brokenDownFromUnixTime(std::int64_t seconds, bool utc, OsBrokenDownTime* out) {
    std::tm converted{};
    if (out == nullptr) {
        OsSetLastError(LastErrorKind::System, EINVAL);
        return -1;
    }
    // Converting into a local first keeps the caller's record unchanged on failure.
    if (!tmFromUnixTime(seconds, utc, converted)) {
        return -1;
    }
    *out = brokenDownFromTm(converted);
    return 0;
}

// mktime or timegm of the record. -1 is also the answer for the second before 1970 (in the
// zone asked for); only errno tells a failure from it.
int unixTimeFromBrokenDown(const OsBrokenDownTime* time, bool utc, std::int64_t* seconds) {
    if (time == nullptr) {
        return -1;
    }
    std::tm converted = tmFromBrokenDown(*time);
    if (utc) {
        converted.tm_isdst = 0;
    }
    const int savedErrno = errno;
    // A value left by an earlier call would make a valid -1, such as 23:59:59 UTC on 31 December
    // 1969, look like a failure.
    errno = 0;
    const std::time_t result = utc ? ::timegm(&converted) : ::mktime(&converted);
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

}  // namespace

std::int64_t OsTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t OsGetSystemTimeAsFileTime() {
    const std::uint64_t now = OsGetTimeMicroseconds();
    // Whole seconds and the microseconds left over are scaled apart: 1,500,000 microseconds give
    // the file time of second 1 plus 5,000,000 ticks.
    return UnixTimeToFileTime(static_cast<std::int64_t>(now / 1'000'000)) + now % 1'000'000 * 10;
}

std::uint64_t OsTickMilliseconds() {
    return OsGetTimeMicroseconds() / 1000;
}

std::int32_t OsElapsedMilliseconds(std::uint32_t start) {
    // Unsigned subtraction carries across the wrap: a start of 0xFFFFFFF0 and a low half of 0x10
    // now give 32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(OsTickMilliseconds()) - start);
}

std::int64_t FileTimeToUnixTime(std::uint64_t fileTime) {
    // The division comes before the shift to 1970, so parts of a second round down even for
    // earlier times: one tick before 1970 gives -1, not 0.
    return static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970;
}

std::uint64_t UnixTimeToFileTime(std::int64_t seconds) {
    return static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * kTicksPerSecond);
}

int UnixTimeToLocalTime(std::int64_t seconds, OsBrokenDownTime* out) {
    return brokenDownFromUnixTime(seconds, false, out);
}

int UnixTimeToUtcTime(std::int64_t seconds, OsBrokenDownTime* out) {
    return brokenDownFromUnixTime(seconds, true, out);
}

int LocalTimeToUnixTime(const OsBrokenDownTime* time, std::int64_t* seconds) {
    return unixTimeFromBrokenDown(time, false, seconds);
}

int UtcTimeToUnixTime(const OsBrokenDownTime* time, std::int64_t* seconds) {
    return unixTimeFromBrokenDown(time, true, seconds);
}

int OsFormatTimeText(char* buffer, std::size_t size, const char* format, std::int64_t seconds,
                     int utc) {
    std::tm converted{};
    // Missing arguments return before the conversion runs, so the last error is set only when the
    // time itself cannot be converted.
    if (buffer == nullptr || format == nullptr || size == 0 ||
        !tmFromUnixTime(seconds, utc != 0, converted)) {
        return -1;
    }
    // strftime also returns 0 for a text of no characters, so an empty format gives -1.
    return std::strftime(buffer, size, format, &converted) == 0 ? -1 : 0;
}

int OsFormatTimeTextW(wchar_t* buffer, std::size_t size, const wchar_t* format,
                      std::int64_t seconds, int utc) {
    std::tm converted{};
    if (buffer == nullptr || format == nullptr || size == 0 ||
        !tmFromUnixTime(seconds, utc != 0, converted)) {
        return -1;
    }
    // Here the size counts wide characters, not bytes.
    return std::wcsftime(buffer, size, format, &converted) == 0 ? -1 : 0;
}
