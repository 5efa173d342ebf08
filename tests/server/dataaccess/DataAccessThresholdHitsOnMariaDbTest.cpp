// The stored hits of threshold rules read back against a real MariaDB with the project's
// schema: keys with their rule's cardinality, hits with their alarms, and a read whose rows
// fail after the first one, retried without adding anything twice.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/records/AlarmRecords.h"
#include "server/records/ThresholdHitRecords.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kThresholdHitsDatabase = test_support::MariaDbServer::kSchemaDatabase;

da::SystemTimePoint hitTime(int hour, int minute) {
    const auto day = std::chrono::sys_days(std::chrono::year(2024) / 2 / 1);
    return std::chrono::time_point_cast<std::chrono::microseconds>(day + std::chrono::hours(hour) +
                                                                   std::chrono::minutes(minute));
}

// A data access that notes the alarms its threshold read asks for, and reads them as usual.
class AlarmNotingDataAccess : public DataAccess {
public:
    using DataAccess::DataAccess;
    bool getAlarm(da::Alarm* alarm, int alarmId) override {
        askedAlarms.push_back(alarmId);
        return DataAccess::getAlarm(alarm, alarmId);
    }
    std::vector<int> askedAlarms;
};

class DataAccessThresholdHitsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kThresholdHitsDatabase, ""); }

    void SetUp() override {
        if (!prepare(kThresholdHitsDatabase,
                     {"hvr_rule_matches", "hvr_rule_cardinalities", "hvr_rule_definitions",
                      "alarms", "processes", "process_owners", "directory_users"})) {
            return;
        }
        run("INSERT INTO directory_users (userId, sid, userName) VALUES (5, 'S-1-5-21', 'alice')");
        // The alarms' process runs as the directory user's SID.
        run("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1-5-21', 'alice')");
        run("INSERT INTO processes (processId, ownerId) VALUES (70, 1)");
        run("INSERT INTO alarms (alarmId, eventId, process, groupId, ruleId, alarmTime) VALUES "
            "(31, 0, 70, 1, 4, '2024-02-01 10:00:00'), (32, 0, 70, 1, 4, '2024-02-01 10:05:00')");
        run("INSERT INTO hvr_rule_cardinalities (ruleId, dimension, count) VALUES (4, 2, 3)");
        // Two hits of one key (the second with another count and window, which the key does
        // not take), a sequence step, and a hit whose hash has 19 bytes and whose alarm is
        // not stored.
        run("INSERT INTO hvr_rule_matches (matchId, kind, ruleId, alarmId, triggerTime, "
            "aggregateHash, count, timeWindow, scope) VALUES "
            "(1, 2, 4, 31, '2024-02-01 10:00:00', UNHEX(REPEAT('ab', 20)), 3, 120, 7), "
            "(2, 2, 4, 32, '2024-02-01 10:05:00', UNHEX(REPEAT('ab', 20)), 9, 300, 7), "
            "(3, 1, 4, 31, '2024-02-01 10:06:00', UNHEX(REPEAT('ab', 20)), 3, 120, 7), "
            "(4, 2, 4, 99, '2024-02-01 09:00:00', UNHEX(REPEAT('cd', 19)), 1, 60, 0)");
    }

    static void expectStoredHits(const da::ThresholdHits& hits) {
        ASSERT_EQ(hits.size(), 2U);
        // The hash of 19 bytes is none, which orders first.
        const auto& [noHash, orphan] = *hits.begin();
        EXPECT_EQ(noHash.aggregateHash, Sha1Hash());
        EXPECT_EQ(noHash.scope, 0);
        ASSERT_EQ(orphan.size(), 1U);
        EXPECT_EQ(orphan.begin()->matchId, 4);
        EXPECT_EQ(orphan.begin()->alarm->id, 0);

        const auto& [key, set] = *std::next(hits.begin());
        std::array<std::uint8_t, 20> bytes{};
        bytes.fill(0xAB);
        EXPECT_EQ(key.aggregateHash, Sha1Hash(StaticBufferHash<20>(bytes)));
        EXPECT_EQ(key.ruleId, 4);
        EXPECT_EQ(key.count, 3);
        EXPECT_EQ(key.timeWindow, 120s);
        EXPECT_EQ(key.scope, 7);
        hvr::threshold::Cardinality cardinality;
        cardinality.setLimit(2, 3);
        EXPECT_EQ(key.cardinality, cardinality);
        ASSERT_EQ(set.size(), 2U);
        const auto& first = *set.begin();
        const auto& second = *std::next(set.begin());
        EXPECT_EQ(first.matchId, 1);
        EXPECT_EQ(first.triggerTime, hitTime(10, 0));
        EXPECT_EQ(first.alarm->id, 31);
        EXPECT_EQ(first.alarm->processUser, "alice");
        EXPECT_EQ(second.matchId, 2);
        EXPECT_EQ(second.triggerTime, hitTime(10, 5));
        EXPECT_EQ(second.alarm->id, 32);
    }
};

TEST_F(DataAccessThresholdHitsOnMariaDb, HitsByKeyWithTheirRulesCardinalityAndAlarms) {
    da::ThresholdHits hits;
    ASSERT_TRUE(access_->getThresholdHits(&hits));
    expectStoredHits(hits);
    // Read again into the same map: merged, nothing twice.
    ASSERT_TRUE(access_->getThresholdHits(&hits));
    expectStoredHits(hits);
}

TEST_F(DataAccessThresholdHitsOnMariaDb, ARetriedReadAddsNothingTwice) {
    server_test::RowFaultPool faults(pool_.get(), ESqlStatement::GET_HVR_MATCHES);
    AlarmNotingDataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    da::ThresholdHits hits;
    ASSERT_TRUE(access.getThresholdHits(&hits));
    EXPECT_EQ(*faults.failuresLeft, 0);
    expectStoredHits(hits);
    // The alarms are read through the interface: the first row's again after the retry.
    EXPECT_EQ(access.askedAlarms, (std::vector<int>{31, 31, 32, 99}));
}

}  // namespace
