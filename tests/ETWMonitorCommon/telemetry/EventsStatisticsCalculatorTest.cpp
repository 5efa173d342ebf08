#include "ETWMonitorCommon/telemetry/EventsStatisticsCalculator.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/telemetry/EventsStatisticsWriter.h"
#include "StatisticsLogSupport.h"
#include "support/MockReporting.h"

namespace {

using statistics_log::localTime;
using statistics_log::processEvents;

// The report over the given figures: the counters are Events and Process, all others 0.
std::string expectedReport(const std::string& from, const std::string& to, int duration,
                           const std::string& perDay, const std::string& perSecond, int events,
                           long long bytes, const std::string& averageBatch) {
    std::string text = fmt::format(
        "Info: Overall Events Statistics, From:, {}, To:, {}, Cumulated Duration (s):, {}, "
        "Average Events Per Day:, {}, Average Events Per Second:, {}",
        from, to, duration, perDay, perSecond);
    for (unsigned i = 0; i < telemetry::kStatisticsCounterCount; ++i) {
        text += fmt::format(", {}:, {}", telemetry::EventsStatistic::getName(i),
                            i == 0 || i == 6 ? events : 0);
    }
    return text +
           fmt::format(", Bytes Sent:, {}, Average Batch Size (bytes):, {}", bytes, averageBatch);
}

class EventsStatisticsCalculatorTest : public statistics_log::StatisticsLogTest {
protected:
    // Two batch lines as the offline batch writer logs them: 3 events from 10:00:00 to
    // 10:00:05 of March 10 with 100 bytes, 7 from 11:00:00 to 11:00:10 of `secondDay` with 300.
    std::filesystem::path writeBatchLines(int secondDay) {
        const std::filesystem::path folder = root.path() / "logs";
        auto log = openLog(folder);
        logFormatted(log.get(), ReportingLevelInfo, "{}, Batch Size (bytes):, {}",
                     processEvents(3, localTime(10, 10, 0, 0), localTime(10, 10, 0, 5)).toString(),
                     100);
        logFormatted(log.get(), ReportingLevelInfo, "Unrelated message");
        logFormatted(
            log.get(), ReportingLevelInfo, "{}, Batch Size (bytes):, {}",
            processEvents(7, localTime(secondDay, 11, 0, 0), localTime(secondDay, 11, 0, 10))
                .toString(),
            300);
        return onlyFile(folder);
    }

    RecordingReporting result;
};

TEST_F(EventsStatisticsCalculatorTest, TwoBatchLinesOfOneDay) {
    const auto file = writeBatchLines(10);
    ASSERT_TRUE(telemetry::calculateEventsStatistics(&result, file.string(), false));
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].first, ReportingLevelInfo);
    // The local texts of the lines come back unchanged, though the zone is not UTC.
    EXPECT_EQ(result.lines[0].second, expectedReport("2026-03-10 10:00:00", "2026-03-10 11:00:10",
                                                     15, "10", "0.666667", 10, 400, "200"));
}

TEST_F(EventsStatisticsCalculatorTest, TwoBatchLinesOfTwoDays) {
    const auto file = writeBatchLines(11);
    ASSERT_TRUE(telemetry::calculateEventsStatistics(&result, file.string(), false));
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].second, expectedReport("2026-03-10 10:00:00", "2026-03-11 11:00:10",
                                                     15, "5", "0.666667", 10, 400, "200"));
}

// The statistics writer's lines carry no batch size, and a line without From pulls the
// overall From to the epoch.
TEST_F(EventsStatisticsCalculatorTest, WriterLinesAndALineWithoutFrom) {
    const std::filesystem::path folder = root.path() / "logs";
    {
        auto log = openLog(folder);
        telemetry::EventsStatisticsWriter writer(log.get());
        const auto process = event_samples::makeProcessRecord();
        for (int second : {0, 4}) {
            writer.consume(
                event_samples::makeSample<ProcessEvent>(process, localTime(10, 10, 0, second))
                    .get());
        }
        writer.flush();
        logFormatted(log.get(), ReportingLevelInfo, "Events Statistics, Events:, 1, Process:, 1");
    }
    ASSERT_TRUE(telemetry::calculateEventsStatistics(&result, onlyFile(folder).string(), false));
    ASSERT_EQ(result.lines.size(), 1u);
    // Each line's range touches one day key: its own and the epoch's.
    EXPECT_EQ(result.lines[0].second, expectedReport("1970-01-01 00:00:00", "2026-03-10 10:00:04",
                                                     4, "1", "0.75", 3, 0, "0"));
}

TEST_F(EventsStatisticsCalculatorTest, ALogWithoutStatisticsLines) {
    const std::filesystem::path file = root.path() / "plain.log";
    test_support::writeFile(file, "2026-03-10 10:00:00 1 Info: Started\n");
    ASSERT_TRUE(telemetry::calculateEventsStatistics(&result, file.string(), false));
    EXPECT_EQ(result.messages(),
              std::vector<std::string>{"Info: Overall Events Statistics, Log has no events"});
}

TEST_F(EventsStatisticsCalculatorTest, AFolderIsReadWholeUnlessALogCannotBeOpened) {
    const auto file = writeBatchLines(10);
    const std::filesystem::path folder = file.parent_path();
    test_support::writeFile(folder / "second.log",
                            "x Info: Events Statistics, Events:, 5, Process:, 5, Batch Size "
                            "(bytes):, 600\n");
    ASSERT_TRUE(telemetry::calculateEventsStatistics(&result, folder.string(), true));
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_NE(result.lines[0].second.find(", Events:, 15, "), std::string::npos);
    EXPECT_TRUE(
        result.lines[0].second.ends_with(", Bytes Sent:, 1000, Average Batch Size "
                                         "(bytes):, 333.333"));

    // An entry that cannot be opened ends the run without a report, whatever came before.
    ASSERT_EQ(::symlink("nowhere", (folder / "broken.log").c_str()), 0);
    RecordingReporting failed;
    EXPECT_FALSE(telemetry::calculateEventsStatistics(&failed, folder.string(), true));
    EXPECT_EQ(failed.lines, (std::vector<RecordingReporting::Line>{
                                {ReportingLevelError, "Couldn't open log file broken.log!"}}));
}

TEST_F(EventsStatisticsCalculatorTest, MissingLogsAndBadCounters) {
    EXPECT_FALSE(
        telemetry::calculateEventsStatistics(&result, (root.path() / "nothing").string(), false));
    EXPECT_EQ(result.lines,
              (std::vector<RecordingReporting::Line>{{ReportingLevelError, "Couldn't find log!"}}));

    const std::filesystem::path file = root.path() / "bad.log";
    test_support::writeFile(file, "x Info: Events Statistics, Events:, lots\n");
    RecordingReporting bad;
    EXPECT_THROW(telemetry::calculateEventsStatistics(&bad, file.string(), false),
                 std::invalid_argument);
    EXPECT_TRUE(bad.lines.empty());
}

}  // namespace
