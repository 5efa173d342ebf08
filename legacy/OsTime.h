#pragma once
// Time values of the OS layer: seconds since 1970-01-01 UTC, and file times, counts of
// 100-nanosecond ticks since 1601-01-01 UTC. Reentrant; no state.

#include <cstddef>
#include <cstdint>

// The broken-down time the layer hands out: nine signed 32-bit fields in this order.
struct OsBrokenDownTime {
    std::int32_t seconds;
    std::int32_t minutes;
    std::int32_t hours;
    std::int32_t dayOfMonth;
    std::int32_t month;  // 0-11
    std::int32_t yearsSince1900;
    std::int32_t dayOfWeek;
    std::int32_t dayOfYear;
    std::int32_t daylightSaving;
};

// Seconds since 1970.
std::int64_t OsTime();

// The current time as a file time, to the microsecond.
std::uint64_t OsGetSystemTimeAsFileTime();

// Milliseconds since 1970: the layer's tick count.
std::uint64_t OsTickMilliseconds();
// The ticks since `start`, both taken to their low 32 bits, so that a difference of under
// 24 days is right across the wrap of the low half.
std::int32_t OsElapsedMilliseconds(std::uint32_t start);

std::int64_t FileTimeToUnixTime(std::uint64_t fileTime);
std::uint64_t UnixTimeToFileTime(std::int64_t seconds);

// The time in the process's time zone, or in UTC: 0, or -1 with errno in the last error.
int UnixTimeToLocalTime(std::int64_t seconds, OsBrokenDownTime* out);
int UnixTimeToUtcTime(std::int64_t seconds, OsBrokenDownTime* out);

// The record taken as a time of the process's time zone (its daylight-saving flag as mktime
// reads it: negative for "find out"), to seconds since 1970 in `seconds` when it is not null.
// 0, or -1 when there is no record or mktime cannot convert it (`seconds` untouched, last
// error untouched).
int LocalTimeToUnixTime(const OsBrokenDownTime* time, std::int64_t* seconds);

// The record's calendar fields (seconds to years; day of week, day of year and daylight saving
// are not read) taken as UTC, to seconds since 1970 in `seconds` when it is not null. Fields
// out of range carry into the next, as timegm does. 0, or -1 when there is no record or the
// time does not fit (`seconds` untouched, last error untouched).
int UtcTimeToUnixTime(const OsBrokenDownTime* time, std::int64_t* seconds);

// The time as strftime text in the buffer of `size` characters, in UTC when `utc` is not 0,
// else in the process's time zone: 0, or -1 when the time cannot be converted or the text
// (with its terminator) does not fit.
int OsFormatTimeText(char* buffer, std::size_t size, const char* format, std::int64_t seconds,
                     int utc);
int OsFormatTimeTextW(wchar_t* buffer, std::size_t size, const wchar_t* format,
                      std::int64_t seconds, int utc);
