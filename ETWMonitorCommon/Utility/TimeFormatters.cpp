#include "ETWMonitorCommon/Utility/TimeFormatters.h"

namespace utils::time {

std::tm utcBreakdownForFormat(std::time_t seconds) {
    std::tm tm{};
    if (!toTm(seconds, tm)) {
        // The text fmt itself uses for a time it cannot break down.
        throw fmt::format_error("time_t value out of range");
    }
    return tm;
}

}  // namespace utils::time
