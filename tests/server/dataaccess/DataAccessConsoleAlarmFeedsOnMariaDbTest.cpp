// What the console reads of alarms, against a real MariaDB with the project's schema: the
// resolution changes after a cursor in the audit trail, and the alarms per day.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmRecords.h"
#include "server/records/AlarmResolutionRecords.h"
#include "support/MockReporting.h"

namespace {

constexpr const char* kFeedsDatabase = test_support::MariaDbServer::kSchemaDatabase;

class DataAccessConsoleAlarmFeedsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kFeedsDatabase, ""); }

    void SetUp() override { prepare(kFeedsDatabase, {"alarms", "action_history"}); }
};

TEST_F(DataAccessConsoleAlarmFeedsOnMariaDb, ResolutionBatchMapsCodesAndMovesPastNilUuids) {
    using server_test::repeatedDigitUuid;
    using server_test::repeatedDigitUuidLiteral;
    // Alarm n has uuid n...n, priority 10 + n, resolution type n and process uuid f...f; alarm
    // 8 has no uuid.
    for (int n = 1; n <= 7; ++n) {
        run(
            fmt::format("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, priority, "
                        "resolutionType, processUuid) VALUES ({0}, 0, 1, {1}, {2}, {0}, {3})",
                        n, repeatedDigitUuidLiteral(n), 10 + n, repeatedDigitUuidLiteral(15)));
    }
    run("INSERT INTO alarms (alarmId, eventId, groupId, resolutionType) VALUES (8, 0, 1, 1)");
    // Records 101-107 for alarms 1-7, resolved or unresolved by user c...c; 110 came from the
    // console itself, 111 is a failed attempt, 112 another operation, 113 another object type;
    // 120 is alarm 8's.
    const std::string user = repeatedDigitUuidLiteral(12);
    for (int n = 1; n <= 7; ++n) {
        run(
            fmt::format("INSERT INTO action_history (id, objectId, objectType, operation, "
                        "userUuid, time) VALUES ({}, {}, 1, {}, {}, NOW())",
                        100 + n, n, n % 2 == 0 ? 10 : 11, user));
    }
    run("INSERT INTO action_history (id, objectId, objectType, operation, result, origin, "
        "userUuid, time) VALUES (110, 1, 1, 11, 0, 1, NULL, NOW()), "
        "(111, 2, 1, 11, 2, 0, NULL, NOW()), (112, 3, 1, 12, 0, 0, NULL, NOW()), "
        "(113, 4, 6, 11, 0, 0, NULL, NOW()), (120, 8, 1, 11, 0, 0, NULL, NOW())");

    std::vector<zoa::HvToBrannockDetectionEventState> out;
    long long lastId = -1;
    ASSERT_TRUE(access_->getAlarmsResolvedInfoBatchForBrannock(100, 100, &out, &lastId));
    EXPECT_EQ(lastId, 120);
    const std::uint64_t codes[] = {
        0x600000012, 0x600000015, 0x600000005, 0x600000006, 0x600000010, 0x600000016, 0};
    ASSERT_EQ(out.size(), 7U);
    for (int n = 1; n <= 7; ++n) {
        const auto& state = out[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(state, (zoa::HvToBrannockDetectionEventState{
                             repeatedDigitUuid(n), n % 2 != 0, 10 + n, repeatedDigitUuid(12),
                             codes[n - 1], repeatedDigitUuid(15)}))
            << "alarm " << n;
    }
    const auto debug = reporting_.messagesAt(ReportingLevelDebug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "getAlarmsResolvedInfoBatchForBrannock: nil alarm uuid"),
              1);

    // At most `first` rows after the cursor; none at all report 0 and append nothing.
    out.clear();
    ASSERT_TRUE(access_->getAlarmsResolvedInfoBatchForBrannock(2, 104, &out, &lastId));
    EXPECT_EQ(lastId, 106);
    EXPECT_EQ(out.size(), 2U);
    ASSERT_TRUE(access_->getAlarmsResolvedInfoBatchForBrannock(100, 120, &out, &lastId));
    EXPECT_EQ(lastId, 0);
    EXPECT_EQ(out.size(), 2U);
}

TEST_F(DataAccessConsoleAlarmFeedsOnMariaDb, TimelineCountsEveryDayOfTheMapInOrder) {
    // Two alarms on the first day (one resolved), none on the second, one on the third, and
    // one on the day after the span.
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmTime, resolved) VALUES "
        "(1, 0, 1, '2023-11-14 00:00:00', 0), (2, 0, 1, '2023-11-14 23:59:59', 1), "
        "(3, 0, 1, '2023-11-16 12:00:00', 0), (4, 0, 1, '2023-11-17 00:00:00', 0)");
    const da::DayTexts days{
        {"14.11.", "2023-11-14"}, {"15.11.", "2023-11-15"}, {"16.11.", "2023-11-16"}};
    const auto timeline = [&](da::AlarmTimelineType type) {
        std::vector<da::DailyObjects> out{{7, "before"}};
        EXPECT_TRUE(access_->getAlarmsTimeline(&out, days, type));
        return out;
    };
    EXPECT_EQ(timeline(da::AlarmTimelineType::AllAlarms),
              (std::vector<da::DailyObjects>{
                  {7, "before"}, {2, "14.11."}, {0, "15.11."}, {1, "16.11."}}));
    EXPECT_EQ(timeline(da::AlarmTimelineType::UnresolvedAlarms),
              (std::vector<da::DailyObjects>{
                  {7, "before"}, {1, "14.11."}, {0, "15.11."}, {1, "16.11."}}));
    EXPECT_EQ(timeline(static_cast<da::AlarmTimelineType>(3)),
              (std::vector<da::DailyObjects>{
                  {7, "before"}, {0, "14.11."}, {0, "15.11."}, {0, "16.11."}}));

    std::vector<da::DailyObjects> out{{7, "before"}};
    EXPECT_TRUE(access_->getAlarmsTimeline(&out, {}, da::AlarmTimelineType::AllAlarms));
    EXPECT_EQ(out.size(), 1U);
}

}  // namespace
