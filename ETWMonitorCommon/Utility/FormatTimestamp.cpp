#include "ETWMonitorCommon/Utility/FormatTimestamp.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

std::string formatTimestamp(utils::TimePoint time, std::string_view pattern, bool withFraction,
                            bool localTime) {
    std::tm tm{};
    if (!utils::toTm(time, tm, localTime)) {
        tm = std::tm{};  // a partly written breakdown would be worse than none
    }
    std::string text = fmt::format(fmt::runtime(pattern), tm);
    if (!withFraction) {
        return text;
    }
    return fmt::format("{}.{:03}", text, utils::toTimespec(time).tv_nsec / 1000000);
}
