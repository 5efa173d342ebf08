// Alarm kinds muted and counted, and the details of single alarms, against a real MariaDB
// with the project's schema: the duplicate-key error of a second muting, the date-times as
// the server stores them, and the texts of the rules' malicious targets.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/engine/RuleLanguage.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmResolutionRecords.h"
#include "support/MockReporting.h"

namespace {

constexpr const char* kKindsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// 2023-11-14 22:13:20 UTC and `seconds` after it.
da::SystemTimePoint mutingTime(long long seconds = 0) {
    return da::SystemTimePoint(std::chrono::seconds(1'700'000'000 + seconds));
}

class DataAccessAlarmKindsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kKindsDatabase, ""); }

    void SetUp() override {
        prepare(kKindsDatabase,
                {"alarms", "alarms_muting", "rules", "processes", "processes_command_lines"});
    }

    const da::AlarmKindInfo kind_{3, 7, 40, 9000000000LL, L"Trojän"};
};

TEST_F(DataAccessAlarmKindsOnMariaDb, AKindIsMutedOnceUntilItsDatePasses) {
    ASSERT_TRUE(access_->insertAlarmsMutingDate(kind_, mutingTime(3600)));
    EXPECT_EQ(observed("SELECT CONCAT(threatText, '|', mutedUntil) FROM alarms_muting"),
              "Trojän|2023-11-14 23:13:20");
    // The same kind and group again: the server's duplicate-key error is a plain false.
    EXPECT_FALSE(access_->insertAlarmsMutingDate(kind_, mutingTime(7200)));
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());

    da::SystemTimePoint until = mutingTime(-1);
    ASSERT_TRUE(access_->getAlarmsMutingDate(kind_, &until));
    EXPECT_EQ(until, mutingTime(3600));
    da::AlarmKindInfo otherGroup = kind_;
    otherGroup.groupId = 8;
    until = mutingTime(-1);
    EXPECT_FALSE(access_->getAlarmsMutingDate(otherGroup, &until));
    EXPECT_EQ(until, mutingTime(-1));

    // Nothing is due yet, then it is; another alarm type is never touched.
    EXPECT_FALSE(access_->deleteAlarmsMutingWithPastDate(3, mutingTime(3600)));
    EXPECT_FALSE(access_->deleteAlarmsMutingWithPastDate(4, mutingTime(9999)));
    EXPECT_TRUE(access_->deleteAlarmsMutingWithPastDate(3, mutingTime(3601)));
    EXPECT_FALSE(access_->getAlarmsMutingDate(kind_, &until));
}

TEST_F(DataAccessAlarmKindsOnMariaDb, KindCountsTakeTheGroupOnlyOnTheGroupLevel) {
    // Matching: by threat name or by object, in group 7 or 8; not matching: too early, another
    // rule, another text.
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmType, ruleId, moduleId, threatName, "
        "objectPath, alarmTime) VALUES "
        "(1, 0, 7, 3, 40, 9000000000, 'Trojän', '', '2023-11-14 22:13:20'),"
        "(2, 0, 7, 3, 40, 9000000000, '', 'Trojän', '2023-11-15 00:00:00'),"
        "(3, 0, 8, 3, 40, 9000000000, 'Trojän', '', '2023-11-15 00:00:00'),"
        "(4, 0, 7, 3, 40, 9000000000, 'Trojän', '', '2023-11-14 22:13:19'),"
        "(5, 0, 7, 3, 41, 9000000000, 'Trojän', '', '2023-11-15 00:00:00'),"
        "(6, 0, 7, 3, 40, 9000000000, 'Worm', '', '2023-11-15 00:00:00')");
    unsigned long long count = 99;
    ASSERT_TRUE(access_->getAlarmsCountForGivenPeriodAndKind(kind_, true, mutingTime(), &count));
    EXPECT_EQ(count, 2U);
    ASSERT_TRUE(access_->getAlarmsCountForGivenPeriodAndKind(kind_, false, mutingTime(), &count));
    EXPECT_EQ(count, 3U);
}

TEST_F(DataAccessAlarmKindsOnMariaDb, MaliciousTargetsAreReadFromTheRulesTexts) {
    run("INSERT INTO rules (ruleId, familyId, maliciousTarget) VALUES (1, 1, 'PARENT'), "
        "(2, 1, 'Module'), (3, 1, 'process'), (4, 1, ''), (5, 1, NULL), (6, 1, 'current')");
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId) VALUES (11, 0, 1, 1), "
        "(12, 0, 1, 2), (13, 0, 1, 3), (14, 0, 1, 4), (15, 0, 1, 5), (16, 0, 1, 6)");

    // An entry the caller holds is kept; a text that names no target gives no entry.
    da::AlarmMaliciousTargets targets{{16, rules::kMaliciousTargetNone}};
    ASSERT_TRUE(access_->getAlarmsMaliciousTarget({11, 12, 13, 14, 15, 16, 99}, &targets));
    EXPECT_EQ(targets, (da::AlarmMaliciousTargets{{11, rules::kMaliciousTargetParent},
                                                  {12, rules::kMaliciousTargetModule},
                                                  {16, rules::kMaliciousTargetNone}}));
    EXPECT_TRUE(access_->getAlarmsMaliciousTarget({}, &targets));
    EXPECT_EQ(targets.size(), 3U);
}

TEST_F(DataAccessAlarmKindsOnMariaDb, SingleAlarmDetailsLeaveTheirOutputsWithoutARow) {
    run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES "
        "(5, 'launcher --child \"a b\" ü')");
    run("INSERT INTO processes (processId, parentId, cmdLineId) VALUES (60, NULL, 5), "
        "(70, 60, NULL)");
    run("INSERT INTO alarms (alarmId, eventId, groupId, process, isPrimary) VALUES "
        "(1, 0, 1, 70, 0), (2, 0, 1, 60, 1)");

    std::string commandLine = "kept";
    ASSERT_TRUE(access_->getAlarmParentProcessCommandLine(1, &commandLine));
    EXPECT_EQ(commandLine, "launcher --child \"a b\" ü");
    commandLine = "kept";
    EXPECT_FALSE(access_->getAlarmParentProcessCommandLine(2, &commandLine));
    EXPECT_EQ(commandLine, "kept");

    bool primary = true;
    ASSERT_TRUE(access_->isAlarmPrimary(1, &primary));
    EXPECT_FALSE(primary);
    ASSERT_TRUE(access_->isAlarmPrimary(2, &primary));
    EXPECT_TRUE(primary);
    primary = false;
    EXPECT_FALSE(access_->isAlarmPrimary(3, &primary));
    EXPECT_FALSE(primary);
}

}  // namespace
