// The checks of a rule alarm, the isolation by rule and the hit counts of rules and exclusions
// on a real MariaDB with the project's schema: the rule's row and GUID, the earlier alarm of a
// rule on a stored process, the client's isolation status and the stored hit counts.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/MariaDbSuite.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kAlarmChecksDatabase = test_support::MariaDbServer::kSchemaDatabase;
// Microseconds since the epoch; the text below is the same second in UTC. The two must change
// together, as one goes into the process row and the other into the process object.
constexpr std::int64_t kAlarmProcessStart = 1700000000000000;
constexpr const char* kAlarmProcessStartText = "2023-11-14 22:13:20";
// The hex form of what ruleGuid() builds.
constexpr const char* kRuleGuidHex = "00112233445566778899AABBCCDDEEFF";

// The using-declarations make these members public, so a test can look at what the worker has
// queued or counted after each event without first writing it to the database.
class AlarmCheckingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::actionsByDetection;
    using SqlWriterWorker::alarmsPerProcess;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::exclusionHits;
    using SqlWriterWorker::ruleAlarmRecords;
    using SqlWriterWorker::SqlWriterWorker;
};

boost::uuids::uuid ruleGuid() {
    boost::uuids::uuid guid{};
    for (std::size_t i = 0; i < guid.size(); ++i) {
        // Byte i is i times 0x11, from 0x00 up to 15 * 0x11 = 0xFF, matching kRuleGuidHex.
        guid.data[i] = static_cast<std::uint8_t>(i * 0x11);
    }
    return guid;
}

// The schema is set up once for the suite, and each test starts from emptied tables with a new
// pool and worker.
class AlarmChecksOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmChecksDatabase, ""); }
    void SetUp() override {
        MariaDbSuite::SetUp();
        // With no server there is nothing to prepare, and pool_ and worker_ stay null.
        if (!server_) {
            return;
        }
        // The tests share one database, and several insert the same ids, such as process 500, so
        // leftover rows would collide.
        rows(test_support::deleteRowsScript(
            {"processes", "modules", "rules", "alarms", "exclusions", "clients"}));
        // Client 42 owns the processes; 43 is a bystander that must stay unchanged when 42 is
        // isolated.
        rows("INSERT INTO clients (groupId) VALUES (42), (43);");
        // The hash must be that of seed 1, which storedProcess also gives to the image of its
        // process object.
        rows(fmt::format("INSERT INTO modules (moduleId, sha1) VALUES (11, 0x{});",
                         writer_worker_test::sha1HexOf(1)));
        // Rule 7 has a family and a GUID, while rule 8 has a NULL GUID for the case where the
        // event's GUID has nothing to match.
        rows(
            fmt::format("INSERT INTO rules (ruleId, familyId, ruleGuid) VALUES (7, 70, 0x{}), "
                        "(8, 80, NULL);",
                        kRuleGuidHex));
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kAlarmChecksDatabase);
        // Built before the worker, which receives its raw pointer. Rule hit counts pass through
        // this writer and are read from the table only after completeAll().
        delayedWriters_ = SqlDelayedWritersFactory(&env_.reporting, &statements_,
                                                   env_.configuration.get(), pool_.get(), nullptr)
                              .withRulesHitCountWriter()
                              .build();
        worker_ = std::make_unique<AlarmCheckingWorker>(
            &env_.reporting, pool_.get(), nullptr, env_.computer, nullptr, env_.configuration.get(),
            SqlSyncWriter::kDefaultMode, &statements_, nullptr, nullptr, nullptr, nullptr,
            env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr, nullptr,
            delayedWriters_.get(), boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }
    std::vector<std::vector<std::string>> rows(const std::string& query) const {
        return server_->run(query, kAlarmChecksDatabase);
    }
    // A process of client 42 whose image is module 11, stored as row `id`.
    std::shared_ptr<ProcessInfo> storedProcess(std::int64_t id, std::uint32_t pid) {
        // `id` goes into the row alone and is not given to the returned object. What the two have
        // in common is the pid, the start time and the image hash, so these must agree.
        rows(
            fmt::format("INSERT INTO processes (processId, clientId, parentId, moduleId, pid, "
                        "startTime, depth, flags) VALUES ({}, 42, NULL, 11, {}, '{}', 0, 0);",
                        id, pid, kAlarmProcessStartText));
        return test_support::makeProcess(pid, L"/bin/tool", kAlarmProcessStart,
                                         UniqueModuleIdentifier(test_support::sha1Of(1), {}));
    }
    // Starts from a sample rule and replaces its id and description. An all-zero `guid` plays the
    // event that carries no GUID, and each call generates a fresh alarm uuid.
    std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarm(const std::shared_ptr<ProcessInfo>& process,
                                                       std::int32_t ruleId,
                                                       const boost::uuids::uuid& guid) {
        TriggeredRule rule = event_samples::makeTriggeredRule(process);
        rule.ruleId = ruleId;
        rule.description = makeRuleDescription(L"rule", 2, L"", L"", guid);
        return std::make_unique<RuleActivatedAlarmEvent>(
            process, event_samples::kTime, std::move(rule),
            TriggeredAlarmContext(utils::generateUuid()));
    }
    // A file event of `process`, filtered out when processes without events are.
    void fileEventOf(const std::shared_ptr<ProcessInfo>& process) {
        FileIoCreateEvent event(process, event_samples::kTime, 64);
        event.path = Path(64, L"/tmp/a.txt");
        worker_->consumeEvent(&event);
    }

    // Declared first and so destroyed last: the pool, the delayed writers and the worker hold
    // pointers into it. The worker comes last in the list for the same reason, as it points to all
    // the others.
    writer_worker_test::WorkerEnvironment env_{"filterOutDatabaseEvents=1\n"};
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::shared_ptr<SqlDelayedWriters> delayedWriters_;
    std::unique_ptr<AlarmCheckingWorker> worker_;
};

TEST_F(AlarmChecksOnMariaDb, TheRuleMustExistWithTheGuidTheAgentSaw) {
    struct Case {
        const char* name;
        std::int32_t ruleId;
        boost::uuids::uuid guid;
        const char* error;
    };
    // A GUID is compared only if the event has one, so rule 7 passes with a zero GUID. Rule 8
    // fails with a real GUID because its row holds NULL, and rule 9 has no row at all.
    const Case cases[] = {
        {"same GUID", 7, ruleGuid(), nullptr},
        {"no GUID in the event", 7, boost::uuids::uuid{}, nullptr},
        {"no GUID in the row", 8, ruleGuid(),
         "Alarm was triggered by rule (id 8) with invalid guid"},
        {"other GUID", 7, boost::uuids::uuid{{1}},
         "Alarm was triggered by rule (id 7) with invalid guid"},
        {"unknown rule", 9, boost::uuids::uuid{}, "Alarm was triggered by nonexistent rule (id 9)"},
    };
    const auto process = storedProcess(500, 100);
    // The worker is shared by the cases and its records pile up, so this tracks how many alarms
    // should have been accepted so far.
    std::size_t queued = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Errors pile up as well; comparing with the count before the event ties a new message to
        // its case.
        const std::size_t errorsBefore = env_.reporting.messagesAt(ReportingLevelError).size();
        auto alarm = ruleAlarm(process, entry.ruleId, entry.guid);
        // True for rejected alarms too, so a refusal can be seen only in the error message and in
        // the record that was not queued.
        EXPECT_TRUE(worker_->consumeEvent(alarm.get()));
        const auto errors = env_.reporting.messagesAt(ReportingLevelError);
        if (entry.error == nullptr) {
            ASSERT_EQ(worker_->ruleAlarmRecords.size(), ++queued);
            // 70 is the familyId in the row of rule 7.
            EXPECT_EQ(worker_->ruleAlarmRecords.back().ruleFamily, 70);
            EXPECT_EQ(errors.size(), errorsBefore);
        } else {
            EXPECT_EQ(worker_->ruleAlarmRecords.size(), queued);
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_EQ(errors.back(), entry.error);
        }
    }
}

// Process 500 already has alarm 5 of rule 7 in the database and process 600 has none. The same
// alarm is raised on both, and only the process without an earlier alarm gets its file event back
// from filtering.
TEST_F(AlarmChecksOnMariaDb, AnEarlierStoredAlarmOfTheRuleKeepsTheRecordFilteredOut) {
    const auto alarmed = storedProcess(500, 100);
    const auto fresh = storedProcess(600, 200);
    rows(
        "INSERT INTO alarms (alarmId, process, groupId, alarmType, ruleId, extraKey, resolved) "
        "VALUES (5, 500, 42, 1, 7, 0, 0);");
    // The file events must come before the alarms, so that there are filtered records for an alarm
    // to bring back: index 0 for process 500 and index 1 for process 600.
    fileEventOf(alarmed);
    fileEventOf(fresh);
    ASSERT_EQ(worker_->eventRecords.size(), 2u);
    ASSERT_TRUE(worker_->eventRecords[0].filteredOut);
    ASSERT_TRUE(worker_->eventRecords[1].filteredOut);

    auto first = ruleAlarm(alarmed, 7, ruleGuid());
    worker_->consumeEvent(first.get());
    EXPECT_TRUE(worker_->eventRecords[0].filteredOut);
    EXPECT_FALSE(worker_->eventRecords[0].keptForAlarm);
    auto other = ruleAlarm(fresh, 7, ruleGuid());
    worker_->consumeEvent(other.get());
    EXPECT_FALSE(worker_->eventRecords[1].filteredOut);
    EXPECT_TRUE(worker_->eventRecords[1].keptForAlarm);
    // The positions are indexes into eventRecords, and the first alarm points to its process's
    // record even though that record stays filtered out.
    EXPECT_EQ(worker_->ruleAlarmRecords[0].triggerPosition, 0);
    EXPECT_EQ(worker_->ruleAlarmRecords[1].triggerPosition, 1);
    ASSERT_EQ(worker_->alarmsPerProcess.size(), 2u);
    // The ids are collected and counted, so the test depends neither on the order of the map nor
    // on its keys. Alarm 5 was found in the database, and -1 marks the process without a stored
    // alarm.
    std::vector<std::int32_t> found;
    for (const auto& [key, known] : worker_->alarmsPerProcess) {
        found.push_back(known.alarmId);
    }
    EXPECT_EQ(std::count(found.begin(), found.end(), 5), 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), -1), 1);
}

TEST_F(AlarmChecksOnMariaDb, IsolationMarksOnlyThisClient) {
    const auto process = storedProcess(500, 100);
    IsolationByRuleEvent isolation(process, event_samples::kTime,
                                   event_samples::makeTriggeredRule(process));
    // Dereferenced without a check, so the event must come from its constructor with an alarm uuid
    // set.
    const boost::uuids::uuid alarmUuid = *isolation.alarmUuid;
    EXPECT_TRUE(worker_->consumeEvent(&isolation));
    // The same event again must change nothing: the status stays 1, there is still one entry, and
    // its value stays 0x100 instead of adding up to 0x200.
    EXPECT_TRUE(worker_->consumeEvent(&isolation));
    EXPECT_EQ(rows("SELECT groupId, isolationStatus FROM clients ORDER BY groupId;"),
              (std::vector<std::vector<std::string>>{{"42", "1"}, {"43", "0"}}));
    ASSERT_EQ(worker_->actionsByDetection.size(), 1u);
    EXPECT_EQ(worker_->actionsByDetection.at(alarmUuid), 0x100u);

    IsolationByRuleEvent withoutAlarm(process, event_samples::kTime,
                                      event_samples::makeTriggeredRule(process));
    // Without an alarm uuid there is no key to record the action under. The event is still
    // consumed, and the map keeps its single entry.
    withoutAlarm.alarmUuid.reset();
    EXPECT_TRUE(worker_->consumeEvent(&withoutAlarm));
    EXPECT_EQ(worker_->actionsByDetection.size(), 1u);
}

// Follows hits down three paths: a rule, an enabled exclusion and a disabled exclusion, each with
// its own column in the tables.
TEST_F(AlarmChecksOnMariaDb, HitCountsOfRulesAndExclusions) {
    rows(
        "INSERT INTO exclusions (exclusionId, enabled, disabledHitCount) VALUES (3, 1, 0), "
        "(4, 0, 20);");
    rows("UPDATE rules SET hitCount = 1 WHERE ruleId = 7;");
    const auto process = storedProcess(500, 100);
    // Consumed first so that an alarm record exists at position 0, the position that both hits of
    // exclusion 4 refer to.
    auto alarm = ruleAlarm(process, 7, ruleGuid());
    worker_->consumeEvent(alarm.get());
    // The second argument marks an exclusion. With the third one false, the hits go to
    // disabledHitCount instead of hitCount, and exclusion 4 is sent twice to show that hits add up
    // within a batch.
    for (const RuleHitCountKey& key :
         {RuleHitCountKey(7, false, true), RuleHitCountKey(3, true, true),
          RuleHitCountKey(4, true, false), RuleHitCountKey(4, true, false)}) {
        RuleHitCount hits(event_samples::kTime, key, 5);
        EXPECT_TRUE(worker_->consumeEvent(&hits));
    }
    EXPECT_FALSE(worker_->exclusionHits.contains(3));
    ASSERT_TRUE(worker_->exclusionHits.contains(4));
    // 20 is the count the row already held, and batchHits is 5 + 5 from this batch. Keeping them
    // apart lets the worker know the total of 30 before anything is written.
    EXPECT_EQ(worker_->exclusionHits.at(4).hitCount, 20);
    EXPECT_EQ(worker_->exclusionHits.at(4).batchHits, 10);
    EXPECT_EQ(worker_->exclusionHits.at(4).alarmPositions, (std::vector<std::size_t>{0, 0}));
    // Has to run before the tables are read, as the counts are written late.
    delayedWriters_->completeAll();
    // The stored 1 plus 5 new hits; the alarm itself does not add to the count.
    EXPECT_EQ(rows("SELECT hitCount FROM rules WHERE ruleId = 7;"),
              (std::vector<std::vector<std::string>>{{"6"}}));
    // Exclusion 3 gains 5 in hitCount alone, and exclusion 4 goes from 20 to 30 in
    // disabledHitCount while its hitCount stays 0.
    EXPECT_EQ(rows("SELECT exclusionId, hitCount, disabledHitCount FROM exclusions ORDER BY "
                   "exclusionId;"),
              (std::vector<std::vector<std::string>>{{"3", "5", "0"}, {"4", "0", "30"}}));
}

}  // namespace
