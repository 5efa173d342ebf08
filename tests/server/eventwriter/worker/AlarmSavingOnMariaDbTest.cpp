// The worker's alarm step on a real MariaDB with the project's schema and the real alarms
// writer: a failure half-way through is retried without leaving anything twice, a new alarm is
// stored and reported once whether its attempt failed or its COMMIT went unanswered, the triggering
// event of an alarm without a record in the batch is found in the events partition of its time,
// and the alarms that rules resolved are resolved or only audited.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "server/MySQLException.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/IAlarmReporter.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

using event_samples::kTime;
using writer_state_test::moduleWithId;
using writer_state_test::TestProcess;

// Used for the schema start, the pool and rows() alike, so the worker writes to the database that
// the checks read.
constexpr const char* kAlarmSavingDatabase = test_support::MariaDbServer::kSchemaDatabase;

using Rows = std::vector<std::vector<std::string>>;

// The real pool's connections, whose runs of one statement's updates throw a lock wait
// time-out once, at the chosen run counted over all connections: an attempt cut off after it
// had written part of its rows.
class UpdateFaultPool final : public dbc::IConnectionManager {
public:
    // `real` is borrowed and must outlive this pool. `failingRun` counts from 1, because the
    // counter is raised before it is compared.
    UpdateFaultPool(dbc::IConnectionManager* real, ESqlStatement failing, int failingRun)
        : real_(real), failing_(failing), failingRun_(failingRun) {}

    // Each call wraps the real connection in a new object that shares its ownership but keeps a
    // plain pointer to this pool. The pool must therefore outlive the connections it hands out.
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        return std::make_shared<Connection>(real_->getConnection(attempts), this);
    }
    const std::string& getHost() const override { return real_->getHost(); }

    // Counts the run that throws as well and is not reset between attempts or connections, so a
    // test can tell from the total how much work a retry repeated.
    int runs = 0;

private:
    class Statement final : public test_support::ForwardingPreparedStatement {
    public:
        Statement(std::unique_ptr<dbc::PreparedStatement> real, UpdateFaultPool* pool)
            : ForwardingPreparedStatement(std::move(real)), pool_(pool) {}
        // Throws before the real statement is reached: the row of the failing run is not written,
        // while rows of earlier runs already stand in the open transaction and have to be rolled
        // back.
        long long executeUpdate() override {
            // Equality makes the fault strike once. With a failing run of 2 the retry starts at
            // run 3 and passes; a comparison with >= would fail each later attempt too.
            if (++pool_->runs == pool_->failingRun_) {
                // 1205 is the server's code for a lock wait time-out, an error after which a
                // transaction can be tried again. The tests depend on the worker answering it with
                // a retry.
                throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205, "");
            }
            return real().executeUpdate();
        }

    private:
        UpdateFaultPool* pool_;
    };
    class Connection final : public test_support::ForwardingConnection {
    public:
        Connection(std::shared_ptr<dbc::Connection> real, UpdateFaultPool* pool)
            : ForwardingConnection(std::move(real)), pool_(pool) {}
        // Wraps the chosen statement and hands the others through untouched, so their runs neither
        // count nor fail. The match is on the statement id, not on the SQL text.
        std::unique_ptr<dbc::PreparedStatement> prepareStatement(
            const SqlStatement& statement) override {
            auto prepared = real().prepareStatement(statement);
            if (statement.id != pool_->failing_) {
                return prepared;
            }
            return std::make_unique<Statement>(std::move(prepared), pool_);
        }

    private:
        UpdateFaultPool* pool_;
    };

    dbc::IConnectionManager* real_;
    ESqlStatement failing_;
    int failingRun_;
};

// The ids of the alarms reported, in order.
class ListingAlarmReporter final : public IAlarmReporter {
public:
    // The id is kept as text so that it can be compared directly with what rows() returns. True
    // tells the worker that the report succeeded.
    bool reportAlarm(const da::AlarmReportingInfo& alarm) override {
        ids.push_back(std::to_string(alarm.alarmId));
        return true;
    }
    std::vector<std::string> ids;
};

// Makes the worker's batch state and its alarm steps public, so a test can fill the maps as the
// event visits would and then call saveAlarms or resolveAlarms on its own.
class AlarmSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::alarmsPerProcess;
    using SqlWriterWorker::alarmsToResolve;
    using SqlWriterWorker::detectionsByUuid;
    using SqlWriterWorker::incidentRulesByDetection;
    using SqlWriterWorker::KnownRuleAlarm;
    using SqlWriterWorker::resolveAlarms;
    using SqlWriterWorker::RiskScoreIncrease;
    using SqlWriterWorker::riskScoreIncreases;
    using SqlWriterWorker::ruleAlarmRecords;
    using SqlWriterWorker::saveAlarms;
    using SqlWriterWorker::SqlWriterWorker;
};

// One server with the schema serves the whole suite, while each test gets its own environment,
// pool and writers. Rows therefore survive from test to test unless SetUp deletes them.
class AlarmSavingOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmSavingDatabase, ""); }
    void SetUp() override {
        MariaDbSuite::SetUp();
        // The base SetUp can return without a server, and a skip or failure raised inside it does
        // not end this function. Without the check the deletes below would go through a null
        // pointer.
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript({"alarms", "alarm_risk_scores",
                                             "detection_incident_rules", "rules", "events",
                                             "alarms_timeline", "action_history"}));
        // The hit counts start at 10 so that a correction is visible as a decrease. The family ids
        // are ten times the rule ids, which queueRuleAlarm relies on.
        rows("INSERT INTO rules (ruleId, familyId, hitCount) VALUES (7, 70, 10), (8, 80, 10);");
        const auto bulks = env_.folder.path() / "bulks";
        std::filesystem::create_directories(bulks);
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kAlarmSavingDatabase,
                                                  bulks.string());
    }
    // Goes through the server helper and not through `pool_`, so set-up and checks are untouched
    // by the faults of a wrapped pool.
    Rows rows(const std::string& query) const { return server_->run(query, kAlarmSavingDatabase); }
    // A worker over `connections` (the plain pool unless given) with a rules hit-count writer.
    std::unique_ptr<AlarmSavingWorker> makeWorker(dbc::IConnectionManager* connections = nullptr,
                                                  IAlarmReporter* reporter = nullptr) {
        // The worker receives a plain pointer to these writers, hence the member. A further call
        // replaces them, so a worker made earlier must not be used after it. They get the plain
        // pool even when the worker has a faulty one, which keeps their statements out of the
        // fault's count.
        delayedWriters_ = SqlDelayedWritersFactory(&env_.reporting, &statements_,
                                                   env_.configuration.get(), pool_.get(), nullptr)
                              .withRulesHitCountWriter()
                              .build();
        return writer_worker_test::makeDatabaseWorker<AlarmSavingWorker>(
            env_, connections != nullptr ? connections : pool_.get(), &statements_,
            delayedWriters_.get(), reporter);
    }
    // Queues a rule alarm as its visit does, with the given detection uuid.
    static void queueRuleAlarm(AlarmSavingWorker& worker, std::int32_t ruleId,
                               const std::shared_ptr<ProcessReference>& process,
                               const boost::uuids::uuid& uuid, BaseEvent::Timestamp time = kTime) {
        TriggeredRule rule = event_samples::makeTriggeredRule(nullptr);
        rule.ruleId = ruleId;
        auto event = std::make_unique<RuleActivatedAlarmEvent>(nullptr, time, std::move(rule),
                                                               TriggeredAlarmContext(uuid));
        // The save fills this entry: `alarmId` for an alarm that got its own row,
        // `existingAlarmId` for one that was folded into another.
        worker.detectionsByUuid.try_emplace(uuid);
        // The key is the rule plus the address of the process object, so folding needs the same
        // object and not just the same row id. try_emplace leaves a known pair alone: a second
        // alarm in the batch shares its entry, and a later batch still finds the alarm id stored
        // there.
        worker.alarmsPerProcess.try_emplace({ruleId, process.get()},
                                            AlarmSavingWorker::KnownRuleAlarm{process, -1});
        // The last value gives 70 for rule 7 and 80 for rule 8, matching the family ids inserted
        // by SetUp.
        worker.ruleAlarmRecords.push_back({std::move(event), process, -1, -1, ruleId * 10});
    }
    // Two upper-case digits per byte and no dashes, for example 0A for the byte 10. This is the
    // form HEX() returns, and behind 0x it also serves as a binary literal in a query.
    static std::string hexOf(const boost::uuids::uuid& uuid) {
        std::string text;
        for (const auto byte : uuid) {
            text += fmt::format("{:02X}", byte);
        }
        return text;
    }

    // Declared first and so destroyed last: the pool and the delayed writers below hold pointers
    // to its reporting and configuration.
    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::shared_ptr<SqlDelayedWriters> delayedWriters_;
};

// A process that already has a row with the given id. A TestProcess made without an id stands for
// one whose row is still to be written.
std::shared_ptr<TestProcess> storedProcess(std::int64_t id) {
    return std::make_shared<TestProcess>(moduleWithId(11), id);
}

// Three alarms make two rows, since two of them share rule and process. The checks compare both
// the tables and the worker's maps, because a retry has to leave the two in agreement.
TEST_F(AlarmSavingOnMariaDb, AnAttemptCutOffHalfWayIsRetriedWithoutWritingAnythingTwice) {
    // The second risk score of the batch fails once: the first alarm and its first score are
    // written by then.
    UpdateFaultPool faults(pool_.get(), ESqlStatement::INSERT_RISK_SCORE, 2);
    auto worker = makeWorker(&faults);
    const auto parent = storedProcess(400);
    const auto process = storedProcess(500);
    const auto other = storedProcess(600);
    const boost::uuids::uuid first = utils::generateUuid();
    const boost::uuids::uuid folded = utils::generateUuid();
    const boost::uuids::uuid second = utils::generateUuid();
    queueRuleAlarm(*worker, 7, process, first);
    queueRuleAlarm(*worker, 7, process, folded);
    queueRuleAlarm(*worker, 8, other, second);
    // Increases are queued under the detection uuid, as no alarm id exists before the insert. One
    // uuid can hold several, here one for the process and one for its parent.
    worker->riskScoreIncreases.emplace(first, AlarmSavingWorker::RiskScoreIncrease{process, 5, 1});
    worker->riskScoreIncreases.emplace(first, AlarmSavingWorker::RiskScoreIncrease{parent, 3, 2});
    worker->riskScoreIncreases.emplace(second, AlarmSavingWorker::RiskScoreIncrease{other, 4, 1});
    // The second assignment of the same rule is a duplicate, which is no error.
    worker->incidentRulesByDetection[first] = {3, 3};
    worker->saveAlarms();
    // The first attempt makes run 1 and fails at run 2; the second writes all three scores in runs
    // 3, 4 and 5. A total of 3 would mean that no retry took place.
    EXPECT_EQ(faults.runs, 5);

    const Rows alarms = rows(
        "SELECT alarmId, HEX(alarmUuid), ruleId, process FROM alarms "
        "ORDER BY alarmId;");
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0][1], hexOf(first));
    EXPECT_EQ(alarms[1][1], hexOf(second));
    const std::string firstId = alarms[0][0];
    const std::string secondId = alarms[1][0];
    // The ids in memory must come from the attempt that was committed. Ids kept from the failed
    // one would name alarms that were rolled back.
    EXPECT_EQ(std::to_string(worker->detectionsByUuid.at(first).alarmId), firstId);
    EXPECT_EQ(std::to_string(worker->detectionsByUuid.at(second).alarmId), secondId);
    EXPECT_EQ(std::to_string(worker->detectionsByUuid.at(folded).existingAlarmId), firstId);
    EXPECT_EQ(
        rows("SELECT alarmId, processId, riskValue, actionCode FROM alarm_risk_scores "
             "ORDER BY alarmId, processId;"),
        (Rows{
            {firstId, "400", "3", "2"}, {firstId, "500", "5", "1"}, {secondId, "600", "4", "1"}}));
    EXPECT_EQ(rows("SELECT alarmId, incidentRuleId FROM detection_incident_rules;"),
              (Rows{{firstId, "3"}}));
    // The folded alarm takes back the hit the agent counted, once.
    delayedWriters_->completeAll();
    // Rule 7 drops from 10 to 9 for its one folded alarm. An 8 would show that the failed attempt
    // had queued its correction as well. Rule 8 had nothing folded and stays at 10.
    EXPECT_EQ(rows("SELECT ruleId, hitCount FROM rules ORDER BY ruleId;"),
              (Rows{{"7", "9"}, {"8", "10"}}));

    // The next batch's alarm of the rule on the process folds into the stored alarm, not into
    // the one the failed attempt had inserted.
    worker->ruleAlarmRecords.clear();
    // Starts a new batch while `alarmsPerProcess` stays as it is: that map is what leads the next
    // alarm of rule 7 on this process to the stored one.
    worker->detectionsByUuid.clear();
    const boost::uuids::uuid later = utils::generateUuid();
    queueRuleAlarm(*worker, 7, process, later);
    worker->saveAlarms();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM alarms;"), (Rows{{"2"}}));
    EXPECT_EQ(std::to_string(worker->detectionsByUuid.at(later).existingAlarmId), firstId);
}

// An attempt that failed after its alarms were inserted, and one whose COMMIT the server
// applied without an answer: either way each alarm is stored once and reported once, after the
// commit.
TEST_F(AlarmSavingOnMariaDb, EachNewAlarmIsStoredAndReportedOnce) {
    const auto killer = pool_->getConnection(10);
    delayed_test::FaultyConnections lost(*pool_, *killer);
    // Armed before the loop, yet still pending in the second case, because the first one runs over
    // `failed` and does not touch these connections.
    lost.arm(delayed_test::FaultyConnections::Fault::LoseReply, "COMMIT");
    // Each attempt of the batch below writes a single risk score, so run 1 fails the first attempt
    // and run 2 belongs to the retry.
    UpdateFaultPool failed(pool_.get(), ESqlStatement::INSERT_RISK_SCORE, 1);
    const std::vector<std::pair<const char*, dbc::IConnectionManager*>> cases{
        {"an attempt failed", &failed}, {"the COMMIT unanswered", &lost}};
    for (const auto& [name, connections] : cases) {
        SCOPED_TRACE(name);
        // Both cases use the same tables; rows left by the first would appear among the alarms of
        // the second.
        rows("DELETE FROM alarms; DELETE FROM alarm_risk_scores;");
        ListingAlarmReporter reporter;
        // A new worker knows no alarm yet. With the maps of the previous case it could fold into
        // alarms that were just deleted.
        auto worker = makeWorker(connections, &reporter);
        const auto process = storedProcess(500);
        const auto other = storedProcess(600);
        const boost::uuids::uuid first = utils::generateUuid();
        queueRuleAlarm(*worker, 7, process, first);
        queueRuleAlarm(*worker, 8, other, utils::generateUuid());
        worker->riskScoreIncreases.emplace(first,
                                           AlarmSavingWorker::RiskScoreIncrease{process, 5, 1});
        worker->saveAlarms();
        Rows expected;
        for (const std::string& id : reporter.ids) {
            expected.push_back({id});
        }
        // Comparing whole lists catches a reported id that was rolled back, a stored alarm without
        // a report and an alarm reported twice. The size check after it rules out that both lists
        // are empty.
        EXPECT_EQ(rows("SELECT alarmId FROM alarms ORDER BY alarmId;"), expected);
        EXPECT_EQ(reporter.ids.size(), 2u);
    }
}

// Four alarms cover the outcomes of the lookup: a hit in each of the two partitions, a process
// without events and a process without a row. The last two are still stored, with event id 0.
TEST_F(AlarmSavingOnMariaDb, TheTriggeringEventOfAnAlarmWithoutRecordIsFoundInItsPartition) {
    // Events in two partitions: the first took the events up to 15 November, the second the
    // later ones.
    rows(
        "ALTER TABLE events PARTITION BY RANGE (eventId) (PARTITION p0 VALUES LESS THAN "
        "MAXVALUE); DELETE FROM events_partitions; INSERT INTO events_partitions (partitionName, "
        "ordinal, firstEventId, startTime) VALUES ('p0', 0, -9223372036854775808, "
        "'1970-01-01 00:00:00');");
    // For process 500 on client 42 the candidates are 10 and 11. Event 12 is newer but belongs to
    // client 43, and 13 belongs to process 600. Event 11 was recorded under process 400 and names
    // 500 as its target.
    rows(
        "INSERT INTO events (eventId, timestamp, client, opcode, process, targetProcess) VALUES "
        "(10, '2023-11-14 20:00:00', 42, 1, 500, NULL), "
        "(11, '2023-11-14 21:00:00', 42, 201, 400, 500), "
        "(12, '2023-11-14 21:30:00', 43, 20, 500, NULL), "
        "(13, '2023-11-14 21:40:00', 42, 20, 600, NULL);");
    // Has to run between the two inserts: events 10 to 13 are in the table before the new
    // partition opens, and event 20 arrives after it.
    rows("CALL rotate_events('2023-11-15 00:00:00', 1, 1, 0, 0, 0);");
    rows(
        "INSERT INTO events (eventId, timestamp, client, opcode, process, targetProcess) VALUES "
        "(20, '2023-11-16 08:00:00', 42, 20, 500, NULL);");
    auto worker = makeWorker();
    const auto parent = storedProcess(400);
    const auto process = storedProcess(500);
    // Event 11 stands under the parent, so the lookup needs this link to reach it. Among the
    // events recorded under process 500 itself, the newest in that partition is 10.
    process->parent_ = parent;
    const auto withoutEvents = storedProcess(700);
    const auto pending = std::make_shared<TestProcess>(moduleWithId(11));
    const boost::uuids::uuid inFirst = utils::generateUuid();
    const boost::uuids::uuid inSecond = utils::generateUuid();
    const boost::uuids::uuid none = utils::generateUuid();
    const boost::uuids::uuid withoutRow = utils::generateUuid();
    queueRuleAlarm(*worker, 7, process, inFirst);
    // Uses rule 8 because a second alarm of rule 7 on the same process would be folded and get no
    // row to check. Its time lies after event 20, at 08:00 the same day.
    queueRuleAlarm(*worker, 8, process, inSecond,
                   kTime + std::chrono::hours(36));  // 16 November, 10:13
    // Rule 7 again, but on other processes, so neither this alarm nor the next one is folded into
    // the first.
    queueRuleAlarm(*worker, 7, withoutEvents, none);
    queueRuleAlarm(*worker, 7, pending, withoutRow);
    worker->saveAlarms();

    // The newest event of the process or its parent's record of it, of this client, in the
    // partition of the alarm's time.
    EXPECT_EQ(rows(fmt::format("SELECT HEX(alarmUuid), eventId FROM alarms WHERE alarmUuid IN "
                               "(0x{}, 0x{}, 0x{}, 0x{}) ORDER BY FIELD(HEX(alarmUuid), '{}', "
                               "'{}', '{}', '{}');",
                               hexOf(inFirst), hexOf(inSecond), hexOf(none), hexOf(withoutRow),
                               hexOf(inFirst), hexOf(inSecond), hexOf(none), hexOf(withoutRow))),
              (Rows{{hexOf(inFirst), "11"},
                    {hexOf(inSecond), "20"},
                    {hexOf(none), "0"},
                    {hexOf(withoutRow), "0"}}));
}

// Follows three uuids through both steps: an alarm created in this batch, one stored earlier and
// one that nobody knows. The first is already resolved by its insert, so resolveAlarms has just
// the audit record left to write for it.
TEST_F(AlarmSavingOnMariaDb, ResolvedAlarmsAreResolvedOrOnlyAuditedWhenStoredResolved) {
    auto worker = makeWorker();
    const auto process = storedProcess(500);
    const boost::uuids::uuid createdResolved = utils::generateUuid();
    const boost::uuids::uuid earlier = utils::generateUuid();
    const boost::uuids::uuid unknown = utils::generateUuid();
    rows(
        fmt::format("INSERT INTO alarms (alarmId, eventId, process, groupId, alarmUuid, resolved, "
                    "resolutionType) VALUES (900, 0, 500, 42, 0x{}, 0, 0);",
                    hexOf(earlier)));
    queueRuleAlarm(*worker, 7, process, createdResolved);
    // The flag says whether the alarm was already stored as resolved. It starts as false, and
    // saveAlarms sets it for an alarm it inserts in that state. The list must be filled before the
    // save for this to happen.
    worker->alarmsToResolve = {{createdResolved, false}, {earlier, false}, {unknown, false}};
    worker->saveAlarms();
    EXPECT_TRUE(worker->alarmsToResolve.at(createdResolved));
    const std::int32_t createdId = worker->detectionsByUuid.at(createdResolved).alarmId;

    // Also answers false for `createdResolved`, so the id in that alarm's audit record has to come
    // from the worker's own `detectionsByUuid`.
    ON_CALL(*env_.dataAccess, getAlarmByUuid(testing::_, testing::_))
        .WillByDefault([&](int* alarmId, const boost::uuids::uuid& uuid) {
            if (uuid != earlier) {
                return false;
            }
            *alarmId = 900;
            return true;
        });
    std::vector<std::pair<std::int64_t, ah::ActionHistoryOperation>> audited;
    // WillOnce expects both records in a single call; one call per alarm would fail the test.
    EXPECT_CALL(*env_.dataAccess, storeAuditRecords(testing::_, testing::_))
        .WillOnce([&](std::vector<ah::ActionHistoryRecord>* records, audit_log::IAuditContext*) {
            for (const ah::ActionHistoryRecord& record : *records) {
                EXPECT_EQ(record.objectType, 1u);
                audited.emplace_back(record.objectId, record.operation);
            }
            return true;
        });
    // Depends on the preceding saveAlarms for the flag and the alarm id of the new alarm.
    worker->resolveAlarms();

    std::vector<std::pair<std::int64_t, ah::ActionHistoryOperation>> expected{
        {createdId, ah::ActionHistoryOperation::AlarmResolved},
        {900, ah::ActionHistoryOperation::AlarmResolved}};
    // Both lists are sorted because the order of the audit records is not part of what is checked.
    std::sort(audited.begin(), audited.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(audited, expected);
    // The sort expression is 1 for the new alarm and 0 for the other, which puts the new one first
    // whatever its id is next to 900. Both end with the same resolution type, although one got it
    // on insert and the other by an update.
    EXPECT_EQ(rows(fmt::format("SELECT alarmId, resolved, resolutionType FROM alarms ORDER BY "
                               "alarmId = {} DESC;",
                               createdId)),
              (Rows{{std::to_string(createdId), "1", "5"}, {"900", "1", "5"}}));
    // The unknown uuid changes no row and adds no audit record; a debug message is its one visible
    // result.
    const auto debug = env_.reporting.messagesAt(ReportingLevelDebug);
    EXPECT_THAT(debug, testing::Contains(fmt::format(
                           "Alarm with UUID {} not found. Auto resolve action not taken",
                           boost::uuids::to_string(unknown))));
}

}  // namespace
