#pragma once
// The program's time vocabulary: wall-clock time points and durations as signed 64-bit
// microsecond counts, their conversions to broken-down calendar time, `timespec` and
// 100-nanosecond ticks since 1601, calendar-day arithmetic and the compact duration text
// ("90s", "1h30m") that settings and log messages use.
//
// Every function is re-entrant (the `_r` forms of the C library are used) and none throws;
// failure is reported in the result (false or an empty optional), after which an output
// argument may be partly written.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// All intervals, time-outs and back-off values.
using Duration = std::chrono::microseconds;
// Every wall-clock time: system-clock microseconds since 1970-01-01 00:00:00 UTC.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

inline constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
inline constexpr std::int64_t kMicrosecondsPerDay = 86400 * kMicrosecondsPerSecond;
// 100-ns ticks between 1601-01-01 and 1970-01-01, both UTC.
inline constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ULL;

// The current system-clock time at microsecond resolution.
TimePoint systemNow();

constexpr TimePoint toTimePoint(std::int64_t microseconds) {
    return TimePoint(Duration(microseconds));
}

// Seconds and nanoseconds, both truncated toward zero (a time before 1970 gets a
// negative nanosecond part).
timespec toTimespec(TimePoint t);
TimePoint fromTimespec(const timespec& ts);

// Empty for ticks before 1970.
std::optional<TimePoint> fromFileTime(std::uint64_t ticks);
// Empty when the tick count would not fit a signed 64-bit value or would be negative
// (a time before 1601).
std::optional<std::uint64_t> toFileTime(TimePoint t);

// Breaks the whole seconds of `t` (truncated toward zero) down as local time or UTC.
bool toTm(TimePoint t, std::tm& out, bool local);
std::optional<std::tm> toTm(TimePoint t, bool local);
// Seconds since 1970: UTC and local-time forms.
bool toTm(std::time_t seconds, std::tm& out);
bool toLocalTm(std::time_t seconds, std::tm& out);

// mktime (local) or timegm (UTC) of a copy of `tm`; a result of -1 counts as failure,
// so 1969-12-31 23:59:59 UTC cannot be converted.
bool fromTm(const std::tm& tm, TimePoint& out, bool local);
std::optional<TimePoint> fromTm(const std::tm& tm, bool local);

// Month 0-11, day 1-31, hour 0-23, minute and second 0-59; no other field is looked at.
bool isValidTm(const std::tm& tm);
// Compares the nine integer fields (seconds to daylight-saving flag); the platform's offset
// and zone fields are ignored.
bool tmEquals(const std::tm& a, const std::tm& b);
bool isZeroTm(const std::tm& tm);
// The whole structure, offset and zone included, is 2015-01-01 00:00:00 with every other
// field zero.
bool isMinimumTm(const std::tm& tm);
// A valid UTC time in 2015 or later that is not in the future.
bool isPlausiblePastTime(TimePoint t);

// Midnight of `t`'s day (keeping its daylight-saving flag) plus exactly 24 hours, so across
// a daylight-saving change in local mode this is not the next calendar midnight.
bool startOfNextDay(TimePoint t, TimePoint& out, bool local);
// Start of the UTC day: floor to a multiple of 24 hours, also before 1970.
TimePoint floorToDay(TimePoint t);
// Today's local midnight plus `offset`; when the calendar conversion fails the midnight
// used is 1969-12-31 00:00:00 UTC, so the result lies in the past.
TimePoint todayAt(Duration offset);

// Digits (an unsigned 32-bit value, leading zeros allowed) directly followed by one of
// "d", "h", "m", "s", "ms", "us"; a bare number only when it is zero. Nothing else may
// surround it. A value whose microseconds do not fit 64 bits is rejected.
bool parseDuration(std::string_view text, Duration& out);
std::optional<Duration> toDuration(const std::optional<std::string>& text);
Duration toDurationOr(const std::optional<std::string>& text, Duration fallback);

// "1d2h3m4s5ms6us": every non-zero unit from the largest; without `withDays` the hours
// carry the whole days. Zero and negative durations give the empty text.
std::string formatDuration(Duration d, bool withDays);
// The largest unit (day to millisecond) that divides `d` exactly ("30m", "1500ms"), else
// microseconds ("0us", "-5000us"). Parses back with parseDuration when the count fits.
std::string formatDurationUnit(Duration d);

// Tells whether a wall-clock interval has passed since the last restart (or construction).
class ElapsedTimer {
public:
    ElapsedTimer() : start_(systemNow()) {}
    void restart() { start_ = systemNow(); }
    bool hasExpired(Duration limit) const { return systemNow() - start_ > limit; }

private:
    TimePoint start_;
};

}  // namespace utils
