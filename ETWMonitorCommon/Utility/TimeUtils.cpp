#include "ETWMonitorCommon/Utility/TimeUtils.h"

#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace utils {

namespace {

constexpr std::int64_t kMicrosecondsPerHour = 3600 * kMicrosecondsPerSecond;
constexpr std::int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr std::int64_t kMicrosecondsPerMillisecond = 1000;

// Ticks beyond this would not fit a signed 64-bit count.
constexpr std::int64_t kMaxFileTimeMicroseconds = 910692730085477580;
constexpr std::int64_t kMinFileTimeMicroseconds =
    -static_cast<std::int64_t>(kFileTimeEpochOffset / 10);

struct Unit {
    std::string_view suffix;
    std::int64_t microseconds;
};

// Largest first: formatDuration and formatDurationUnit walk it in this order.
constexpr std::array<Unit, 6> kUnits{{
    {"d", kMicrosecondsPerDay},
    {"h", kMicrosecondsPerHour},
    {"m", kMicrosecondsPerMinute},
    {"s", kMicrosecondsPerSecond},
    {"ms", kMicrosecondsPerMillisecond},
    {"us", 1},
}};

std::time_t wholeSeconds(TimePoint t) {
    return static_cast<std::time_t>(t.time_since_epoch().count() / kMicrosecondsPerSecond);
}

// Midnight of the day `t` falls on; hours, minutes and seconds are cleared and every other
// field (the daylight-saving flag too) is kept for the inverse conversion.
bool startOfDay(TimePoint t, TimePoint& out, bool local) {
    std::tm tm{};
    if (!toTm(t, tm, local)) {
        return false;
    }
    tm.tm_sec = 0;
    tm.tm_min = 0;
    tm.tm_hour = 0;
    return fromTm(tm, out, local);
}

}  // namespace

TimePoint systemNow() {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

timespec toTimespec(TimePoint t) {
    const std::int64_t us = t.time_since_epoch().count();
    timespec ts{};
    ts.tv_sec = static_cast<std::time_t>(us / kMicrosecondsPerSecond);
    ts.tv_nsec = static_cast<long>((us % kMicrosecondsPerSecond) * 1000);
    return ts;
}

TimePoint fromTimespec(const timespec& ts) {
    return toTimePoint(static_cast<std::int64_t>(ts.tv_sec) * kMicrosecondsPerSecond +
                       ts.tv_nsec / 1000);
}

std::optional<TimePoint> fromFileTime(std::uint64_t ticks) {
    if (ticks < kFileTimeEpochOffset) {
        return std::nullopt;
    }
    return toTimePoint(static_cast<std::int64_t>((ticks - kFileTimeEpochOffset) / 10));
}

std::optional<std::uint64_t> toFileTime(TimePoint t) {
    const std::int64_t us = t.time_since_epoch().count();
    if (us > kMaxFileTimeMicroseconds || us < kMinFileTimeMicroseconds) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(us * 10 + static_cast<std::int64_t>(kFileTimeEpochOffset));
}

bool toTm(TimePoint t, std::tm& out, bool local) {
    return local ? toLocalTm(wholeSeconds(t), out) : toTm(wholeSeconds(t), out);
}

std::optional<std::tm> toTm(TimePoint t, bool local) {
    std::tm tm{};
    if (!toTm(t, tm, local)) {
        return std::nullopt;
    }
    return tm;
}

bool toTm(std::time_t seconds, std::tm& out) {
    return gmtime_r(&seconds, &out) != nullptr;
}

bool toLocalTm(std::time_t seconds, std::tm& out) {
    return localtime_r(&seconds, &out) != nullptr;
}

bool fromTm(const std::tm& tm, TimePoint& out, bool local) {
    std::tm copy = tm;
    const std::time_t seconds = local ? mktime(&copy) : timegm(&copy);
    if (seconds == static_cast<std::time_t>(-1)) {
        return false;
    }
    // A year far out of range (a garbage row, a hostile text) still gives seconds that fit
    // time_t but not in microseconds.
    std::int64_t microseconds = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(seconds), kMicrosecondsPerSecond,
                               &microseconds)) {
        return false;
    }
    out = toTimePoint(microseconds);
    return true;
}

std::optional<TimePoint> fromTm(const std::tm& tm, bool local) {
    TimePoint t;
    if (!fromTm(tm, t, local)) {
        return std::nullopt;
    }
    return t;
}

bool isValidTm(const std::tm& tm) {
    // Unsigned comparison makes negative fields fail as well.
    return static_cast<unsigned>(tm.tm_mon) <= 11 && static_cast<unsigned>(tm.tm_mday - 1) <= 30 &&
           static_cast<unsigned>(tm.tm_hour) <= 23 && static_cast<unsigned>(tm.tm_min) <= 59 &&
           static_cast<unsigned>(tm.tm_sec) <= 59;
}

bool tmEquals(const std::tm& a, const std::tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
           a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
           a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

bool isZeroTm(const std::tm& tm) {
    return tmEquals(tm, std::tm{});
}

bool isMinimumTm(const std::tm& tm) {
    std::tm minimum{};
    minimum.tm_mday = 1;
    minimum.tm_year = 115;
    return tmEquals(tm, minimum) && tm.tm_gmtoff == 0 && tm.tm_zone == nullptr;
}

bool isPlausiblePastTime(TimePoint t) {
    std::tm tm{};
    return toTm(t, tm, false) && isValidTm(tm) && tm.tm_year >= 115 && t <= systemNow();
}

bool startOfNextDay(TimePoint t, TimePoint& out, bool local) {
    TimePoint midnight;
    if (!startOfDay(t, midnight, local)) {
        return false;
    }
    out = midnight + Duration(kMicrosecondsPerDay);
    return true;
}

TimePoint floorToDay(TimePoint t) {
    return std::chrono::floor<std::chrono::days>(t);
}

TimePoint todayAt(Duration offset) {
    TimePoint midnight;
    if (!startOfDay(systemNow(), midnight, true)) {
        midnight = toTimePoint(-kMicrosecondsPerDay);
    }
    return midnight + offset;
}

bool parseDuration(std::string_view text, Duration& out) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        ++pos;
    }
    if (pos == 0) {
        return false;
    }
    const std::string_view suffix = text.substr(pos);
    if (suffix.empty()) {
        if (value != 0) {
            return false;
        }
        out = Duration(0);
        return true;
    }
    for (const Unit& unit : kUnits) {
        if (suffix == unit.suffix) {
            std::int64_t us = 0;
            if (__builtin_mul_overflow(static_cast<std::int64_t>(value), unit.microseconds, &us)) {
                return false;
            }
            out = Duration(us);
            return true;
        }
    }
    return false;
}

std::optional<Duration> toDuration(const std::optional<std::string>& text) {
    Duration d{};
    if (!text || !parseDuration(*text, d)) {
        return std::nullopt;
    }
    return d;
}

Duration toDurationOr(const std::optional<std::string>& text, Duration fallback) {
    return toDuration(text).value_or(fallback);
}

std::string formatDuration(Duration d, bool withDays) {
    std::string text;
    std::int64_t rest = d.count();
    for (const Unit& unit : kUnits) {
        if (unit.microseconds == kMicrosecondsPerDay && !withDays) {
            continue;
        }
        if (rest >= unit.microseconds) {
            fmt::format_to(std::back_inserter(text), "{}{}", rest / unit.microseconds, unit.suffix);
            rest %= unit.microseconds;
        }
    }
    return text;
}

std::string formatDurationUnit(Duration d) {
    const std::int64_t us = d.count();
    for (const Unit& unit : kUnits) {
        if (us >= unit.microseconds && us % unit.microseconds == 0) {
            return fmt::format("{}{}", us / unit.microseconds, unit.suffix);
        }
    }
    return fmt::format("{}us", us);
}

}  // namespace utils
