#include "ETWMonitorCommon/telemetry/EventsStatisticsWriter.h"

#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "support/MockReporting.h"
#include "support/ScopedEnvironment.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;

std::string fieldAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(", " + key + ":, ");
    if (at == std::string::npos) {
        return "<none>";
    }
    const std::size_t start = at + key.size() + 5;
    return line.substr(start, line.find(',', start) - start);
}

// Counters run on across flushes while the range and the rate restart: the rate of a line
// is that of the events in its own range, not the running total over it.
TEST(EventsStatisticsWriter, EachFlushLogsTheRangeSinceThePreviousOne) {
    test_support::ScopedTimeZone zone("UTC0");
    RecordingReporting log;
    telemetry::EventsStatisticsWriter writer(&log);
    const auto process = event_samples::makeProcessRecord();
    const auto at = [](int seconds) { return kTime + std::chrono::seconds(seconds); };

    writer.flush();
    for (int seconds : {0, 1, 2}) {
        EXPECT_TRUE(writer.consume(makeSample<ProcessEvent>(process, at(seconds)).get()));
    }
    // Not counted, and so no part of any line.
    EXPECT_FALSE(writer.consume(makeSample<KillProcessEvent>(process, at(100)).get()));
    writer.flush();
    writer.consume(makeSample<FileIoCreateEvent>(process, at(10)).get());
    writer.consume(makeSample<ProcessEvent>(process, at(14)).get());
    writer.flush();
    writer.flush();
    EXPECT_TRUE(writer.finish());

    ASSERT_EQ(log.lines.size(), 4u);
    for (const auto& [level, text] : log.lines) {
        EXPECT_EQ(level, ReportingLevelInfo);
        EXPECT_TRUE(text.starts_with("Events Statistics, From:, ")) << text;
    }
    const std::string& empty = log.lines[0].second;
    EXPECT_EQ(fieldAfter(empty, "From"), "1970-01-01 00:00:00");
    EXPECT_EQ(fieldAfter(empty, "Events Per Second"), "0.000");
    EXPECT_EQ(fieldAfter(empty, "Events"), "0");

    const std::string& first = log.lines[1].second;
    EXPECT_EQ(fieldAfter(first, "From"), "2023-11-14 22:13:20");
    EXPECT_EQ(fieldAfter(first, "To"), "2023-11-14 22:13:22");
    EXPECT_EQ(fieldAfter(first, "Events Per Second"), "1.500");
    EXPECT_EQ(fieldAfter(first, "Events"), "3");

    const std::string& second = log.lines[2].second;
    EXPECT_EQ(fieldAfter(second, "From"), "2023-11-14 22:13:30");
    EXPECT_EQ(fieldAfter(second, "To"), "2023-11-14 22:13:34");
    EXPECT_EQ(fieldAfter(second, "Duration (s)"), "4");
    // Two events in four seconds; the five counted in all would make it 1.250.
    EXPECT_EQ(fieldAfter(second, "Events Per Second"), "0.500");
    EXPECT_EQ(fieldAfter(second, "Events"), "5");
    EXPECT_EQ(fieldAfter(second, "Process"), "4");
    EXPECT_EQ(fieldAfter(second, "File"), "1");
    // No event between two flushes: the same line again.
    EXPECT_EQ(log.lines[3].second, second);
}

}  // namespace
