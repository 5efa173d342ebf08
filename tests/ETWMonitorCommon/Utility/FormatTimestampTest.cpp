#include "ETWMonitorCommon/Utility/FormatTimestamp.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"

namespace {

using namespace std::chrono_literals;

// 2024-03-01 10:00:00 UTC.
const utils::TimePoint kMarchFirst{std::chrono::seconds(1709287200)};

TEST(FormatTimestamp, WritesThePatternAndTruncatedMilliseconds) {
    const ScopedTimeZone zone("Asia/Kolkata");  // +05:30, so local and UTC differ visibly
    const struct {
        utils::TimePoint time;
        const char* pattern;
        bool fraction;
        bool local;
        const char* text;
    } cases[] = {
        {kMarchFirst + 5ms + 700us, "{:%Y-%m-%d %H:%M:%S}", false, false, "2024-03-01 10:00:00"},
        {kMarchFirst + 5ms + 700us, "{:%Y-%m-%d %H:%M:%S}", true, false, "2024-03-01 10:00:00.005"},
        {kMarchFirst + 999999us, "{:%Y-%m-%d %H:%M:%S}", true, false, "2024-03-01 10:00:00.999"},
        {kMarchFirst + 120ms, "{:%Y-%m-%d %H:%M:%S}", true, true, "2024-03-01 15:30:00.120"},
        {kMarchFirst, "{:%Y-%m-%dT%H:%M:%SZ}", false, false, "2024-03-01T10:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimestamp(c.time, c.pattern, c.fraction, c.local), c.text);
    }
}

}  // namespace
