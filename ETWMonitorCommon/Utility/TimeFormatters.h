#pragma once
// Value wrappers that choose how a time point is written with fmt. Both write UTC; fmt 9's
// own time-point formatter writes local time, so time points meant for logs and files are
// wrapped in one of these:
//   NoSubsecondPrecision      "2024-01-31 23:59:59" (any chrono spec, "%F %T" by default)
//   NoZeroSubsecondPrecision  "2024-03-01 10:00:00.000005", the fraction only when not zero
// A time that cannot be broken down raises fmt::format_error "time_t value out of range".

#include <compare>
#include <ctime>

#include <fmt/chrono.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils::time {

struct NoSubsecondPrecision {
    TimePoint timePoint;
    friend auto operator<=>(const NoSubsecondPrecision&, const NoSubsecondPrecision&) = default;
};

struct NoZeroSubsecondPrecision {
    TimePoint timePoint;
    friend auto operator<=>(const NoZeroSubsecondPrecision&,
                            const NoZeroSubsecondPrecision&) = default;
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

template <>
struct fmt::formatter<utils::time::NoZeroSubsecondPrecision> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const utils::time::NoZeroSubsecondPrecision& t, FormatContext& ctx) const {
        // Floor division keeps the fraction within 0..999999 before 1970 as well.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(t.timePoint);
        const auto fraction = (t.timePoint - seconds).count();
        const std::tm tm = utils::time::utcBreakdownForFormat(
            static_cast<std::time_t>(seconds.time_since_epoch().count()));
        if (fraction == 0) {
            return fmt::format_to(ctx.out(), "{:%F %T}", tm);
        }
        return fmt::format_to(ctx.out(), "{:%F %T}.{:06}", tm, fraction);
    }
};
