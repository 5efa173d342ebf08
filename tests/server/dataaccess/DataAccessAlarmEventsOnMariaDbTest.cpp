// Alarms read together with the stored event that raised them, against a real MariaDB with the
// project's schema and the event reader's seed (tests/data/server/event-reader-seed.sql): the
// full alarm with its event, the remediation view of an alarm, and both without a stored event.

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmRecords.h"
#include "support/FileTestSupport.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kAlarmEventsDatabase = test_support::MariaDbServer::kSchemaDatabase;

template <std::size_t N>
Hash<StaticBufferHash<N>> bytesHash(std::uint8_t byte) {
    std::array<std::uint8_t, N> bytes{};
    bytes.fill(byte);
    return Hash<StaticBufferHash<N>>(StaticBufferHash<N>(bytes));
}

class DataAccessAlarmEventsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kAlarmEventsDatabase,
                               test_support::readFile(test_support::sourcePath(
                                   "tests/data/server/event-reader-seed.sql")));
    }

    void SetUp() override {
        if (!prepare(kAlarmEventsDatabase, {"alarms", "computer_groups", "directory_users"})) {
            return;
        }
        run("INSERT INTO computer_groups (groupId, parentId, name) VALUES (1, NULL, 'mac-01')");
        // The directory user of bash's owner; launchd's image with a SHA-1 only.
        run("INSERT INTO directory_users (userId, sid, userName) VALUES (5, 'S-1-5-18', 'alice')");
        run("UPDATE modules SET sha1 = UNHEX(REPEAT('77', 20)) WHERE moduleId = 500");
    }

    // An alarm of bash (process 11, module 501, child of launchd) on computer 1, raised by
    // `eventId`.
    void insertAlarm(int alarmId, long long eventId) {
        run(
            fmt::format("INSERT INTO alarms (alarmId, eventId, process, groupId, moduleId, "
                        "ruleId, alarmTime, score, cloudReputation) VALUES ({}, {}, 11, 1, 501, "
                        "8, '2024-01-01 09:05:00', 75, -2)",
                        alarmId, eventId));
    }

    DummyIModuleInfoCache cache_;
};

void expectStoredEventTwo(const da::EventDescription& event) {
    EXPECT_EQ(event.id, 2);
    EXPECT_EQ(event.timestamp.tm_hour, 9);
    EXPECT_EQ(event.timestamp.tm_min, 5);
    EXPECT_EQ(event.processId, 11);
    EXPECT_EQ(event.systemProcessId, 200);
    EXPECT_EQ(event.process, "bash (200)");
    EXPECT_EQ(event.operation, 25);
    EXPECT_FALSE(event.arguments.empty());
}

TEST_F(DataAccessAlarmEventsOnMariaDb, AnAlarmCarriesTheStoredEventThatRaisedIt) {
    insertAlarm(1, 2);
    insertAlarm(2, 77);
    da::Alarm alarm;
    ASSERT_TRUE(access_->getAlarmWithEvent(&alarm, 1, &cache_));
    EXPECT_EQ(alarm.id, 1);
    EXPECT_EQ(alarm.processUser, "alice");
    expectStoredEventTwo(alarm.event);

    // No stored event 77: still an alarm, with an empty event in place of the old one.
    ASSERT_TRUE(access_->getAlarmWithEvent(&alarm, 2, &cache_));
    EXPECT_EQ(alarm.id, 2);
    EXPECT_EQ(alarm.event, da::EventDescription());

    alarm.event.id = 2;
    EXPECT_FALSE(access_->getAlarmWithEvent(&alarm, 3, &cache_));
    EXPECT_EQ(alarm.id, 2);
    EXPECT_EQ(alarm.event.id, 2);
}

TEST_F(DataAccessAlarmEventsOnMariaDb, TheRemediationViewOfAnAlarm) {
    insertAlarm(1, 2);
    da::RemediationInfo info;
    info.maliciousProcess = L"kept";
    std::string text;
    ASSERT_TRUE(access_->getAlarmRemediationInfo(1, &info, &text, &cache_));
    EXPECT_EQ(text, "/bin/bash -l");
    EXPECT_EQ(info.alarmId, 1);
    EXPECT_EQ(info.computerId, 1);
    EXPECT_EQ(info.computerName, "mac-01");
    EXPECT_EQ(info.computerStatus, 0);
    EXPECT_EQ(info.computerOsFamily, -1);
    EXPECT_EQ(info.maliciousProcess, L"kept");
    EXPECT_EQ(info.current,
              (da::AlarmRelatedProcess{
                  11, 200, "bash", 501, "bash", 0,
                  UniqueModuleIdentifier(bytesHash<20>(0x11), bytesHash<32>(0x22)), -2, 1}));
    EXPECT_EQ(info.parent.processId, 10);
    EXPECT_EQ(info.parent.processName, "launchd");
    EXPECT_EQ(info.parent.moduleId, 500);
    EXPECT_EQ(info.parent.moduleHash, UniqueModuleIdentifier(bytesHash<20>(0x77), Sha256Hash()));
    EXPECT_EQ(info.parent.moduleNbReputation, std::nullopt);
    expectStoredEventTwo(info.event);
}

TEST_F(DataAccessAlarmEventsOnMariaDb, RemediationKeepsWhatItCannotRead) {
    insertAlarm(1, 77);
    da::RemediationInfo info;
    info.event.processName = "old";
    std::string text = "old";
    // No stored event gives an empty one.
    ASSERT_TRUE(access_->getAlarmRemediationInfo(1, &info, &text, &cache_));
    EXPECT_EQ(info.current.processId, 11);
    EXPECT_EQ(info.event, da::EventDescription());

    // No row: nothing is written.
    da::RemediationInfo untouched;
    untouched.computerName = "before";
    untouched.event.id = 2;
    const da::RemediationInfo before = untouched;
    text = "before";
    EXPECT_FALSE(access_->getAlarmRemediationInfo(9, &untouched, &text, &cache_));
    EXPECT_EQ(untouched, before);
    EXPECT_EQ(text, "before");
}

}  // namespace
