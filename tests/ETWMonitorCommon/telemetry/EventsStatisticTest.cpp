#include "ETWMonitorCommon/telemetry/EventsStatistic.h"

#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;
using telemetry::EventsStatistic;

// The display names as the statistics readers expect them, in counter order.
const char* const kStatisticDisplayNames[] = {"Events",        "File",
                                              "Registry",      "TcpIp",
                                              "Http",          "Dns",
                                              "Process",       "Injections",
                                              "Dll",           "Traffic",
                                              "Info",          "Metadata",
                                              "Nimbra",        "OriginUrl",
                                              "Alarms",        "UserActivity",
                                              "Wmi",           "Scripts",
                                              "ExeDrops",      "OpenProcess",
                                              "TrafficSize",   "TrafficInterval",
                                              "Executions",    "Subprocesses",
                                              "Connections",   "LoadUnloadDriver",
                                              "SystemApiCall", "MultipleFilesChanged"};

// A local wall-clock time, by the C library.
BaseEvent::Timestamp localTime(int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return utils::toTimePoint(static_cast<std::int64_t>(std::mktime(&tm)) * 1'000'000);
}

std::string localText(BaseEvent::Timestamp time) {
    const std::time_t seconds = time.time_since_epoch().count() / 1'000'000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string expectedText(const std::string& from, const std::string& to, const std::string& rest,
                         const std::map<int, int>& counts) {
    std::string text = "Events Statistics, From:, " + from + ", To:, " + to + rest;
    for (int i = 0; i < 28; ++i) {
        const auto found = counts.find(i);
        text += ", " + std::string(kStatisticDisplayNames[i]) + ":, " +
                std::to_string(found == counts.end() ? 0 : found->second);
    }
    return text;
}

TEST(EventsStatistic, TextOfCountedEvents) {
    EventsStatistic fresh;
    const std::string epoch = localText(utils::toTimePoint(0));
    EXPECT_EQ(fresh.toString(),
              expectedText(epoch, epoch, ", Duration (s):, 0, Events Per Second:, 0.000", {}));

    EventsStatistic statistic;
    const auto process = event_samples::makeProcessRecord();
    statistic.consume(makeSample<FileIoCreateEvent>(process, localTime(10, 0, 0)).get());
    statistic.consume(makeSample<ProcessEvent>(process, localTime(10, 0, 2)).get());
    statistic.consume(makeSample<FileIoCreateEvent>(process, localTime(10, 0, 5)).get());
    EXPECT_EQ(
        statistic.toString(),
        expectedText(localText(localTime(10, 0, 0)), localText(localTime(10, 0, 5)),
                     ", Duration (s):, 5, Events Per Second:, 0.600", {{0, 3}, {1, 2}, {6, 1}}));
    EXPECT_EQ(statistic.toPercentString().substr(0, 40),
              "Events100.00 File66.67 Registry0.00 TcpI");
    const telemetry::StatisticsInfo percent = statistic.getStatisticsInfo(true);
    EXPECT_EQ(percent.counts[0], 100U);
    EXPECT_EQ(percent.counts[1], 66U);
    EXPECT_STREQ(percent.names[3], "Tcp");
    EXPECT_EQ(fresh.getStatisticsInfo(true), fresh.getStatisticsInfo(false));

    // Less than a millisecond apart: no rate.
    EventsStatistic quick;
    quick.consume(makeSample<ProcessEvent>(process, kTime).get());
    quick.consume(makeSample<ProcessEvent>(process, kTime + std::chrono::microseconds(999)).get());
    EXPECT_NE(quick.toString().find("Events Per Second:, 0.000"), std::string::npos);

    // A time more than a day ahead is named at the end, in UTC with microseconds.
    EventsStatistic future;
    future.consume(
        makeSample<ProcessEvent>(process, utils::toTimePoint(4'102'444'800'000'123)).get());
    EXPECT_TRUE(future.toString().ends_with(
        ", Encountered invalid event timestamp: 2100-01-01 00:00:00.000123"));
}

// One event each: what `consume` answers and which counters rise.
TEST(EventsStatistic, CountersRaisedPerEvent) {
    const auto process = event_samples::makeProcessRecord();
    struct Case {
        const char* name;
        std::unique_ptr<BaseEvent> event;
        bool counted;
        std::map<unsigned, std::uint64_t> counts;
    };
    auto tcp = [&](std::uint32_t type) {
        auto event = makeSample<TcpIpEvent>(process, kTime);
        event->type = type;
        return event;
    };
    auto traffic = [&](std::uint64_t size, int seconds) {
        auto event = makeSample<OutboundTrafficEvent>(process, kTime);
        event->dataSize = size;
        event->timeInterval = std::chrono::seconds(seconds);
        return event;
    };
    Case cases[] = {
        {"kill", makeSample<KillProcessEvent>(process, kTime), false, {}},
        {"connect", tcp(12), true, {{0, 1}, {3, 1}, {24, 1}}},
        {"accept", tcp(15), true, {{0, 1}, {3, 1}, {24, 1}}},
        {"disconnect", tcp(13), true, {{0, 1}, {3, 1}}},
        {"no traffic", traffic(0, 0), true, {{0, 1}, {9, 1}}},
        {"traffic", traffic(100, 7), true, {{0, 1}, {9, 1}, {20, 100}, {21, 7}}},
        {"alarm", makeSample<MalwareAlarmEvent>(process, kTime), true, {{0, 1}, {14, 1}}},
        {"machine", makeSample<MachineDataEvent>(process, kTime), true, {{0, 1}, {10, 1}}},
        {"behaviour", makeSample<BehavioralEvent>(process, kTime), true, {{0, 1}, {27, 1}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventsStatistic statistic;
        EXPECT_EQ(statistic.consume(c.event.get()), c.counted);
        for (unsigned i = 0; i < 28; ++i) {
            const auto found = c.counts.find(i);
            EXPECT_EQ(statistic.getCount(i), found == c.counts.end() ? 0 : found->second) << i;
        }
        EXPECT_EQ(statistic.getTo(), c.counted ? kTime : utils::toTimePoint(0));
    }
}

// Metadata and cloud reputation count once per module, each on its own.
TEST(EventsStatistic, ModulesCountOnce) {
    EventsStatistic statistic;
    const auto process = event_samples::makeProcessRecord();
    EXPECT_TRUE(statistic.consume(makeSample<MetadataEvent>(process, kTime).get()));
    EXPECT_FALSE(statistic.consume(makeSample<MetadataEvent>(process, kTime).get()));
    EXPECT_TRUE(statistic.consume(makeSample<NimbraEvent>(process, kTime).get()));
    EXPECT_FALSE(statistic.consume(makeSample<NimbraEvent>(process, kTime).get()));
    EXPECT_EQ(statistic.getTotal(), 2U);
    EXPECT_EQ(statistic.getCount(11), 1U);
    EXPECT_EQ(statistic.getCount(12), 1U);
}

// After flush the next counted event opens a new range; counters go on, and merging adds
// counters and covers both ranges.
TEST(EventsStatistic, FlushRestartsTheRangeOnly) {
    EventsStatistic statistic;
    const auto process = event_samples::makeProcessRecord();
    const auto later = kTime + std::chrono::hours(1);
    statistic.consume(makeSample<ProcessEvent>(process, kTime).get());
    statistic.flush();
    statistic.consume(makeSample<ProcessEvent>(process, later).get());
    EXPECT_EQ(statistic.getFrom(), later);
    EXPECT_EQ(statistic.getTo(), later);
    EXPECT_EQ(statistic.getTotal(), 2U);

    EventsStatistic other;
    other.consume(makeSample<RegistryEvent>(process, kTime).get());
    other.incrementExecutions();
    statistic.merge(other);
    EXPECT_EQ(statistic.getFrom(), kTime);
    EXPECT_EQ(statistic.getTo(), later);
    EXPECT_EQ(statistic.getTotal(), 3U);
    EXPECT_EQ(statistic.getCount(EventsStatistic::kExecutions), 1U);
}

}  // namespace
