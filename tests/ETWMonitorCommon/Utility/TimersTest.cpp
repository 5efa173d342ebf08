#include "ETWMonitorCommon/Utility/Timers.h"

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/MockReporting.h"

namespace {

using namespace std::chrono_literals;
using timing::Checkpoint;
using timing::TimePoint;

// The text with every "<number>s" written "#s", for reports timed by the real clock.
std::string maskSeconds(std::string text) {
    const std::string numberChars = "0123456789.e+-";
    for (std::size_t s = text.find('s'); s != std::string::npos; s = text.find('s', s + 1)) {
        std::size_t begin = s;
        while (begin > 0 && numberChars.find(text[begin - 1]) != std::string::npos) {
            --begin;
        }
        if (begin < s && std::isdigit(static_cast<unsigned char>(text[begin]))) {
            text.replace(begin, s - begin, "#");
            s = begin + 1;
        }
    }
    return text;
}

std::vector<Checkpoint> steps(
    std::initializer_list<std::pair<std::chrono::microseconds, const char*>> s) {
    std::vector<Checkpoint> out{{TimePoint(1000000s), ""}};
    for (const auto& [length, label] : s) {
        out.emplace_back(out.back().first + length, label);
    }
    return out;
}

TEST(StepTimerReport, WritesStepsAndPerLabelSummary) {
    struct Case {
        std::vector<Checkpoint> checkpoints;
        const char* steps;
        const char* summary;
    };
    const Case cases[] = {
        {steps({}), "n: empty", "n: empty"},
        {steps({{1500000us, "only"}}), "n:\n  only: 1.5s\n  TOTAL: 1.5s",
         "n:\n  only {time: 1.5s, count: 1, avg time: 1.5s}\n  TOTAL: 1.5s"},
        {steps({{1500000us, "A"}, {250000us, "B"}, {1000000us, "A"}}),
         "n:\n  A: 1.5s\n  B: 0.25s\n  A: 1s\n  TOTAL: 2.75s",
         "n:\n  A {time: 2.5s, count: 2, avg time: 1.25s}\n"
         "  B {time: 0.25s, count: 1, avg time: 0.25s}\n  TOTAL: 2.75s"},
        // Six significant digits; labels in byte order ("B" < "a" < "z" < "é").
        {steps({{1234567us, "z"}, {1us, "\xc3\xa9"}, {0us, "a"}, {2us, "B"}}),
         "n:\n  z: 1.23457s\n  \xc3\xa9: 1e-06s\n  a: 0s\n  B: 2e-06s\n  TOTAL: 1.23457s",
         "n:\n  B {time: 2e-06s, count: 1, avg time: 2e-06s}\n"
         "  a {time: 0s, count: 1, avg time: 0s}\n"
         "  z {time: 1.23457s, count: 1, avg time: 1.23457s}\n"
         "  \xc3\xa9 {time: 1e-06s, count: 1, avg time: 1e-06s}\n  TOTAL: 1.23457s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timing::formatSteps("n", c.checkpoints), c.steps);
        EXPECT_EQ(timing::formatSummary("n", c.checkpoints), c.summary);
    }
}

TEST(StepTimer, LogsOnlyWhenEnabledAndRestartsOnStart) {
    RecordingReporting sink;
    StepTimer timer(1);
    timer.start("first");
    timer.checkpoint("a");
    timer.start("second");  // drops "first" and its checkpoint
    timer.logSteps(&sink);
    timer.checkpoint("b");
    timer.logSteps(&sink);
    timer.logSummary(&sink);
    ASSERT_EQ(sink.lines.size(), 3u);
    for (const auto& line : sink.lines) {
        EXPECT_EQ(line.first, ReportingLevelDebug);
    }
    EXPECT_EQ(sink.lines[0].second, "second: empty");
    EXPECT_EQ(maskSeconds(sink.lines[1].second), "second:\n  b: #s\n  TOTAL: #s");
    EXPECT_EQ(maskSeconds(sink.lines[2].second),
              "second:\n  b {time: #s, count: 1, avg time: #s}\n  TOTAL: #s");

    RecordingReporting quiet;
    StepTimer disabled(0);
    disabled.start("x");
    disabled.checkpoint("a");
    disabled.logSteps(&quiet);
    disabled.logSummary(&quiet);
    RecordingReporting aboveDebug(ReportingLevelInfo);
    timer.logSteps(&aboveDebug);
    EXPECT_TRUE(quiet.lines.empty());
    EXPECT_TRUE(aboveDebug.lines.empty());
}

TEST(ScopedTimer, LogsTheScopesDurationInSecondsWhenEnabled) {
    RecordingReporting sink;
    { ScopedTimer disabled("off", &sink, false); }
    EXPECT_TRUE(sink.lines.empty());
    {
        ScopedTimer timer("getEventsCount", &sink, true);
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, ReportingLevelDebug);
    const std::string& text = sink.lines[0].second;
    ASSERT_EQ(maskSeconds(text), "getEventsCount: #s");
    const double seconds = std::stod(text.substr(text.find(' ') + 1));
    EXPECT_GE(seconds, 0.003);
    EXPECT_LT(seconds, 5.0);
}

TEST(ElapsedTimer, StoresTheElapsedTimeInTheTarget) {
    std::chrono::microseconds target{-1};
    ElapsedTimer timer(&target);
    std::this_thread::sleep_for(2ms);
    const std::chrono::microseconds elapsed = timer.stop();
    EXPECT_EQ(elapsed, target);
    EXPECT_GE(elapsed, 2ms);
    EXPECT_GE(ElapsedTimer(nullptr).stop(), 0us);
}

}  // namespace
