#pragma once
// Value wrappers that choose how a time point is written with fmt. Both write UTC; fmt 9's
// own time-point formatter writes local time, so time points meant for logs and files are
// wrapped in one of these:
//   NoSubsecondPrecision      "2024-01-31 23:59:59" (any chrono spec, "%F %T" by default)
//   NoZeroSubsecondPrecision  "2024-03-01 10:00:00.000005", the fraction only when not zero
//   SixDigitSubsecondPrecision "2024-03-01 10:00:00.000000", the fraction always
// A time that cannot be broken down raises fmt::format_error "time_t value out of range".

#include <compare>
#include <ctime>

#include <fmt/chrono.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils::time {

// The wrappers order as their time points. libc++ before 17 gives time points no <=>, so a
// defaulted one would be deleted there: they compare their counts, which order the same.
constexpr std::strong_ordering compareTimePoints(TimePoint a, TimePoint b) {
    return a.time_since_epoch().count() <=> b.time_since_epoch().count();
}

struct NoSubsecondPrecision {
    TimePoint timePoint;
    friend bool operator==(const NoSubsecondPrecision&, const NoSubsecondPrecision&) = default;
    friend std::strong_ordering operator<=>(const NoSubsecondPrecision& a,
                                            const NoSubsecondPrecision& b) {
        return compareTimePoints(a.timePoint, b.timePoint);
    }
};

struct NoZeroSubsecondPrecision {
    TimePoint timePoint;
    friend bool operator==(const NoZeroSubsecondPrecision&,
                           const NoZeroSubsecondPrecision&) = default;
    friend std::strong_ordering operator<=>(const NoZeroSubsecondPrecision& a,
                                            const NoZeroSubsecondPrecision& b) {
        return compareTimePoints(a.timePoint, b.timePoint);
    }
};

struct SixDigitSubsecondPrecision {
    TimePoint timePoint;
    friend bool operator==(const SixDigitSubsecondPrecision&,
                           const SixDigitSubsecondPrecision&) = default;
    friend std::strong_ordering operator<=>(const SixDigitSubsecondPrecision& a,
                                            const SixDigitSubsecondPrecision& b) {
        return compareTimePoints(a.timePoint, b.timePoint);
    }
};

// UTC breakdown of whole seconds since 1970; throws fmt::format_error when it fails.
std::tm utcBreakdownForFormat(std::time_t seconds);

}  // namespace utils::time

// Accepts a chrono spec as fmt's std::tm formatter does; the seconds are the microseconds
// divided by 1,000,000, truncated toward zero.
template <>
struct fmt::formatter<utils::time::NoSubsecondPrecision> : fmt::formatter<std::tm> {
    FMT_CONSTEXPR formatter() {
        constexpr fmt::string_view defaultSpec = "%F %T";
        this->do_parse(defaultSpec.begin(), defaultSpec.end());
    }

    template <typename FormatContext>
    auto format(const utils::time::NoSubsecondPrecision& t, FormatContext& ctx) const {
        const auto seconds = static_cast<std::time_t>(t.timePoint.time_since_epoch().count() /
                                                      utils::kMicrosecondsPerSecond);
        return fmt::formatter<std::tm>::format(utils::time::utcBreakdownForFormat(seconds), ctx);
    }
};

namespace utils::time {
// Whole UTC seconds (floored, so the fraction stays within 0..999999 before 1970 as well)
// and the microseconds beyond them.
template <typename OutputIt>
OutputIt formatWithFraction(OutputIt out, TimePoint timePoint, bool zeroFraction) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timePoint);
    const auto fraction = (timePoint - seconds).count();
    const std::tm tm =
        utcBreakdownForFormat(static_cast<std::time_t>(seconds.time_since_epoch().count()));
    if (fraction == 0 && !zeroFraction) {
        return fmt::format_to(out, "{:%F %T}", tm);
    }
    return fmt::format_to(out, "{:%F %T}.{:06}", tm, fraction);
}
}  // namespace utils::time

template <>
struct fmt::formatter<utils::time::NoZeroSubsecondPrecision> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const utils::time::NoZeroSubsecondPrecision& t, FormatContext& ctx) const {
        return utils::time::formatWithFraction(ctx.out(), t.timePoint, false);
    }
};

template <>
struct fmt::formatter<utils::time::SixDigitSubsecondPrecision> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const utils::time::SixDigitSubsecondPrecision& t, FormatContext& ctx) const {
        return utils::time::formatWithFraction(ctx.out(), t.timePoint, true);
    }
};
