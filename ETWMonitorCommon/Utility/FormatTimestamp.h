#pragma once
// A time point as calendar text, for log lines and messages.

#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

// `pattern` is an fmt chrono pattern for one std::tm argument, such as
// "{:%Y-%m-%d %H:%M:%S}". The time is broken down in local time or UTC; with
// `withFraction` the milliseconds follow as ".123". A time that cannot be broken down
// is written as the zero calendar time rather than failing.
std::string formatTimestamp(utils::TimePoint time, std::string_view pattern, bool withFraction,
                            bool localTime);
