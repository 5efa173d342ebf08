#pragma once
// Statistics lines as the agent's own file log writes them, in a scratch folder, with the
// process's time zone pinned east of UTC: the lines carry local times that the readers take
// as UTC, so a reader that converted them would show other hours and dates.

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/FileLogReporting.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "support/FakeEnvironment.h"
#include "support/ScopedEnvironment.h"
#include "support/TempRoot.h"

namespace statistics_log {

// Twelve hours east of UTC: 10:00 local is 22:00 of the day before in UTC.
inline constexpr const char* kPinnedZone = "NRV-12";

// A wall-clock time of the pinned zone on 2026-03-<day>.
inline BaseEvent::Timestamp localTime(int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return utils::toTimePoint(static_cast<std::int64_t>(std::mktime(&tm)) * 1'000'000);
}

// A statistic of `count` process events, the first at `from` and the last at `to`.
inline telemetry::EventsStatistic processEvents(int count, BaseEvent::Timestamp from,
                                                BaseEvent::Timestamp to) {
    const auto process = event_samples::makeProcessRecord();
    telemetry::EventsStatistic statistic;
    for (int i = 0; i < count; ++i) {
        statistic.consume(
            event_samples::makeSample<ProcessEvent>(process, i + 1 == count ? to : from).get());
    }
    return statistic;
}

class StatisticsLogTest : public ::testing::Test {
protected:
    StatisticsLogTest() {
        std::filesystem::create_directories(root.bundle());
        test_support::writeFile(root.bundle() / "hvconnector.ini", "[Agent]\n");
        config_ = std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent,
                                                         std::nullopt, std::nullopt, &environment_);
    }

    // The agent's file log writing into `folder` (made when missing).
    std::unique_ptr<utils::FileLogReporting> openLog(const std::filesystem::path& folder) {
        return std::make_unique<utils::FileLogReporting>(config_.get(), "Agent",
                                                         boost::filesystem::path(folder.string()));
    }

    // The only file in `folder`.
    static std::filesystem::path onlyFile(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? folder / "missing" : files.front();
    }

    test_support::ScopedTimeZone zone_{kPinnedZone};
    test_support::TempRoot root;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> config_;
};

}  // namespace statistics_log
