// The small alarm reads against a real MariaDB with the project's schema (lookups by id and
// uuid, counts, exclusion properties, exclusion templates, detection statistics and names),
// and on a recording connection what the SQL Server branch and the no-row paths send. A pool
// whose results fail after the first row shows that a retried read appends each row once.

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localisation/Language.h"
#include "rules/engine/OperationType.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/records/AlarmReadRecords.h"
#include "server/records/MachineRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FileTestSupport.h"
#include "support/ForwardingConnection.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

using namespace std::chrono_literals;
using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;

constexpr const char* kAlarmLookupsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Builds the day as midnight UTC and adds the clock part, so utcTime(2024, 3, 5, 10, 30) is
// 2024-03-05 10:30:00 UTC. Nothing checks the ranges, so the caller has to pass a real calendar
// date. The cast gives the sum one fixed precision, microseconds, before it becomes a
// da::SystemTimePoint.
da::SystemTimePoint utcTime(int year, unsigned month, unsigned day, int hour, int minute) {
    const auto days = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                                            std::chrono::day(day));
    return std::chrono::time_point_cast<std::chrono::microseconds>(days + std::chrono::hours(hour) +
                                                                   std::chrono::minutes(minute));
}

// The schema is set up once for the suite, while the table list goes to prepare before each test.
// The tests reuse small ids such as alarm 1 and 3 and count rows, so none may see the rows of
// another. A test that writes to a further table needs that table in the list too.
class DataAccessAlarmLookupsOnMariaDb : public server_test::DataAccessSuite {
protected:
    // The empty second argument means no seed rows: what a test reads is what it inserted itself.
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmLookupsDatabase, ""); }

    void SetUp() override {
        prepare(kAlarmLookupsDatabase,
                {"alarms", "computer_groups", "clients", "modules", "modules_metadata",
                 "directory_users", "rules", "rule_descriptions", "processes", "modules_file",
                 "processes_command_lines", "process_owners", "process_scripts"});
    }

    // An alarm of rule 8 on computer `group` at `time` (SQL), with its uuid digit (0: NULL).
    void insertAlarm(int id, int group, const std::string& time, int uuidDigit = 0) {
        // `time` goes into the statement unquoted, so a caller can pass an expression such as
        // UTC_TIMESTAMP() - INTERVAL 10 SECOND. A fixed date-time therefore has to bring its own
        // single quotes. Process 1 and rule 8 are the same for every alarm written here, and tests
        // that need other values update the row or insert their own.
        run(fmt::format(
            "INSERT INTO alarms (alarmId, eventId, process, groupId, ruleId, "
            "alarmTime, alarmUuid) VALUES ({}, 0, 1, {}, 8, {}, {})",
            id, group, time, uuidDigit == 0 ? "NULL" : repeatedDigitUuidLiteral(uuidDigit)));
    }
};

TEST_F(DataAccessAlarmLookupsOnMariaDb, FindsAlarmsByUuidAndTheirTriggerTimes) {
    // Alarm 4 gets digit 0 and so a NULL uuid. It is the row that a nil uuid could wrongly match
    // below, and the one whose uuid later reads back as nil.
    insertAlarm(3, 1, "'2024-03-05 10:00:00'", 1);
    insertAlarm(4, 1, "'2024-03-05 11:00:00'", 0);
    insertAlarm(5, 1, "'2024-03-05 12:00:00'", 2);
    int alarmId = -1;
    ASSERT_TRUE(access_->getAlarmByUuid(&alarmId, repeatedDigitUuid(2)));
    EXPECT_EQ(alarmId, 5);
    // The nil uuid is NULL, which matches no alarm, not even one without a uuid.
    alarmId = -1;
    EXPECT_FALSE(access_->getAlarmByUuid(&alarmId, boost::uuids::uuid{}));
    EXPECT_EQ(alarmId, -1);

    da::SystemTimePoint time{};
    ASSERT_TRUE(access_->getAlarmTriggerTime(4, &time));
    EXPECT_EQ(time, utcTime(2024, 3, 5, 11, 0));
    // There is no alarm 6: a missing row is reported by the return value.
    EXPECT_FALSE(access_->getAlarmTriggerTime(6, &time));

    // Three uuids, one without an alarm: two times, in row order.
    EXPECT_EQ(
        access_->getAlarmsTriggerTimeByUuids(
            {repeatedDigitUuid(2), repeatedDigitUuid(9), repeatedDigitUuid(1)}),
        (std::vector<da::SystemTimePoint>{utcTime(2024, 3, 5, 10, 0), utcTime(2024, 3, 5, 12, 0)}));

    // The list starts with a uuid that belongs to no alarm, which shows that this read replaces
    // the caller's content instead of appending to it. The ids are given as 5, 4, 3, yet the uuids
    // come back for 3, 4, 5; id 99 has no row and leaves no gap, while alarm 4's NULL becomes a
    // nil uuid that holds its place.
    std::vector<boost::uuids::uuid> uuids{repeatedDigitUuid(7)};
    ASSERT_TRUE(access_->getAlarmUuidsByIds({5, 4, 3, 99}, &uuids));
    EXPECT_EQ(uuids, (std::vector<boost::uuids::uuid>{repeatedDigitUuid(1), boost::uuids::uuid{},
                                                      repeatedDigitUuid(2)}));
    // No ids: no "IN ()", and no uuids.
    ASSERT_TRUE(access_->getAlarmUuidsByIds({}, &uuids));
    // The list held three uuids from the call before, so an empty id list clears the output and
    // still counts as success.
    EXPECT_TRUE(uuids.empty());

    da::AlarmInfoForIncidentWriter info;
    ASSERT_TRUE(access_->getAlarmInfoForIncident(3, &info));
    EXPECT_EQ(info, (da::AlarmInfoForIncidentWriter{3, utcTime(2024, 3, 5, 10, 0), 1, 8, {}}));
    EXPECT_FALSE(access_->getAlarmInfoForIncident(99, &info));
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, AGroupHasAlarmsWhenOneOfItsComputersHasOne) {
    // Computer 12 belongs to group 2 through parentId alone. The alarm is stored under 12, so
    // group 2 can answer true only if its children are looked at. Group 3 exists without children,
    // and 77 does not exist at all; both give a plain false.
    run("INSERT INTO computer_groups (groupId, parentId, name) VALUES (2, NULL, 'g'), "
        "(12, 2, 'c1'), (3, NULL, 'empty')");
    insertAlarm(1, 12, "UTC_TIMESTAMP()");
    EXPECT_TRUE(access_->groupHasAlarms(2));
    EXPECT_FALSE(access_->groupHasAlarms(3));
    EXPECT_FALSE(access_->groupHasAlarms(77));
}

// No database is needed here: the statement texts come from the project's own files, and the
// recording connection logs what would be sent and answers without rows.
TEST(AlarmLookupsOnARecordingConnection, NilUuidBindsNullAndNoUuidsRunNothing) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    int alarmId = 4;
    EXPECT_FALSE(access.getAlarmByUuid(&alarmId, boost::uuids::uuid{}));
    EXPECT_EQ(alarmId, 4);
    // The nil uuid does not short-circuit the read: one statement is still prepared, and its first
    // bound parameter is a NULL. The caller's alarmId of 4 survives because no row came back.
    ASSERT_EQ(connections.log->prepared.size(), 1U);
    EXPECT_EQ(connections.log->prepared[0]->runs.at(0).at(0).setter, "setNullBinary");
    // An empty uuid list has to return before any SQL is built, so the log of directly run
    // statements stays empty.
    EXPECT_TRUE(access.getAlarmsTriggerTimeByUuids({}).empty());
    EXPECT_TRUE(connections.log->statements.empty());
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, CountsAlarmsOfARuleAndPerRuleOverASpan) {
    // For rule 8, group 3 and a span of 100 seconds, just alarm 1 counts: alarm 2 is 1000 seconds
    // old and alarm 3 is in group 7. All three carry the current time, which keeps them out of the
    // fixed March 2024 span counted further down.
    insertAlarm(1, 3, "UTC_TIMESTAMP() - INTERVAL 10 SECOND");
    insertAlarm(2, 3, "UTC_TIMESTAMP() - INTERVAL 1000 SECOND");
    insertAlarm(3, 7, "UTC_TIMESTAMP() - INTERVAL 20 SECOND");
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId, alarmTime) VALUES "
        "(4, 0, 5, 9, '2024-03-05 10:00:00'), (5, 0, 7, 9, '2024-03-05 10:30:00'), "
        "(6, 0, 7, 8, '2024-03-05 10:40:00'), (7, 0, 7, 8, '2024-03-06 10:40:00')");
    unsigned long long count = 0;
    ASSERT_TRUE(access_->getAlarmsCountForGivenPeriodAndRule(8, 3, 100s, &count));
    EXPECT_EQ(count, 1U);

    // The entry for rule 1 is there to show that counts are merged into the caller's map. Within 5
    // March 00:00 to 23:00 and groups 3 and 7, alarm 5 gives rule 9 a count of 1 and alarm 6 gives
    // rule 8 a count of 1. Alarm 4 is left out by its group, 5, and alarm 7 by its date, 6 March.
    da::AlarmCountsByKey counts{{1, 1}};
    ASSERT_TRUE(access_->getAlarmsCountForGivenPeriod(utcTime(2024, 3, 5, 0, 0),
                                                      utcTime(2024, 3, 5, 23, 0), {3, 7}, &counts));
    EXPECT_EQ(counts, (da::AlarmCountsByKey{{1, 1}, {8, 1}, {9, 1}}));
    // No rows: what the caller held answers.
    EXPECT_TRUE(access_->getAlarmsCountForGivenPeriod(utcTime(2020, 1, 1, 0, 0),
                                                      utcTime(2020, 1, 2, 0, 0), {}, &counts));
    // The same span without rows now gives false, because the map is empty after the read. The
    // result tells whether the map holds anything, not whether this call found rows.
    da::AlarmCountsByKey none;
    EXPECT_FALSE(access_->getAlarmsCountForGivenPeriod(utcTime(2020, 1, 1, 0, 0),
                                                       utcTime(2020, 1, 2, 0, 0), {}, &none));
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, ExclusionPropertiesOfRecentAlarmsOfSomeGroups) {
    // Ages and groups are picked so that each filter removes something: alarm 2 is older than 100
    // seconds, and alarm 4 is in group 5. With groups {3, 7} alarms 1 and 3 remain; without groups
    // alarm 4 joins them.
    insertAlarm(1, 3, "UTC_TIMESTAMP() - INTERVAL 10 SECOND");
    insertAlarm(2, 3, "UTC_TIMESTAMP() - INTERVAL 1000 SECOND");
    insertAlarm(3, 7, "UTC_TIMESTAMP() - INTERVAL 20 SECOND");
    insertAlarm(4, 5, "UTC_TIMESTAMP() - INTERVAL 20 SECOND");
    // Each alarm's process (10n, image p<n>) and second process (20n, image c<n>).
    for (int id = 1; id <= 4; ++id) {
        // For alarm 1 this stores image 1 as p1 and image 11 as c1. Different prefixes make it
        // visible if the two processes of an alarm were swapped in the result.
        run(
            fmt::format("INSERT INTO modules_file (mfId, mfName) VALUES ({0}, 'p{0}'), "
                        "({1}, 'c{0}')",
                        id, 10 + id));
        run(
            fmt::format("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES "
                        "({0}, 'command line {0}')",
                        id));
        run(
            fmt::format("INSERT INTO processes (processId, fileId, cmdLineId) VALUES "
                        "({0}, {1}, {1}), ({2}, {3}, NULL)",
                        100 + id, id, 200 + id, 10 + id));
        run(fmt::format("UPDATE alarms SET process = {}, secondProcess = {} WHERE alarmId = {}",
                        100 + id, 200 + id, id));
    }
    std::vector<da::AlarmExclusionProperties> properties;
    ASSERT_TRUE(access_->getAlarmExclusionPropertiesForGivenDurationAndGroups(
        rules::WriteFile, 8, 100s, 7, {3, 7}, &properties));
    ASSERT_EQ(properties.size(), 2U);
    EXPECT_EQ(properties[0].column0, 1);
    EXPECT_EQ(properties[1].column0, 3);
    EXPECT_EQ(properties[0].common.text1, "p1");
    // The text argument cuts the command line.
    EXPECT_EQ(properties[0].common.text4, "command");
    // The module's name is the image's: the process's own.
    EXPECT_EQ(properties[0].common.text3, "p1");
    EXPECT_EQ(properties[0].generic.text3, "c1");
    // A module without hashes: zero digits, not empty texts.
    EXPECT_EQ(properties[0].common.sha1, std::string(40, '0'));
    EXPECT_EQ(properties[0].common.sha256, std::string(64, '0'));
    EXPECT_EQ(properties[0].common.flag, "0");
    // The WMI block belongs to another statement than the one WriteFile uses, so it has to keep
    // its default value here.
    EXPECT_TRUE(properties[0].wmiQuery == da::ExclusionProcessProperties{});

    // Each specialised statement prepares and fills its own block.
    for (const rules::EOperationType operation :
         {rules::LoadDLL, rules::WmiQuery, rules::OpenProcess}) {
        std::vector<da::AlarmExclusionProperties> own;
        ASSERT_TRUE(access_->getAlarmExclusionPropertiesForGivenDurationAndGroups(
            operation, 8, 100s, 7, {}, &own));
        // An empty group list means no restriction by group, so alarms 1, 3 and 4 are found; alarm
        // 2 is still too old.
        ASSERT_EQ(own.size(), 3U) << int{operation};
        EXPECT_EQ(own[0].common.text3, "p1") << int{operation};
    }
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, ARetriedExclusionPropertiesReadAppendsEachAlarmOnce) {
    for (int id = 1; id <= 3; ++id) {
        insertAlarm(id, 3, "'2024-03-05 10:00:00'");
    }
    // The pool makes the results of this one statement fail after their first row, so the read
    // starts again with alarm 1 already seen. Unless the rows of the failed attempt are dropped,
    // alarm 1 would be in the list twice.
    server_test::RowFaultPool faults(
        pool_.get(), ESqlStatement::GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD);
    DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    // One entry is there before the call. Dropping the rows of a failed attempt must not touch it,
    // hence 1 + 3 = 4 entries at the end, with alarm 1 at index 1.
    std::vector<da::AlarmExclusionProperties> properties(1);
    ASSERT_TRUE(access.getAlarmExclusionPropertiesForGivenPeriodAndGroups(
        rules::WriteFile, 8, utcTime(2024, 3, 5, 0, 0), utcTime(2024, 3, 6, 0, 0), 10, {},
        &properties));
    // Zero failures left proves that the read really was interrupted; without this check the test
    // could pass on an undisturbed read.
    EXPECT_EQ(*faults.failuresLeft, 0);
    ASSERT_EQ(properties.size(), 4U);
    EXPECT_EQ(properties[1].column0, 1);
    EXPECT_EQ(properties[3].column0, 3);
}

// What the exclusion-property reads send: the condition in both dialects and the statement of
// each operation type.
class ExclusionPropertiesConditions : public ::testing::Test {
protected:
    // Runs one exclusion-property read and returns the text it prepared last. `period` picks the
    // read by start and end time instead of the one by duration. The outcome of the read is
    // ignored, since what matters is what was sent.
    static std::string preparedText(dbc::IConnectionManager& connections,
                                    const ISqlStatementsHandler& statements,
                                    rules::EOperationType operation, std::vector<int> groups,
                                    bool period, ESqlStatement* id = nullptr) {
        DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
        std::vector<da::AlarmExclusionProperties> properties;
        if (period) {
            access.getAlarmExclusionPropertiesForGivenPeriodAndGroups(operation, 8, {}, {}, 5,
                                                                      groups, &properties);
        } else {
            access.getAlarmExclusionPropertiesForGivenDurationAndGroups(operation, 8, 60s, 5,
                                                                        groups, &properties);
        }
        // The cast is unchecked, so `connections` must be a RecordingConnections although the
        // parameter type is wider. Callers share one log across calls, which is why the newest
        // entry is taken and not the first.
        auto& log = *static_cast<test_support::RecordingConnections&>(connections).log;
        if (id != nullptr) {
            *id = log.prepared.back()->statement.id;
        }
        return log.prepared.back()->statement.text;
    }
};

TEST_F(ExclusionPropertiesConditions, AreWrittenFromNumbersForBothDialects) {
    test_support::TempDir scratch;
    // A minimal statement file for the SQL Server branch: each text is just the two places that
    // the code fills, the condition and the row limit, with a bar between them. The whole prepared
    // text can then be compared exactly, spaces included.
    std::string microsoft = R"json({"macros": {}, "statements": {)json";
    for (const char* name : {"GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD",
                             "GET_DLL_LOAD_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD",
                             "GET_WMI_QUERY_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD",
                             "GET_OPEN_PROCESS_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD"}) {
        // Doubled braces come out of fmt as single ones, so the stored text is "WHERE {0}|{1}" and
        // its places stay open for the statement handler to fill.
        microsoft += fmt::format(R"json("{}": {{"MicrosoftSQL": "WHERE {{0}}|{{1}}"}},)json", name);
    }
    // The loop leaves a comma after the last entry, which JSON does not allow. It is overwritten
    // by the brace that closes "statements", and the next line closes the outer object.
    microsoft.back() = '}';
    microsoft += "}";
    test_support::writeFile(scratch.path() / "sql_statements.json", microsoft);
    const SqlStatementsHandler sqlServer(EDbmsType::MsSql, scratch.path().string());
    const SqlStatementsHandler mySql(EDbmsType::MySql, test_support::sourcePath("server/sql"));

    test_support::RecordingConnections connections;
    // The rule and the duration stay bound parameters, while the row limit 5 and the group ids are
    // written into the text as numbers. Without groups the IN clause has to vanish completely, as
    // "IN()" is not valid SQL.
    EXPECT_EQ(preparedText(connections, sqlServer, rules::WriteFile, {}, false),
              "WHERE alarms.ruleId = ? AND triggerTime > DATEADD(SECOND, -?, SYSUTCDATETIME())|5");
    EXPECT_EQ(preparedText(connections, sqlServer, rules::WriteFile, {3, 7}, false),
              "WHERE alarms.ruleId = ? AND triggerTime > DATEADD(SECOND, -?, SYSUTCDATETIME()) "
              "AND alarms.groupId IN(3,7)|5");
    EXPECT_EQ(preparedText(connections, sqlServer, rules::WriteFile, {}, true),
              "WHERE alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) |5");
    EXPECT_EQ(preparedText(connections, sqlServer, rules::WriteFile, {3, 7}, true),
              "WHERE alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) AND alarms.groupId "
              "IN(3,7)|5");
    // The MySQL side uses the project's real statements, so only the condition is searched for.
    // Ending the pattern with ORDER BY shows that nothing else stands between the condition and
    // the sorting.
    EXPECT_NE(preparedText(connections, mySql, rules::WriteFile, {3, 7}, false)
                  .find("WHERE alarms.ruleId = ? AND triggerTime > DATE_SUB(UTC_TIMESTAMP(), "
                        "INTERVAL ? SECOND) AND alarms.groupId IN(3,7) ORDER BY"),
              std::string::npos);
    EXPECT_NE(preparedText(connections, mySql, rules::WriteFile, {}, false)
                  .find("WHERE alarms.ruleId = ? AND triggerTime > DATE_SUB(UTC_TIMESTAMP(), "
                        "INTERVAL ? SECOND) ORDER BY"),
              std::string::npos);

    // WriteFile and PnPDeviceDisconnected share the general statement, while the other three types
    // have one of their own. Checking the id matters because the test file gives all four
    // statements the same text.
    const std::vector<std::pair<rules::EOperationType, ESqlStatement>> statementsByType = {
        {rules::WriteFile, ESqlStatement::GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD},
        {rules::PnPDeviceDisconnected,
         ESqlStatement::GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD},
        {rules::LoadDLL, ESqlStatement::GET_DLL_LOAD_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD},
        {rules::WmiQuery, ESqlStatement::GET_WMI_QUERY_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD},
        {rules::OpenProcess,
         ESqlStatement::GET_OPEN_PROCESS_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD},
    };
    for (const auto& [operation, expected] : statementsByType) {
        ESqlStatement id{};
        preparedText(connections, sqlServer, operation, {}, true, &id);
        EXPECT_EQ(id, expected) << int{operation};
    }
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, ATemplateFromAlarmsHoldsSortedListsOneTargetAndOneRule) {
    run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid) VALUES "
        "(12, 2, 'mac-01', 0x33333333333333333333333333333333)");
    run("INSERT INTO rules (ruleId, familyId, ruleGuid, severityScore, author) VALUES "
        "(8, 9, 0x22222222222222222222222222222222, 75, 'team')");
    run("INSERT INTO rule_descriptions VALUES (0x22222222222222222222222222222222, 0, 4, "
        "'Rule nine'), (0x22222222222222222222222222222222, 0, 5, 'Category')");
    // Alarm 1 uses module 30, alarm 3 module 32 and the rest module 31. The template is expected
    // to hold sign type 60, the lower of the two stored ones, so the NULL of module 31 must not
    // displace it. It must also refer to ELF files, although module 30 alone has non-zero flags.
    run("INSERT INTO modules_metadata (moduleId, moduleFlags, signType) VALUES "
        "(30, 1024, 80), (31, 0, NULL), (32, 0, 60)");
    // Images by file id (NULL: none); process 5 ("parent") is the first alarm's parent.
    run("INSERT INTO modules_file (mfId, mfName) VALUES (1, 'y'), (2, 'x'), (4, 'z'), "
        "(5, 'parent')");
    run("INSERT INTO processes (processId, fileId) VALUES (5, 5)");
    // Entry i is the image of alarm i + 1, as SQL text so that NULL can be among them. The names
    // run y, x, none, x and then z six times, which makes x, y, z once repeats are dropped and the
    // rest is sorted.
    const std::vector<const char*> images = {"1", "2", "NULL", "2", "4", "4", "4", "4", "4", "4"};
    for (int i = 0; i < 10; ++i) {
        const int id = i + 1;
        run(fmt::format("INSERT INTO processes (processId, fileId, parentId) VALUES ({}, {}, {})",
                        100 + id, images[i], i == 0 ? "5" : "NULL"));
        // Alarm 10 is stored under group 0, which is no computer, so it must not add a target; the
        // other nine share computer 12 and give one target between them.
        run(
            fmt::format("INSERT INTO alarms (alarmId, eventId, process, groupId, ruleId, "
                        "ruleFamily, moduleId) VALUES ({}, 0, {}, {}, 8, 9, {})",
                        id, 100 + id, i == 9 ? 0 : 12, 30 + (i < 3 ? i : 1)));
    }
    // The first attempt breaks off after one row. The template gathers lists from many rows, so
    // this checks that the second attempt leaves no repeated names, targets or rules behind.
    server_test::RowFaultPool faults(pool_.get(), ESqlStatement::GET_ALARMS_EXCLUSION);
    DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    da::ExclusionTemplateForWizard exclusion;
    // A value other than the default, to show that a successful read resets the state to 0.
    exclusion.state = 4;
    ASSERT_TRUE(access.getAlarmsExclusion(&exclusion, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(*faults.failuresLeft, 0);
    const auto& sets = exclusion.definition.simpleDefinition.conditions;
    EXPECT_EQ(exclusion.state, 0);
    EXPECT_EQ(sets[0].fileNames, (std::vector<std::string>{"x", "y", "z"}));
    // The modules have no stored hashes; ten times the same run of 40 zeros is kept once.
    EXPECT_EQ(sets[0].sha1Hashes, (std::vector<std::string>{std::string(40, '0')}));
    EXPECT_EQ(sets[0].signType, 60);
    EXPECT_TRUE(exclusion.definition.simpleDefinition.referToElfFile);
    EXPECT_EQ(sets[1].fileNames, (std::vector<std::string>{"parent"}));
    ASSERT_EQ(exclusion.targets.size(), 1U);
    EXPECT_EQ(exclusion.targets[0],
              (da::Target{12, 2, repeatedDigitUuid(3), "mac-01", "", true, 0}));
    ASSERT_EQ(exclusion.rulesSummary.size(), 1U);
    EXPECT_EQ(exclusion.rulesSummary[0].ruleFamilyId, 9);
    // The rule's severityScore of 75 becomes severity 3 here; in the scripts test below, a score
    // of 30 becomes 1.
    EXPECT_EQ(exclusion.rulesSummary[0].severity, 3);
    EXPECT_EQ(exclusion.rulesSummary[0].author, "team");
    EXPECT_EQ(exclusion.definition.name, "Rule nine");

    // No alarms run nothing and leave what the template held.
    ASSERT_TRUE(access_->getAlarmsExclusion(&exclusion, {}));
    EXPECT_EQ(exclusion.targets.size(), 1U);
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, ATemplateFromScriptsTakesTheirUsersAndTheScriptRules) {
    // Scripts are kept under the process that ran them: its computer, owner and command line.
    run("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1', 'bob'), "
        "(2, 'S-2', 'alice')");
    run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, 'b.sh'), "
        "(2, 'a.sh')");
    // Process 3 has client 0 and no command line, so it adds neither a target nor a text, and its
    // owner bob is already known from process 1. Processes 1 and 2 share client 12, which leaves a
    // single target. Process 4 has a script but is not in the list asked for.
    run("INSERT INTO processes (processId, clientId, ownerId, cmdLineId) VALUES (1, 12, 1, 1), "
        "(2, 12, 2, 2), (3, 0, 1, NULL), (4, 12, 2, 2)");
    run("INSERT INTO process_scripts (processId, scriptText) VALUES (1, 'echo b'), "
        "(2, 'echo a'), (3, 'true'), (4, 'not asked for')");
    // No alarm and no process points to this rule, yet it has to show up in the summary of a
    // template made from scripts.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid, severityScore, author) VALUES "
        "(20, 2, 0x44444444444444444444444444444444, 30, 'team')");
    run("INSERT INTO rule_descriptions VALUES (0x44444444444444444444444444444444, 1, 4, "
        "'Skrypt')");
    // The rule's one text is stored under language 1, so the language must be set before the read
    // for "Skrypt" to be found.
    access_->setLanguage(Language::PL_PL);
    da::ExclusionTemplateForWizard exclusion;
    ASSERT_TRUE(access_->getScriptsExclusion(&exclusion, {1, 2, 3}));
    const auto& set = exclusion.definition.simpleDefinition.conditions[0];
    // The rows lead with bob and b.sh, so the expected order shows that the lists are sorted and
    // not left in row order.
    EXPECT_EQ(set.users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(set.cmdLines, (std::vector<std::string>{"a.sh", "b.sh"}));
    EXPECT_EQ(exclusion.targets.size(), 1U);
    ASSERT_EQ(exclusion.rulesSummary.size(), 1U);
    EXPECT_EQ(exclusion.rulesSummary[0].name, "Skrypt");
    EXPECT_EQ(exclusion.rulesSummary[0].severity, 1);
    EXPECT_TRUE(exclusion.definition.name.empty());
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, DetectionStatisticsAndSourceInfo) {
    run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid) VALUES "
        "(12, 2, 'mac-01', 0x33333333333333333333333333333333)");
    // Three alarms of one device on one UTC day, scored 20, 85 and 50, with the second one
    // resolved: the counts expected below are 1, 1, 1, 1, 2, 3. The day is computed from
    // UTC_DATE(), so the rows stay within the two days asked for whenever the test runs.
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId, alarmType, score, resolved, "
        "alarmTime, alarmUuid, threatName) VALUES "
        "(1, 0, 12, 8, 1, 20, 0, UTC_DATE() + INTERVAL 1 HOUR, NULL, ''), "
        "(2, 0, 12, 8, 1, 85, 1, UTC_DATE() + INTERVAL 2 HOUR, NULL, ''), "
        "(5, 0, 12, 0, 6, 50, 0, UTC_DATE() + INTERVAL 3 HOUR, "
        "0x55555555555555555555555555555555, '')");
    std::vector<zoa::DeviceDetectionStatistics> days;
    ASSERT_TRUE(access_->getDetectionStatisticsForEachDevice(da::DetectionDays(2), &days));
    ASSERT_EQ(days.size(), 1U);
    EXPECT_EQ(days[0].deviceUuid, repeatedDigitUuid(3));
    ASSERT_EQ(days[0].days.size(), 1U);
    EXPECT_EQ(days[0].days[0].counts, (std::array<std::int64_t, 6>{1, 1, 1, 1, 2, 3}));
    std::vector<zoa::DeviceDetectionStatisticsTotal> totals;
    ASSERT_TRUE(access_->getDetectionStatisticsTotal(&totals));
    ASSERT_EQ(totals.size(), 1U);
    EXPECT_EQ(totals[0].counts, days[0].days[0].counts);

    std::vector<da::AlarmSourceInfo> info;
    // The id is given twice and must still yield one entry. Alarm 5 has an empty threat name, so
    // its name is made from its type and its id.
    ASSERT_TRUE(access_->getAlarmSourceInfo({5, 5}, &info));
    EXPECT_EQ(info, (std::vector<da::AlarmSourceInfo>{
                        {"HIPS detection(5)", repeatedDigitUuid(5), repeatedDigitUuid(3), 2}}));

    // A rule's detection is named by its rule in the session's language.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid, name) VALUES (8, 8, " +
        repeatedDigitUuidLiteral(8) + ", 'Family')");
    run("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES (" +
        repeatedDigitUuidLiteral(8) + ", 1, 4, 'Rodzina')");
    access_->setLanguage(Language::PL_PL);
    std::vector<std::string> names{"before"};
    // Names are appended after "before" in the order of the alarm ids, not of the request: alarm 1
    // comes first with its rule's Polish text instead of the stored 'Family', then alarm 5. Alarm
    // 9 does not exist and adds nothing.
    ASSERT_TRUE(access_->selectAlarmName({5, 1, 9}, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"before", "Rodzina", "HIPS detection(5)"}));
}

TEST_F(DataAccessAlarmLookupsOnMariaDb, ARetriedNamesReadAppendsEachAlarmOnce) {
    for (int id = 1; id <= 3; ++id) {
        insertAlarm(id, 3, "'2024-03-05 10:00:00'");
    }
    server_test::RowFaultPool faults(pool_.get(), ESqlStatement::GET_ALARMS_SOURCE_INFO);
    DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    std::vector<da::AlarmSourceInfo> info;
    ASSERT_TRUE(access.getAlarmSourceInfo({1, 2, 3}, &info));
    EXPECT_EQ(*faults.failuresLeft, 0);
    ASSERT_EQ(info.size(), 3U);
    // Rule 8 has no row in this test and the alarms have no name of their own, so the general name
    // with the id is what remains.
    EXPECT_EQ(std::get<0>(info[2]), "Alarm(3)");
}

// Rows fed from memory: how device rows group and how names default.
TEST(DetectionStatisticsRows, OnlyConsecutiveRowsOfOneDeviceShareARecord) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    // Column order of the statistics row: the key that groups the rows, the device's uuid (NULL
    // here), its value, the day and the six counts.
    const auto row = [](const char* key, const char* value) {
        return test_support::TableResultSet::Row{
            key, std::nullopt, value, "2024-03-05 00:00:00", "1", "2", "3", "4", "5", "6"};
    };
    // Answers are looked up by statement text, so the key has to be the exact text that the
    // handler gives to the read.
    connections.log->preparedAnswers
        [statements.getStatement(ESqlStatement::GET_ALARM_DETECTION_STATISTICS).text] = {
        {row("7", "70"), row("7", "71"), row("9", "90"), row("7", "72")}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    std::vector<zoa::DeviceDetectionStatistics> devices;
    ASSERT_TRUE(access.getDetectionStatisticsForEachDevice(da::DetectionDays(3), &devices));
    EXPECT_EQ(connections.log->prepared.at(0)->runs.at(0).at(0).value, "3");
    // A row is compared with the one before it: 7, 7, 9, 7 gives three records, because the last 7
    // follows a 9. The first row of a record sets its value, so 71 is not seen and record 70 holds
    // two days. One record per device thus depends on the statement returning its rows ordered by
    // device.
    ASSERT_EQ(devices.size(), 3U);
    EXPECT_EQ(devices[0].deviceValue, 70);
    EXPECT_EQ(devices[0].days.size(), 2U);
    EXPECT_EQ(devices[1].deviceValue, 90);
    EXPECT_EQ(devices[2].deviceValue, 72);
    EXPECT_EQ(devices[2].days.at(0).day, utcTime(2024, 3, 5, 0, 0));
    EXPECT_EQ(devices[2].days.at(0).counts, (std::array<std::int64_t, 6>{1, 2, 3, 4, 5, 6}));
}

// The sums are 64-bit in the database: a count past 2^31 keeps its high word.
TEST(DetectionStatisticsRows, CountsPastTwoToTheThirtyFirstKeepTheirValue) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    // Six billion is also above 2^32, so a read through 32 bits would give 1705032704 instead.
    // This statement has no parameters and runs unprepared, so its answer goes into `answers`, not
    // `preparedAnswers`.
    connections.log
        ->answers[statements.getStatement(ESqlStatement::GET_ALARM_DETECTION_STATISTICS_TOTAL)
                      .text] = {{{std::nullopt, "1", "2", "3", "4", "5", "6000000000"}}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    std::vector<zoa::DeviceDetectionStatisticsTotal> totals;
    ASSERT_TRUE(access.getDetectionStatisticsTotal(&totals));
    ASSERT_EQ(totals.size(), 1U);
    EXPECT_EQ(totals[0].counts, (std::array<std::int64_t, 6>{1, 2, 3, 4, 5, 6'000'000'000}));
}

TEST(AlarmNameRows, AnEmptyStoredNameGivesTheTypesNameWithTheId) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    // The ids are part of the statement text, joined by commas without spaces. If the read joined
    // them differently, the text would not match this key and no rows would come back.
    const std::string text =
        formatStatement(&statements, ESqlStatement::GET_ALARMS_NAMES, "5,6,7,8").text;
    // The columns are id, alarm type, rule name and threat name. Type 1 takes the rule name even
    // when a threat name is there, and type 5 takes the threat name. Type 6 ignores the rule name,
    // and with no threat name it falls back to the type's own name with the id. Types 0 and 8 end
    // as "Alarm(5)", the first of them despite its "x" in the rule column.
    connections.log->preparedAnswers[text] = {{{"5", "6", "rule name", ""},
                                               {"6", "1", "rule name", "threat"},
                                               {"7", "5", "", "threat"},
                                               {"5", "0", "x", ""},
                                               {"5", "8", "", ""},
                                               {"5", "3", "", ""}}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    std::vector<std::string> names{"before"};
    ASSERT_TRUE(access.selectAlarmName({5, 6, 7, 8}, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"before", "HIPS detection(5)", "rule name", "threat",
                                               "Alarm(5)", "Alarm(5)", "Exploit was detected(5)"}));
    // No ids touch nothing.
    ASSERT_TRUE(access.selectAlarmName({}, &names));
    // The count is still that of the first call, so the empty list prepared no statement.
    EXPECT_EQ(connections.log->prepared.size(), 1U);
}

}  // namespace
