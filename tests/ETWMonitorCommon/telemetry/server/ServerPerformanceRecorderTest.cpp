// The server's performance recorder: stores at once, then at most once per interval (also
// after a failed store), logs refusals and SQL errors, and hands out its counters.

#include "ETWMonitorCommon/telemetry/server/ServerPerformanceRecorder.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::Throw;

// One hour, 3600 s x 1,000,000. Calls that follow each other within a test stay far inside it, so
// a second store is never due by the passing of time.
constexpr std::int64_t kHourMicroseconds = 3'600'000'000LL;

// The counters not set here keep their default values, so comparing whole objects also covers
// them.
telemetry::StatisticsInfo recorderCounters(std::uint64_t events, std::uint64_t files) {
    telemetry::StatisticsInfo info;
    info.counts[0] = events;
    info.counts[1] = files;
    return info;
}

TEST(ServerPerformanceRecorder, StoresAtOnceThenOncePerIntervalAlsoAfterAFailure) {
    RecordingReporting reporting;
    MockDataAccessFactory factory;
    const telemetry::StatisticsInfo counters = recorderCounters(4, 1);
    {
        ServerPerformanceRecorder recorder(&reporting, &factory, counters, kHourMicroseconds);
        // WillOnce allows exactly one call, so if the second storeIfDue reached the database, the
        // test would fail.
        EXPECT_CALL(*factory.access, storeServerPerformanceInfo(counters)).WillOnce(Return(true));
        recorder.storeIfDue();
        recorder.storeIfDue();
    }
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());

    ServerPerformanceRecorder refused(&reporting, &factory, counters, kHourMicroseconds);
    // gmock tries the newest matching expectation first, so this one serves the new recorder
    // although the earlier one still exists on the shared mock.
    EXPECT_CALL(*factory.access, storeServerPerformanceInfo(_)).WillOnce(Return(false));
    refused.storeIfDue();
    refused.storeIfDue();
    // The reporting object is shared with the block above, so the exact one-element list also
    // shows that the second call logged nothing.
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              std::vector<std::string>{"Cannot store server performance information in database"});

    ServerPerformanceRecorder failing(&reporting, &factory, counters, kHourMicroseconds);
    EXPECT_CALL(*factory.access, storeServerPerformanceInfo(_))
        .WillOnce(Throw(dbc::my_sql::MySQLException("lost connection")));
    // The exception has to stay inside storeIfDue. The second call then finds the interval already
    // running and does not try again.
    EXPECT_NO_THROW(failing.storeIfDue());
    EXPECT_NO_THROW(failing.storeIfDue());
    // The refusal message from above is still in the list, hence the look at the last entry.
    EXPECT_THAT(reporting.messagesAt(ReportingLevelError).back(),
                ::testing::HasSubstr("lost connection"));

    // A zero interval stores at every call.
    ServerPerformanceRecorder eager(&reporting, &factory, counters, 0);
    EXPECT_CALL(*factory.access, storeServerPerformanceInfo(_))
        .Times(2)
        .WillRepeatedly(Return(true));
    eager.storeIfDue();
    // The pause lets the clock move on between the two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    eager.storeIfDue();
}

TEST(ServerPerformanceRecorder, CountersMergeAndReadInPercent) {
    MockDataAccessFactory factory;
    ServerPerformanceRecorder recorder(nullptr, &factory, recorderCounters(4, 1),
                                       kHourMicroseconds);
    // Percentages are relative to the first counter: 4 of 4 gives 100, 1 of 4 gives 25.
    const telemetry::StatisticsInfo percent = recorder.getStatistics(true);
    EXPECT_EQ(percent.counts[0], 100U);
    EXPECT_EQ(percent.counts[1], 25U);
    EXPECT_EQ(recorder.getStatistics(false), recorderCounters(4, 1));

    // Merging adds counter by counter: 4 + 6 = 10 and 1 + 2 = 3.
    recorder.add(telemetry::EventsStatistic(recorderCounters(6, 2)));
    EXPECT_EQ(recorder.getStatistics(false), recorderCounters(10, 3));

    ServerPerformanceRecorder empty(nullptr, &factory, telemetry::StatisticsInfo(),
                                    kHourMicroseconds);
    // With a first counter of zero there is nothing to divide by, and the result is expected to be
    // zeros.
    EXPECT_EQ(empty.getStatistics(true), telemetry::StatisticsInfo());
}

}  // namespace
