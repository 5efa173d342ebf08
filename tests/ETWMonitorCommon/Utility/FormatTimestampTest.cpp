#include "ETWMonitorCommon/Utility/FormatTimestamp.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"

namespace {

using namespace std::chrono_literals;

// 2024-03-01 10:00:00 UTC.
const utils::TimePoint kT0{std::chrono::seconds(1709287200)};

TEST(FormatTimestamp, WritesThePatternAndTruncatedMilliseconds) {
    const ScopedTimeZone zone("Asia/Kolkata");  // +05:30, so local and UTC differ visibly
    const struct {
        utils::TimePoint time;
        const char* pattern;
        bool fraction;
        bool local;
        const char* text;
    } cases[] = {
        {kT0 + 5ms + 700us, "{:%Y-%m-%d %H:%M:%S}", false, false, "2024-03-01 10:00:00"},
        {kT0 + 5ms + 700us, "{:%Y-%m-%d %H:%M:%S}", true, false, "2024-03-01 10:00:00.005"},
        {kT0 + 999999us, "{:%Y-%m-%d %H:%M:%S}", true, false, "2024-03-01 10:00:00.999"},
        {kT0 + 120ms, "{:%Y-%m-%d %H:%M:%S}", true, true, "2024-03-01 15:30:00.120"},
        {kT0, "{:%Y-%m-%dT%H:%M:%SZ}", false, false, "2024-03-01T10:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimestamp(c.time, c.pattern, c.fraction, c.local), c.text);
    }
}

}  // namespace
