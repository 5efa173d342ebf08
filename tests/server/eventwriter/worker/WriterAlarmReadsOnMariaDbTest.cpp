// From the event writer to the console's reads on a real MariaDB with the project's schema: a
// batch with a process tree, a rule alarm, a script and risk-score increases
// (tests/data/pbEvents/rule-alarm.txtpb, parsed by protobuf's own text parser) goes through
// the whole writer (server/tools/ComputerEventWriter.h) after the rule it names was stored as
// a server stores the rules it serves; every read of the alarm, of its exclusion template and
// of the script then returns what the batch carried, and the console's later changes
// (priority, resolve task, another risk-score increase) show in the reads.

#include <google/protobuf/text_format.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "pbEvents/pbEvents.pb.h"
#include "rules/engine/OperationType.h"
#include "server/IDataAccess.h"
#include "server/access/AuditContext.h"
#include "server/eventwriter/worker/ComputerWriterTestSupport.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/records/AlarmReadRecords.h"
#include "server/records/AlarmRecords.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/records/ConnectDetectionRecords.h"
#include "server/records/MachineRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/tools/AlarmReadBack.h"
#include "server/tools/ComputerEventWriter.h"
#include "server/tools/ReplayDatabase.h"
#include "support/FileTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

// The server start, the writer and the direct queries have to name the same database, so they
// share this constant.
constexpr const char* kAlarmRoundTripDatabase = test_support::MariaDbServer::kSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

// What the batch carries, as the fixture's strings and paths give it.
constexpr const char* kRuleName = "Tool opened notes";
constexpr const char* kCommandLine = "tool --all";
constexpr const char* kUser = "ann:staff";

// Builds the expected path with the Path class itself, so the text of the known folder is not
// spelled out in the tests. An empty remainder gives the folder alone, as for the parent process.
std::string fixturePath(std::uint32_t knownFolder, const char* remainder) {
    return utils::wideToUtf8(Path(knownFolder, utils::utf8ToWide(remainder)).toString(true));
}

// Each test starts from a database that already holds the flushed batch, and keeps the row ids it
// needs in alarmId_ and toolProcess_. The tests then compare the reads of access_ with the
// fixture's values.
class WriterAlarmReadsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmRoundTripDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // The base class can leave server_ empty; the rest of SetUp dereferences it, so it stops
        // here.
        if (!server_) {
            return;
        }
        // server_ is replaced before the writer opens on it, so that rows() and the writer look at
        // the same server.
        server_ = test_support::MariaDbServer::withSchema(kAlarmRoundTripDatabase);
        writer_ = writer_worker_test::openComputerWriter(*server_, kAlarmRoundTripDatabase,
                                                         folder_.path(), &reporting_);
        access_ = writer_->dataAccess();
        // The answer 1 is the number of rules stored. This has to come before the batch is loaded,
        // because the alarm in the batch names the rule. A fatal failure in SetUp keeps the test
        // body from running.
        ASSERT_EQ(server_tools::storeServedRules(
                      *access_, test_support::dataPath("pbEvents/rule-alarm-rules.json")),
                  1);

        pbEvents::EventLog log;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
            test_support::readFile(test_support::dataPath("pbEvents/rule-alarm.txtpb")), &log));
        // The fixture is text, while the parser loads a stream of serialized bytes, so the message
        // is serialized again before it is handed over.
        std::istringstream bytes(log.SerializeAsString());
        PBEParser parser(&reporting_, &writer_->writer(), 16);
        ASSERT_TRUE(parser.load(bytes));
        // The checks query the database, so what the parser passed to the writer must be flushed
        // first.
        writer_->flush();
        // Exactly one alarm is required before its id is taken from the first row. On failure the
        // messages the writer reported are printed, since they can tell why nothing was stored.
        ASSERT_EQ(rows("SELECT COUNT(*) FROM alarms;"), (Rows{{"1"}}))
            << testing::PrintToString(reporting_.messages());
        alarmId_ = std::stoi(rows("SELECT alarmId FROM alarms;")[0][0]);
        // Finds the row id of the process by its system process id, 600. The two numbers are
        // different things: reads return the row id as processId and 600 as systemProcessId.
        toolProcess_ = std::stoll(rows("SELECT processId FROM processes WHERE pid = 600;")[0][0]);
    }

    // The data access came from the writer and is let go before it. The id counters are not part
    // of the writer object, so they are cleared separately to keep one test's ids out of the next.
    void TearDown() override {
        access_.reset();
        writer_.reset();
        sql_writer_ids::clearIdCounters();
    }

    // Asks the server directly instead of going through the data access under test. Values come
    // back as text, so a count of one is {{"1"}}.
    Rows rows(const std::string& query) const {
        return server_->run(query, kAlarmRoundTripDatabase);
    }

    // Uses EXPECT because ASSERT needs a function that returns nothing. A failed read therefore
    // marks the test as failed but still hands back a default alarm.
    da::Alarm alarm() {
        da::Alarm read;
        EXPECT_TRUE(access_->getAlarm(&read, alarmId_));
        return read;
    }

    // reporting_ and folder_ are used by the writer and stand before it, so they are destroyed
    // after it.
    RecordingReporting reporting_;
    test_support::TempDir folder_;
    std::unique_ptr<server_tools::ComputerEventWriter> writer_;
    std::shared_ptr<da::IDataAccess> access_;
    int alarmId_ = 0;
    long long toolProcess_ = 0;
};

TEST_F(WriterAlarmReadsOnMariaDb, TheFullAlarmReadReturnsWhatTheBatchCarried) {
    const da::Alarm read = alarm();
    EXPECT_EQ(read.ruleId, 1);
    EXPECT_EQ(read.ruleName, kRuleName);
    EXPECT_EQ(read.processId, toolProcess_);
    EXPECT_EQ(read.systemProcessId, 600);
    EXPECT_EQ(read.processName, "tool");
    EXPECT_EQ(read.processPath, fixturePath(100, "Users/ann/tool"));
    EXPECT_EQ(read.processCommandLine, kCommandLine);
    EXPECT_EQ(read.parentProcessPath, fixturePath(64, ""));
    EXPECT_EQ(read.computerId, writer_->computerId());
    EXPECT_EQ(read.priority, 0);
    EXPECT_EQ(read.resolveTaskId, 0);
    // The batch's increases are kept apart by whom they raise: 25 for the process itself and 10
    // for its parent.
    EXPECT_EQ(read.riskScoreIncreaseForProcess, 25U);
    EXPECT_EQ(read.riskScoreIncreaseForParentProcess, 10U);
}

TEST_F(WriterAlarmReadsOnMariaDb, TheReportingAndConnectReadsCarryItsProcess) {
    std::vector<da::AlarmReportingInfo> batch;
    int last = 0;
    ASSERT_TRUE(access_->getExtendedAlarmsBatchForReporting(10, 0, &batch, &last));
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch[0].alarmId, alarmId_);
    EXPECT_EQ(batch[0].module.column8, "tool");
    // The known folder's token, then the remainder as the writer stores path tokens (its
    // directories lower-cased).
    EXPECT_EQ(batch[0].module.column13, fixturePath(100, "users/ann/tool"));
    // Both pointers are checked in one go, since the next lines go through them.
    ASSERT_TRUE(batch[0].extension && batch[0].extension->kindOneDetail);
    EXPECT_EQ(batch[0].extension->kindOneDetail->column24, 25);
    EXPECT_EQ(batch[0].extension->kindOneDetail->column25, 10);

    norv_connect::Detection detection;
    // The uuid is not kept by the fixture, so the alarm is read once more to learn it.
    ASSERT_TRUE(access_->getDetectionForNorvConnect(alarm().uuid, &detection));
    EXPECT_EQ(detection.column0, alarmId_);
    EXPECT_EQ(detection.column15, kUser);
    // Only the end of the path is compared, which leaves the text of the known folder open but
    // pins the lower-cased directories.
    EXPECT_TRUE(detection.path.ends_with("users/ann/tool")) << detection.path;

    std::vector<norv_connect::v2::Detection> second;
    ASSERT_TRUE(access_->getDetectionV2BatchForNORVConnect({writer_->computerId()}, {alarm().uuid},
                                                           &second));
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].column15, kUser);
    EXPECT_TRUE(second[0].path.ends_with("users/ann/tool")) << second[0].path;
}

TEST_F(WriterAlarmReadsOnMariaDb, ExclusionReadsTakeTheProcessItsUserAndItsScript) {
    da::ExclusionTemplateForWizard exclusion;
    ASSERT_TRUE(access_->getAlarmsExclusion(&exclusion, {alarmId_}));
    const auto& process = exclusion.definition.simpleDefinition.conditions[0];
    EXPECT_EQ(process.fileNames, (std::vector<std::string>{"tool"}));
    EXPECT_EQ(process.cmdLines, (std::vector<std::string>{kCommandLine}));
    EXPECT_EQ(process.users, (std::vector<std::string>{kUser}));
    EXPECT_EQ(exclusion.definition.name, kRuleName);

    std::vector<da::AlarmExclusionProperties> properties;
    // The duration of 100,000,000 seconds is about 1,157 days. The group list is empty, and the
    // alarm is still expected, so an empty list does not shut it out.
    ASSERT_TRUE(access_->getAlarmExclusionPropertiesForGivenDurationAndGroups(
        rules::WriteFile, 1, std::chrono::seconds(100'000'000), 100, {}, &properties));
    ASSERT_EQ(properties.size(), 1U);
    EXPECT_EQ(properties[0].common.text1, "tool");
    EXPECT_EQ(properties[0].common.text4, kCommandLine);
    EXPECT_EQ(properties[0].common.text5, kUser);

    // The script is kept under the process that ran it.
    ASSERT_EQ(rows("SELECT processId FROM process_scripts;"),
              (Rows{{std::to_string(toolProcess_)}}));
    da::ExclusionTemplateForWizard scripts;
    // Scripts are looked up by the row id of the process, not by an alarm id.
    ASSERT_TRUE(access_->getScriptsExclusion(&scripts, {toolProcess_}));
    const auto& script = scripts.definition.simpleDefinition.conditions[0];
    EXPECT_EQ(script.users, (std::vector<std::string>{kUser}));
    EXPECT_EQ(script.cmdLines, (std::vector<std::string>{kCommandLine}));
    ASSERT_EQ(scripts.targets.size(), 1U);
    EXPECT_EQ(scripts.targets[0].id, writer_->computerId());
}

TEST_F(WriterAlarmReadsOnMariaDb, TheConsolesChangesShowInTheReads) {
    audit_log::NullAuditContext audit;
    ASSERT_TRUE(access_->updateAlarmWithPriority({alarmId_}, 3, &audit));
    // The task id comes first and the alarms second, the other way round from the priority call
    // above.
    ASSERT_TRUE(access_->setResolveTaskIdForAlarms(7, {alarmId_}));
    // Another increase, as the writer stores it.
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    {
        // The inner block ends the statement and then the connection before the reads below start.
        const auto connection = writer_->connections().getConnection(10);
        const auto insert =
            connection->prepareStatement(statements.getStatement(ESqlStatement::INSERT_RISK_SCORE));
        // Parameters count from 0: the alarm, the process row and the increase come first. The 5
        // adds to the 25 of the batch, which gives the 30 read below, while the parent's 10 stays.
        insert->setInt(0, alarmId_);
        insert->setInt64(1, toolProcess_);
        insert->setInt(2, 5);
        insert->setInt(3, 0x4000000);
        insert->executeUpdate();
    }
    const da::Alarm read = alarm();
    EXPECT_EQ(read.priority, 3);
    EXPECT_EQ(read.resolveTaskId, 7);
    EXPECT_EQ(read.riskScoreIncreaseForProcess, 30U);
    EXPECT_EQ(read.riskScoreIncreaseForParentProcess, 10U);

    norv_connect::Detection detection;
    ASSERT_TRUE(access_->getDetectionForNorvConnect(read.uuid, &detection));
    // column14 carries the priority the console set.
    EXPECT_EQ(detection.column14, 3);

    // The replay's read-back line says the same.
    const auto back = server_tools::readAlarmsBack(*access_);
    ASSERT_EQ(back.size(), 1U);
    // Severity and process path are taken from the full alarm read, so for these two the line only
    // has to agree with that read; the other parts are fixed by the test.
    EXPECT_EQ(server_tools::alarmLine(back[0]),
              "alarm " + std::to_string(alarmId_) + ": rule 1 (" + kRuleName + "), severity " +
                  std::to_string(read.severity) + ", process " + read.processPath +
                  ", command line \"" + kCommandLine + "\", user " + kUser + ", priority 3");
}

}  // namespace
