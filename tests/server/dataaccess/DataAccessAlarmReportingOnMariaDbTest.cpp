// The alarm reporting batches and the resolved/unresolved counts of computer groups, against a
// real MariaDB with the project's schema; the statements that no row shows, and the SQL Server
// table names, on a recording connection.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "localisation/Language.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/groups/INode.h"
#include "server/groups/Node.h"
#include "server/records/AlarmRecords.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/CalendarTime.h"
#include "support/ForwardingConnection.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;

// Used both to load the schema in SetUpTestSuite and to prepare each test in SetUp. The two must
// name the same database, or the tests would run where the schema was not loaded.
constexpr const char* kReportingDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The uuid published for a stored id, from the layout the server and the console agree on:
// the id's bytes 0-5, the version mark 0x40, byte 6, the variant mark 0x80, byte 7, the type.
boost::uuids::uuid publishedUuid(std::uint64_t id, std::uint8_t type) {
    // The braces zero the whole uuid. Bytes 11 to 15 are not written below, yet they take part in
    // each comparison.
    boost::uuids::uuid uuid{};
    for (int i = 0; i < 6; ++i) {
        // Lowest byte first: id 600 is 0x0258, so byte 0 becomes 0x58 and byte 1 0x02. The 64-bit
        // id is split 6 + 1 + 1 around the two fixed marks, which is why bytes 6 and 7 of the id
        // are stored separately below.
        uuid.data[i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
    uuid.data[6] = 0x40;
    uuid.data[7] = static_cast<std::uint8_t>(id >> 48);
    uuid.data[8] = 0x80;
    uuid.data[9] = static_cast<std::uint8_t>(id >> 56);
    uuid.data[10] = type;
    return uuid;
}

// Builds a node that stands for the computer group or single computer with this id. The name is
// derived from the id ("g10" for 10) and the uuid stays nil, so the nodes handed to the count
// differ only by id and name.
std::shared_ptr<INode> reportingGroupNode(int id) {
    return std::make_shared<Node>(NodeInfo{L"g" + std::to_wstring(id), {}}, true, id, 0,
                                  NodeInfo::Uuid{});
}

// Fixture for the tests that need real rows. GoogleTest calls SetUpTestSuite once for the suite
// and SetUp before each test, so the server and schema are shared while the tables and language
// are set up per test. Tests insert rows with plain SQL through run and read them back through
// access_.
class DataAccessAlarmReportingOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kReportingDatabase, ""); }

    void SetUp() override {
        // The list names each table that a test of this fixture inserts into. The tests reuse ids
        // such as alarm 1 and rule 31, so rows surviving from one test would mix with those of the
        // next; a test that fills a further table has to add it here.
        prepare(kReportingDatabase,
                {"alarms", "rules", "rule_descriptions", "computer_groups", "modules",
                 "modules_metadata", "processes", "modules_directory", "modules_file",
                 "alarm_risk_scores", "detection_incident_rules"});
        // Rule names are looked up by language. The expected name "reguła" depends on this
        // setting, since the same rule is also stored as "rule" under language 0.
        access_->setLanguage(Language::PL_PL);
    }

    // Alarm `id` of type `type` on computer 7 with uuid id...id (none for 0), the rest default.
    void insertAlarm(int id, int uuidDigit, std::uint32_t type, const std::string& extra = "",
                     const std::string& extraValues = "") {
        // The extra columns and values are pasted into the statement as SQL text, so each string
        // must start with a comma and both must list the same number of items in the same order.
        // The type is unsigned: a kind of -1 is passed as 4294967295.
        run(fmt::format(
            "INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmType, alarmTime{}) "
            "VALUES ({}, 0, 7, {}, {}, '2024-03-01 10:00:00'{})",
            extra, id, uuidDigit == 0 ? "NULL" : repeatedDigitUuidLiteral(uuidDigit), type,
            extraValues));
    }
};

// Stores four alarms that differ in what is missing, then compares the first record as a whole and
// the others only where a missing value shows. Whole-record comparison also proves that fields not
// set in the expected record keep their defaults.
TEST_F(DataAccessAlarmReportingOnMariaDb, BatchReadsTheRowsAfterTheCursorInReportingForm) {
    // Rule 3 is named in the data access's language (1) and in another; rule 9, without a
    // translation, by the name it was stored with; computer 7 is "pc-7" with uuid c...c.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid) VALUES (3, 3, " +
        repeatedDigitUuidLiteral(3) + ")");
    run("INSERT INTO rules (ruleId, familyId, name) VALUES (9, 9, 'rodzina')");
    run("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES (" +
        repeatedDigitUuidLiteral(3) + ", 1, 4, 'reguła'), (" + repeatedDigitUuidLiteral(3) +
        ", 0, 4, 'rule')");
    run("INSERT INTO computer_groups (groupId, name, groupUuid, isGroup) VALUES (7, 'pc-7', " +
        repeatedDigitUuidLiteral(12) + ", 0)");
    run("INSERT INTO modules_metadata (moduleId, signerName) VALUES (40, 'Signer')");
    // Alarm 1's process (70) runs /usr/bin/tool.
    run("INSERT INTO modules_directory (mdId, mdName) VALUES (1, '/usr/bin/')");
    run("INSERT INTO modules_file (mfId, mfName) VALUES (1, 'tool')");
    // The process joins the two rows above: fileId 1 gives the name "tool" and imageDirId 1 the
    // directory "/usr/bin/". Column 13 is their concatenation, which is why the stored directory
    // ends in a slash.
    run("INSERT INTO processes (processId, fileId, imageMountPoint, imageDirId) VALUES "
        "(70, 1, 0, 1)");
    // Hex digits, two per byte: 40 make the 20 bytes of a SHA-1 and 64 the 32 bytes of a SHA-256.
    // The same strings serve as SQL hex literals in the insert and as input for the expected
    // identifier.
    const std::string sha1(40, 'a');
    const std::string sha256(64, 'b');
    run(fmt::format(
        "INSERT INTO alarms (alarmId, eventId, process, groupId, alarmUuid, score, alarmTime, "
        "ruleId, moduleId, threatName, sha1, sha256) VALUES (1, 0, 70, 7, {}, 85, "
        "'2024-03-01 10:20:30', 3, 40, 'threat', 0x{}, 0x{})",
        repeatedDigitUuidLiteral(1), sha1, sha256));
    // Alarm 2's time is missing and alarm 3's has no time point (timegm's -1): neither takes
    // the time of the row before. Alarm 4, the last, has no uuid.
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmTime, ruleId, ruleFamily) "
        "VALUES (2, 0, 7, " +
        repeatedDigitUuidLiteral(2) + ", NULL, 9, 9)");
    // Computer 8 has no row in computer_groups, so this alarm must still be read, with a nil
    // computer uuid and an empty name. Its time lies one second before the epoch, the one valid
    // moment that timegm cannot tell from its error value.
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmTime) VALUES (3, 0, 8, " +
        repeatedDigitUuidLiteral(3) + ", '1969-12-31 23:59:59')");
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmTime) VALUES "
        "(4, 0, 7, '2024-03-02 00:00:00')");

    // The vector starts with one record to show that the batch appends: the rows read begin at
    // index 1. The last id starts at -1, a value no batch here reports, so a call that left it
    // unwritten would be noticed.
    std::vector<da::AlarmReportingInfo> out(1);
    int lastId = -1;
    ASSERT_TRUE(access_->getAlarmsBatchForReporting(10, 0, &out, &lastId));
    // The last id counts the skipped row too: alarm 4 yields no record, so one held record plus
    // three read ones make 4. Were 3 reported instead, a caller continuing from it would meet
    // alarm 4 again on each call.
    EXPECT_EQ(lastId, 4);
    ASSERT_EQ(out.size(), 4U);

    da::AlarmReportingInfo first;
    first.column1 = 85;
    first.reportedTime = utils::fromTm(test_support::makeTm(2024, 3, 1, 10, 20, 30), false).value();
    first.column3 = "reguła";
    first.alarmUuid = repeatedDigitUuid(1);
    first.alarmId = 1;
    first.column5 = repeatedDigitUuid(12);
    first.module.identifier = UniqueModuleIdentifier(
        UniqueModuleIdentifier::fromHexText(sha1.data(), sha1.size()).sha1(),
        UniqueModuleIdentifier::fromHexText(sha256.data(), sha256.size()).sha256());
    first.module.column8 = "tool";
    first.module.column9 = "Signer";
    first.module.column13 = "/usr/bin/tool";
    first.column10 = 40;
    first.column11 = "pc-7";
    first.column12 = "threat";
    EXPECT_EQ(out[1], first);

    EXPECT_EQ(out[2].alarmId, 2);
    EXPECT_EQ(out[2].column3, "rodzina");
    EXPECT_EQ(out[2].reportedTime, utils::TimePoint{});
    // Without a module or hashes the identifier equals a default one, rather than carrying over
    // the hashes of alarm 1.
    EXPECT_EQ(out[2].module.identifier, UniqueModuleIdentifier());
    EXPECT_EQ(out[3].alarmId, 3);
    EXPECT_EQ(out[3].reportedTime, utils::TimePoint{});
    EXPECT_EQ(out[3].column5, boost::uuids::uuid{});
    EXPECT_EQ(out[3].column11, "");
    EXPECT_FALSE(out[3].extension);
    // The skipped alarm leaves one debug message. The whole text is compared, so rewording it in
    // the data access breaks this check.
    const auto debug = reporting_.messagesAt(ReportingLevelDebug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "getAlarmsBatchForReporting: nil alarm uuid"),
              1);

    // At most `first` rows after `second`; an empty batch reports 0, not the cursor.
    out.clear();
    // Limit 2 after cursor 1 takes alarms 2 and 3 and leaves 4 for later.
    ASSERT_TRUE(access_->getAlarmsBatchForReporting(2, 1, &out, &lastId));
    EXPECT_EQ(lastId, 3);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[1].alarmId, 3);
    // Nothing lies after alarm 4. The call still succeeds and the two records held stay. Because
    // the last id is then 0, a caller must not store it as its next cursor, or reporting would
    // start again from the first alarm.
    ASSERT_TRUE(access_->getAlarmsBatchForReporting(10, 4, &out, &lastId));
    EXPECT_EQ(lastId, 0);
    EXPECT_EQ(out.size(), 2U);
}

// Each alarm has a different kind, and the kind decides which of the two detail blocks is filled:
// kind 1 the one of rule alarms, kinds 2 and -1 the other, kind 0 neither.
TEST_F(DataAccessAlarmReportingOnMariaDb, ExtendedBatchReadsTheDetailOfEachKind) {
    // Alarm 1 is a rule alarm (kind 1) of rule 31, a silent one; alarm 2 a detection
    // (kind 2) with a second process and an ARP address; alarm 3 of kind 0; alarm 4 of kind -1
    // without a second process (-1) and an ARP mark but no address.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid, isSilent) VALUES (31, 31, " +
        repeatedDigitUuidLiteral(5) + ", 1), (32, 32, NULL, 0)");
    // A module uuid is published only if the module has a row here. Alarm 1 names module 40 and
    // gets one; alarm 2 names 999 and gets none.
    run("INSERT INTO modules (moduleId) VALUES (40)");
    insertAlarm(1, 1, 1, ", ruleId, moduleId, process, processUuid, resolutionType, ruleFamily",
                ", 31, 40, 600, " + repeatedDigitUuidLiteral(6) + ", 5, 17");
    // insertAlarm already writes eventId as 0, and a column may not be named twice in an INSERT,
    // so the value is set afterwards. It comes back in column 21 as a published uuid of type 14.
    run("UPDATE alarms SET eventId = 900 WHERE alarmId = 1");
    // Two increases of the process itself, summed, and none of its parent.
    run("INSERT INTO alarm_risk_scores (alarmId, processId, riskValue, actionCode) VALUES "
        "(1, 70, 5, 67108864), (1, 70, 7, 67108864)");
    // Many values sit at the edge of their type, to show how unsigned columns arrive in signed
    // fields. 4000000000 wraps to -294967296, 4294967295 to -1 and port 65535 to -1 in 16 bits,
    // while the 64-bit 18446744073709551615 is kept whole.
    insertAlarm(2, 2, 2,
                ", detectionCode, threatName, detectionTrigger, hasSecondProcess, "
                "actionDeferred, objectPath, cloudReputation, firewallFlags, secondProcess, "
                "sourceAddress, url, referer, sourcePort, destinationAddress, destinationPort, "
                "sourceMac, destinationMac, arpMac, arpMacEui64, scannerObjectType, moduleId, "
                "resolutionType",
                ", 4000000000, 'Eicar', 6, 1, 3, '/tmp/x', -20, 4294967295, 77, '10.0.0.1', "
                "'http://a', 'http://b', 65535, '10.0.0.2', 443, 1, 18446744073709551615, "
                "4660, 1, 9, 999, 4");
    insertAlarm(3, 3, 0);
    insertAlarm(4, 4, 4294967295U, ", arpMacEui64", ", 1");

    std::vector<da::AlarmReportingInfo> out;
    int lastId = 0;
    ASSERT_TRUE(access_->getExtendedAlarmsBatchForReporting(10, 0, &out, &lastId));
    EXPECT_EQ(lastId, 4);
    ASSERT_EQ(out.size(), 4U);
    // The checks below dereference the extension, which is undefined for an empty optional. ASSERT
    // ends the test here instead, and the alarm id in the message tells which record lacked it.
    for (const auto& record : out) {
        ASSERT_TRUE(record.extension) << record.alarmId;
    }

    da::AlarmReportingExtension rule;
    rule.detailKind = 1;
    // The second argument is the type byte that keeps equal numbers of different things apart: 0
    // for the module, 4 for processes, 5 for rules and 14 for the event.
    rule.column15 = publishedUuid(40, 0);
    rule.column16 = publishedUuid(600, 4);
    rule.column17 = repeatedDigitUuid(6);
    rule.column18 = true;
    rule.kindOneDetail.emplace();
    // The rule appears twice: column 19 holds its stored ruleGuid, column 20 the uuid computed
    // from its number 31.
    rule.kindOneDetail->column19 = repeatedDigitUuid(5);
    rule.kindOneDetail->column20 = publishedUuid(31, 5);
    rule.kindOneDetail->column21 = publishedUuid(900, 14);
    // No operation stores a user or threat type of an alarm.
    rule.kindOneDetail->column24 = 12;
    rule.kindOneDetail->column26 = true;
    rule.kindOneDetail->column27 = 17;
    EXPECT_EQ(*out[0].extension, rule);

    da::AlarmReportingExtension detection;
    // Module 999 has no row: no module uuid.
    detection.detailKind = 2;
    detection.otherKindDetail.emplace();
    auto& other = *detection.otherKindDetail;
    other.column28 = static_cast<std::int32_t>(4000000000U);
    other.column29 = "Eicar";
    other.column30 = 6;
    other.column31 = true;
    // The stored value is 3, not 1: a number other than zero also reads as true.
    other.column32 = true;
    other.column33 = "/tmp/x";
    other.column34 = -20;
    other.column35 = -1;
    other.column36 = publishedUuid(77, 4);
    other.column37 = "10.0.0.1";
    other.column38 = "http://a";
    other.column39 = "http://b";
    other.column40 = static_cast<std::int16_t>(-1);
    other.column41 = "10.0.0.2";
    other.column42 = 443;
    other.column43 = da::NumberWithFlag{1, false};
    other.column44 = da::NumberWithFlag{18446744073709551615ULL, false};
    // The flag comes from arpMacEui64 and belongs to the ARP address alone; the source and
    // destination addresses above carry false.
    other.column45 = da::NumberWithFlag{4660, true};
    other.column47 = 9;
    EXPECT_EQ(*out[1].extension, detection);

    EXPECT_EQ(out[2].extension->detailKind, 0);
    EXPECT_FALSE(out[2].extension->kindOneDetail);
    EXPECT_FALSE(out[2].extension->otherKindDetail);
    EXPECT_EQ(out[3].extension->detailKind, -1);
    EXPECT_FALSE(out[3].extension->kindOneDetail);
    ASSERT_TRUE(out[3].extension->otherKindDetail);
    // Values that are not stored must come back as empty optionals, not as zero. The ARP mark
    // alone does not produce column 45, as there is no address for it to qualify.
    EXPECT_FALSE(out[3].extension->otherKindDetail->column36);
    EXPECT_FALSE(out[3].extension->otherKindDetail->column45);
    EXPECT_FALSE(out[3].extension->otherKindDetail->column28);
    EXPECT_FALSE(out[3].extension->otherKindDetail->column29);
}

// Checks how the rules read by a second query are matched to records by alarm id, both to those
// just appended and to those the caller already held.
TEST_F(DataAccessAlarmReportingOnMariaDb, ExtendedBatchGivesEachAlarmItsIncidentRulesInOrder) {
    // Rule 32 has no ruleGuid. Its reference is still reported, with a nil first uuid and the one
    // computed from its number.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid) VALUES (31, 31, " +
        repeatedDigitUuidLiteral(5) + "), (32, 32, NULL)");
    for (int id = 1; id <= 4; ++id) {
        insertAlarm(id, id == 4 ? 0 : id, 1);
    }
    // Alarm 2 was assigned rule 32, then 31; alarm 3 rule 31; alarm 1 is before the cursor,
    // alarm 5 (not stored) after the batch.
    run("INSERT INTO detection_incident_rules (alarmId, incidentRuleId) VALUES (2, 32), (2, 31), "
        "(3, 31), (1, 31), (5, 31)");
    // Records the caller held: one of alarm 3 from an earlier extended batch, one of alarm 1,
    // outside this batch's range, and one plain record of alarm 2.
    std::vector<da::AlarmReportingInfo> out(3);
    // The held records come first and in mixed order, so matching by position or assuming
    // ascending ids would give wrong rules. The uuid 9...9 marks rules that were there before the
    // call.
    out[0].alarmId = 3;
    out[0].extension.emplace().incidentRules = {{repeatedDigitUuid(9), {}}};
    out[1].alarmId = 1;
    out[1].extension.emplace().incidentRules = {{repeatedDigitUuid(9), {}}};
    out[2].alarmId = 2;

    int lastId = 0;
    ASSERT_TRUE(access_->getExtendedAlarmsBatchForReporting(10, 1, &out, &lastId));
    // Alarm 4, the last row, has no uuid: no record, yet the rules' range reaches it.
    EXPECT_EQ(lastId, 4);
    // Three held records plus alarms 2 and 3.
    ASSERT_EQ(out.size(), 5U);
    const da::AlarmIncidentRuleRef rule31{repeatedDigitUuid(5), publishedUuid(31, 5)};
    const da::AlarmIncidentRuleRef rule32{{}, publishedUuid(32, 5)};
    EXPECT_EQ(out[3].alarmId, 2);
    // Rule 32 comes before 31, as the rows were inserted; ordering by rule id would reverse them.
    EXPECT_EQ(out[3].extension->incidentRules,
              (std::vector<da::AlarmIncidentRuleRef>{rule32, rule31}));
    EXPECT_EQ(out[4].extension->incidentRules, (std::vector<da::AlarmIncidentRuleRef>{rule31}));
    // The held record of alarm 3 has its old rule replaced, not extended, and the new record of
    // the same alarm gets the rule as well. Alarm 1 keeps its old rule because the range starts
    // after cursor 1.
    EXPECT_EQ(out[0].extension->incidentRules, (std::vector<da::AlarmIncidentRuleRef>{rule31}));
    EXPECT_EQ(out[1].extension->incidentRules,
              (std::vector<da::AlarmIncidentRuleRef>{{repeatedDigitUuid(9), {}}}));
    // A record without an extension does not gain one, although its alarm 2 has rules in this
    // batch.
    EXPECT_FALSE(out[2].extension);
}

// The pool makes the batch statement fail while it is being read, so the data access has to run it
// again. Rows collected before the failure must be dropped, or they would appear twice next to
// those of the second run.
TEST_F(DataAccessAlarmReportingOnMariaDb, RetriedBatchesAppendEachRecordOnce) {
    for (int id = 1; id <= 3; ++id) {
        insertAlarm(id, id, 2);
    }
    for (const ESqlStatement batch : {ESqlStatement::GET_ALARM_REPORTING_BATCH,
                                      ESqlStatement::GET_EXTENDED_ALARM_REPORTING_BATCH}) {
        server_test::RowFaultPool faults(pool_.get(), batch);
        // A data access of its own, since access_ is not connected through the failing pool. It is
        // declared after the pool it points to and is therefore destroyed first.
        DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
        std::vector<da::AlarmReportingInfo> out(1);
        int lastId = 0;
        ASSERT_TRUE(batch == ESqlStatement::GET_ALARM_REPORTING_BATCH
                        ? access.getAlarmsBatchForReporting(10, 0, &out, &lastId)
                        : access.getExtendedAlarmsBatchForReporting(10, 0, &out, &lastId));
        // Proves that the planned failures took place; without it the test would also pass if no
        // retry had happened.
        EXPECT_EQ(*faults.failuresLeft, 0);
        EXPECT_EQ(lastId, 3);
        // The one held record plus three alarms. The held one has to survive the retry, so
        // clearing the whole vector before the second run would be wrong.
        ASSERT_EQ(out.size(), 4U);
        EXPECT_EQ(out[1].alarmId, 1);
        EXPECT_EQ(out[3].alarmId, 3);
    }
}

// Runs without a database: the recording connection returns no rows and keeps each prepared
// statement with its bound values, which shows a query whose result leaves no trace in the output.
TEST(AlarmReportingStatements, EmptyExtendedBatchStillAsksForTheIncidentRules) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections, nullptr, &statements, nullptr, 10);
    access.setLanguage(Language::PL_PL);
    std::vector<da::AlarmReportingInfo> out;
    int lastId = -1;
    ASSERT_TRUE(access.getExtendedAlarmsBatchForReporting(50, 70, &out, &lastId));
    EXPECT_EQ(lastId, 0);
    EXPECT_TRUE(out.empty());
    using Binding = test_support::RecordingConnection::Binding;
    ASSERT_EQ(connections.log->prepared.size(), 2U);
    EXPECT_EQ(connections.log->prepared[0]->statement.id,
              ESqlStatement::GET_EXTENDED_ALARM_REPORTING_BATCH);
    // The language is bound twice, then the cursor 70, then the limit 50. The method takes the
    // limit first, so the two change places on the way to the statement.
    EXPECT_EQ(connections.log->prepared[0]->runs.at(0),
              (test_support::RecordingConnection::Bindings{{0, Binding{"setInt", "1"}},
                                                           {1, Binding{"setInt", "1"}},
                                                           {2, Binding{"setInt", "70"}},
                                                           {3, Binding{"setInt", "50"}}}));
    EXPECT_EQ(connections.log->prepared[1]->statement.id,
              ESqlStatement::GET_INCIDENT_RULES_FOR_DETECTIONS);
    // The range runs from the cursor to the batch's last id, here 70 to 0. It is empty, so the
    // query can match no alarm.
    EXPECT_EQ(connections.log->prepared[1]->runs.at(0),
              (test_support::RecordingConnection::Bindings{{0, Binding{"setInt", "70"}},
                                                           {1, Binding{"setInt", "0"}}}));
}

// Each alarm is placed so that one count changes with the group or the start time. Of the
// computers in group 10, computer 11 has two resolved alarms and one unresolved, computer 12 one
// unresolved alarm from the last second of 2023.
TEST_F(DataAccessAlarmReportingOnMariaDb, ResolvedUnresolvedCountsTheGroupsComputers) {
    // Group 10 holds computers 11 and 12; computer 13 sits in group 20.
    run("INSERT INTO computer_groups (groupId, parentId, isGroup) VALUES (10, NULL, 1), "
        "(20, NULL, 1), (11, 10, 0), (12, 10, 0), (13, 20, 0)");
    run("INSERT INTO alarms (alarmId, eventId, groupId, resolved, alarmTime) VALUES "
        "(1, 0, 11, 1, '2024-02-01 00:00:00'), (2, 0, 11, 1, '2024-02-01 00:00:00'), "
        "(3, 0, 11, 0, '2024-02-01 00:00:00'), (4, 0, 12, 0, '2023-12-31 23:59:59'), "
        "(5, 0, 13, 0, '2024-02-01 00:00:00')");
    const auto counts = [&](const std::vector<int>& ids, const std::string& since) {
        std::vector<std::shared_ptr<INode>> groups;
        for (const int id : ids) {
            groups.push_back(reportingGroupNode(id));
        }
        // The {9, 9, 9} in front shows that one result is appended per call and that existing
        // entries are left alone.
        std::vector<da::ResolvedUnresolvedAlarms> out{{9, 9, 9}};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a lambda that returns one.
        EXPECT_TRUE(access_->getResolvedUnresolvedAlarms(&out, since, groups));
        return out;
    };
    using Counts = std::vector<da::ResolvedUnresolvedAlarms>;
    EXPECT_EQ(counts({10}, ""), (Counts{{9, 9, 9}, {2, 2, 2}}));
    // The start time leaves out alarm 4, one second too old, so the unresolved count falls from 2
    // to 1 while both resolved alarms stay.
    EXPECT_EQ(counts({10}, "2024-01-01 00:00:00"), (Counts{{9, 9, 9}, {2, 1, 1}}));
    // A computer named itself, and one both itself and through its group, count once.
    EXPECT_EQ(counts({13}, ""), (Counts{{9, 9, 9}, {0, 1, 1}}));
    // Computer 11 is reached directly and through group 10. Counted twice it would give 4 resolved
    // alarms; the result is 2, with alarms 3, 4 and 5 unresolved.
    EXPECT_EQ(counts({10, 11, 20}, ""), (Counts{{9, 9, 9}, {2, 3, 3}}));
    // Without groups the call succeeds and appends nothing, not even a row of zeros.
    EXPECT_EQ(counts({}, ""), (Counts{{9, 9, 9}}));

    // A start that is no date-time is an error, not a count of nothing.
    std::vector<da::ResolvedUnresolvedAlarms> out;
    EXPECT_THROW(access_->getResolvedUnresolvedAlarms(&out, "yesterday", {reportingGroupNode(10)}),
                 dbc::SQLException);
    EXPECT_TRUE(out.empty());
}

// Checks the order of the statements and the "#" names of temporary tables with a recording
// connection and a small statement file written for this test.
TEST(ResolvedUnresolvedAlarmsOnSqlServer, CountsComeFromTheDialectsTemporaryTable) {
    test_support::TempDir scratch;
    // The raw string needs its own delimiter: the JSON contains a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    test_support::writeFile(scratch.path() / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MicrosoftSQL": "#{}"}},
  "statements": {
    "CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS": {"MicrosoftSQL": "CREATE TABLE {} ({})"},
    "TRUNCATE_TABLE": {"MicrosoftSQL": "TRUNCATE TABLE {}"},
    "INSERT_VALUES": {"MicrosoftSQL": "INSERT INTO {} VALUES {}"},
    "RESOLVED_UNRESOLVED_ALARMS_COLUMNS": {"MicrosoftSQL": "resolvedAlarms INT"},
    "PROC_RESOLVED_UNRESOLVED_ALARMS": {"MicrosoftSQL": "EXEC resolved_unresolved_alarms ?"},
    "GET_RESOLVED_UNRESOLVED_ALARMS": {"MicrosoftSQL": "SELECT counts FROM {0}"}
  }
})json");
    const SqlStatementsHandler statements(EDbmsType::MsSql, scratch.path().string());
    test_support::RecordingConnections connections;
    // The answer is found by the full statement text, after the table name has been filled in. A
    // name without the "#" would find no row.
    connections.log->answers["SELECT counts FROM #res_unres_alarms"] = {{"4", "5", "6"}};
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections, nullptr, &statements, nullptr, 10);

    std::vector<da::ResolvedUnresolvedAlarms> out;
    ASSERT_TRUE(
        access.getResolvedUnresolvedAlarms(&out, "2024-01-01 00:00:00", {reportingGroupNode(3)}));
    EXPECT_EQ(out, (std::vector<da::ResolvedUnresolvedAlarms>{{4, 5, 6}}));
    // Both tables are emptied only after the counts have been selected. The procedure call is
    // missing from this list because it is prepared, to bind the start time, and is checked
    // separately below.
    EXPECT_EQ(connections.log->texts(),
              (std::vector<std::string>{"CREATE TABLE #subgroups (groupId INT PRIMARY KEY)",
                                        "INSERT INTO #subgroups VALUES (3)",
                                        "CREATE TABLE #res_unres_alarms (resolvedAlarms INT)",
                                        "SELECT counts FROM #res_unres_alarms",
                                        "TRUNCATE TABLE #res_unres_alarms",
                                        "TRUNCATE TABLE #subgroups"}));
    ASSERT_EQ(connections.log->prepared.size(), 1U);
    EXPECT_EQ(
        connections.log->prepared[0]->runs.at(0),
        (test_support::RecordingConnection::Bindings{{0, {"setString", "2024-01-01 00:00:00"}}}));

    // No groups run nothing.
    connections.log->statements.clear();
    ASSERT_TRUE(access.getResolvedUnresolvedAlarms(&out, "", {}));
    EXPECT_TRUE(connections.log->statements.empty());
    EXPECT_EQ(out.size(), 1U);
}

}  // namespace
