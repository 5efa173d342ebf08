// The worker's alarm step over recording connections and a scripted alarms writer: which alarms
// reach the writer and with what, what each detection learns, which risk scores and incident
// rules follow, and what the incidents writer and the flood prevention are answered.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/writers/ISqlAlarmsWriter.h"
#include "support/MockModuleInfo.h"
#include "support/ProcessTestSupport.h"

namespace {

using event_samples::kTime;
using test_support::RecordingConnection;
using writer_state_test::moduleWithId;
using writer_state_test::TestProcess;

// What the alarm step handed the writer, one entry per call.
struct WrittenAlarm {
    // Tells which save method was called: "rule" for both rule methods, otherwise the kind of
    // detection.
    std::string kind;
    // Rule id, flags and family are filled for rule alarms only and stay 0 for the other kinds.
    std::int32_t ruleId = 0;
    std::uint32_t flags = 0;
    std::int64_t processId = 0;
    std::int64_t moduleId = 0;
    // The triggering event of a rule alarm, the second process of an exploit or crypto-blocker
    // alarm.
    std::int64_t other = 0;
    std::uint32_t family = 0;
    // Empty when the worker passed a null pointer, so a missing value can be told from a value of
    // 0.
    std::optional<std::uint32_t> value;
};

// Lives in the worker while the writers it makes only point to it. Calls and ids therefore carry
// on across saveAlarms calls, even when each one makes its own writer.
struct AlarmScript {
    std::vector<WrittenAlarm> written;
    // What a rule answers; a rule not listed gets the next new id.
    std::map<std::int32_t, RuleAlarmSaveResult> ruleAnswers;
    // Counts up from 100 with each alarm that gets a new id. A scripted answer takes none, so the
    // numbers show how many new alarms were handed out before.
    std::uint32_t nextId = 100;
    int timelineFlushes = 0;
};

// Stands in for the database side of alarm saving: it stores nothing, records each save in the
// shared script and answers with an id from it.
class ScriptedAlarmsWriter final : public ISqlAlarmsWriter {
public:
    explicit ScriptedAlarmsWriter(AlarmScript* script) : script_(script) {}

    RuleAlarmSaveResult saveRuleActivatedAlarm(const RuleActivatedAlarmEvent* event,
                                               std::uint32_t flags, const std::uint32_t* value,
                                               const std::shared_ptr<INode>* node,
                                               std::int64_t processRowId, std::int64_t moduleRowId,
                                               std::int64_t triggeringEventRowId,
                                               std::uint32_t extraKey) override {
        // Passes family 0 on, so a call without a family would show up in the records as 0, where
        // the tests expect values such as 70.
        return saveRuleActivatedAlarmWithFamily(event, flags, value, node, processRowId,
                                                moduleRowId, triggeringEventRowId, extraKey, 0);
    }
    RuleAlarmSaveResult saveRuleActivatedAlarmWithFamily(
        const RuleActivatedAlarmEvent* event, std::uint32_t flags, const std::uint32_t* value,
        const std::shared_ptr<INode>*, std::int64_t processRowId, std::int64_t moduleRowId,
        std::int64_t triggeringEventRowId, std::uint32_t, std::uint32_t family) override {
        // The call is recorded before the answer is chosen, so a scripted duplicate counts as
        // written too. The value is copied because only a pointer to it is passed in.
        script_->written.push_back(
            {"rule", event->ruleId, flags, processRowId, moduleRowId, triggeringEventRowId, family,
             value != nullptr ? std::optional<std::uint32_t>(*value) : std::nullopt});
        const auto answer = script_->ruleAnswers.find(event->ruleId);
        if (answer != script_->ruleAnswers.end()) {
            return answer->second;
        }
        // A new alarm: the fresh id, -1 for no existing alarm, and no flag. A duplicate is
        // scripted the other way, for example {0, 55, true}.
        return {script_->nextId++, -1, false};
    }
    std::uint32_t saveMalwareAlarm(const MalwareAlarmEvent*, const std::shared_ptr<INode>*,
                                   std::int64_t processRowId, std::int64_t moduleRowId) override {
        return detection("malware", processRowId, moduleRowId, 0);
    }
    std::uint32_t saveExploitDetectedAlarm(const ExploitDetectedAlarmEvent*,
                                           const std::shared_ptr<INode>*, std::int64_t processRowId,
                                           std::int64_t moduleRowId,
                                           std::int64_t targetRowId) override {
        // The target's row goes into the field that holds the triggering event for rule alarms.
        return detection("exploit", processRowId, moduleRowId, targetRowId);
    }
    std::uint32_t saveFirewallDetectionAlarm(const FirewallDetectionAlarmEvent*,
                                             const std::shared_ptr<INode>*,
                                             std::int64_t processRowId,
                                             std::int64_t moduleRowId) override {
        return detection("firewall", processRowId, moduleRowId, 0);
    }
    std::uint32_t saveBlockedAddressAlarm(const BlockedAddressAlarmEvent*,
                                          const std::shared_ptr<INode>*, std::int64_t processRowId,
                                          std::int64_t moduleRowId) override {
        return detection("blocked", processRowId, moduleRowId, 0);
    }
    std::uint32_t saveCryptoBlockerDetectionAlarm(const CryptoBlockerDetectionAlarmEvent*,
                                                  const std::shared_ptr<INode>*,
                                                  std::int64_t processRowId,
                                                  std::int64_t moduleRowId,
                                                  std::int64_t victimRowId) override {
        return detection("crypto", processRowId, moduleRowId, victimRowId);
    }
    // Counted because a flush should finish the timeline once, not once per alarm.
    void flushAlarmsTimeline() override { ++script_->timelineFlushes; }
    void setAlarmsToResolve(AlarmsToResolve*) override {}
    void setReportNewAlarms(bool) override {}

private:
    // Shared by the kinds that have no rule. They answer a bare id, so a duplicate cannot be
    // scripted for them.
    std::uint32_t detection(const char* kind, std::int64_t process, std::int64_t module,
                            std::int64_t other) {
        script_->written.push_back({kind, 0, 0, process, module, other, 0, std::nullopt});
        return script_->nextId++;
    }
    AlarmScript* script_;
};

// The using lines open the worker's state and its alarm step to the tests. Only the making of the
// alarms writer is replaced, so the order of the steps and the transaction are the worker's own.
class AlarmSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::actionsByDetection;
    using SqlWriterWorker::alarmsPerProcess;
    using SqlWriterWorker::blockedAddressAlarms;
    using SqlWriterWorker::cryptoBlockerAlarms;
    using SqlWriterWorker::detectionsByUuid;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::exploitAlarms;
    using SqlWriterWorker::firewallAlarms;
    using SqlWriterWorker::incidentRulesByDetection;
    using SqlWriterWorker::KnownRuleAlarm;
    using SqlWriterWorker::malwareAlarms;
    using SqlWriterWorker::RiskScoreIncrease;
    using SqlWriterWorker::riskScoreIncreases;
    using SqlWriterWorker::RuleAlarmRecord;
    using SqlWriterWorker::ruleAlarmRecords;
    using SqlWriterWorker::saveAlarms;
    using SqlWriterWorker::SqlWriterWorker;

    // The connection is not used: alarm writes go to the script, while the statements the worker
    // runs itself still reach the recording pool.
    std::unique_ptr<ISqlAlarmsWriter> makeAlarmsWriter(dbc::Connection*, IAlarmReporter*) override {
        return std::make_unique<ScriptedAlarmsWriter>(&script);
    }
    AlarmScript script;
};

// A worker over recording connections, with helpers that queue alarms and end a batch the way a
// flush would.
struct AlarmSetup {
    // Without a module cache the worker gets a null pointer; only the test of the image flags
    // passes one.
    explicit AlarmSetup(IModuleInfoCache* moduleInfo = nullptr) {
        worker = std::make_unique<AlarmSavingWorker>(
            &env.reporting, &pool, nullptr, env.computer, moduleInfo, env.configuration.get(),
            SqlSyncWriter::kDefaultMode, &env.statements, nullptr, nullptr, nullptr, nullptr,
            env.dataAccess.get(), env.processCache, &env.cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    // Queues a rule alarm as its visit does and answers its detection uuid.
    boost::uuids::uuid queueRuleAlarm(std::int32_t ruleId,
                                      const std::shared_ptr<ProcessReference>& process,
                                      bool multiple = false, std::int64_t position = -1,
                                      const std::shared_ptr<ProcessInfo>& info = nullptr) {
        TriggeredRule rule = event_samples::makeTriggeredRule(info);
        rule.ruleId = ruleId;
        rule.allowMultipleAlarmsPerProcess = multiple;
        auto event = std::make_unique<RuleActivatedAlarmEvent>(
            info, kTime, std::move(rule), TriggeredAlarmContext(utils::generateUuid()));
        // Copied out now, because the event is moved into its record further down and the caller
        // needs the uuid to look up the outcome.
        const boost::uuids::uuid uuid = static_cast<const AlarmEvent&>(*event).alarmUuid;
        // The detection has to be registered before the step runs, since its outcome is written to
        // this entry.
        worker->detectionsByUuid.try_emplace(uuid);
        // A rule limited to one alarm per process registers the pair with id -1, meaning not
        // stored yet. try_emplace keeps an entry from an earlier batch, so a pair already stored
        // as alarm 100 stays 100 and the new record folds into it.
        if (!multiple) {
            worker->alarmsPerProcess.try_emplace({ruleId, process.get()},
                                                 AlarmSavingWorker::KnownRuleAlarm{process, -1});
        }
        // The position is an index into eventRecords, -1 for none. The next -1 is the alarm id
        // before saving, and the family is ten times the rule id, so rule 7 has family 70.
        worker->ruleAlarmRecords.push_back({std::move(event), process, position, -1, ruleId * 10});
        return uuid;
    }
    // at() throws for a detection the batch does not hold, where operator[] would quietly add a
    // default one.
    const DetectionState& stateOf(const boost::uuids::uuid& uuid) const {
        return worker->detectionsByUuid.at(uuid);
    }
    std::vector<RecordingConnection::Bindings> runsOf(ESqlStatement id) const {
        return pool.runsOf(id);
    }
    // The end of a flush as far as the alarm step's state goes.
    void endBatch() {
        // alarmsPerProcess is left alone on purpose of the folding across batches, and so are the
        // scripted answers and the next id. Ids in a later batch thus go on from the earlier one.
        worker->ruleAlarmRecords.clear();
        worker->detectionsByUuid.clear();
        worker->riskScoreIncreases.clear();
        worker->actionsByDetection.clear();
        worker->script.written.clear();
    }

    // The worker points into env and pool, so they are declared before it and outlive it.
    writer_worker_test::WorkerEnvironment env;
    writer_worker_test::SharedRecordingPool pool;
    std::unique_ptr<AlarmSavingWorker> worker;
};

// A process that already has its row, with an image module that has one too. Tests that need a
// process without a row build TestProcess without an id.
std::shared_ptr<TestProcess> storedProcess(std::int64_t id, std::int64_t imageId = 11) {
    return std::make_shared<TestProcess>(moduleWithId(imageId), id);
}

// A binding is compared as setter name and text, so 500 bound with setInt does not equal 500 bound
// with setInt64.
RecordingConnection::Binding i32(std::int64_t value) {
    return {"setInt", std::to_string(value)};
}
RecordingConnection::Binding i64(std::int64_t value) {
    return {"setInt64", std::to_string(value)};
}

TEST(WriterAlarmSaving, OneAlarmPerRuleAndProcessAcrossBatches) {
    AlarmSetup setup;
    AlarmSavingWorker& worker = *setup.worker;
    const auto process = storedProcess(500);
    const auto other = storedProcess(600);

    const auto first = setup.queueRuleAlarm(7, process);
    const auto again = setup.queueRuleAlarm(7, process);
    const auto otherProcess = setup.queueRuleAlarm(7, other);
    worker.saveAlarms();
    // Three records but two writes: the second record repeats rule 7 on process 500 and never
    // reaches the writer.
    ASSERT_EQ(worker.script.written.size(), 2u);
    EXPECT_EQ(worker.script.written[0].processId, 500);
    EXPECT_EQ(worker.script.written[0].moduleId, 11);
    EXPECT_EQ(worker.script.written[0].family, 70u);
    EXPECT_EQ(worker.script.written[1].processId, 600);
    EXPECT_EQ(setup.stateOf(first).alarmId, 100);
    EXPECT_EQ(setup.stateOf(first).existingAlarmId, -1);
    // Folded into the first: no row of its own, the record keeps its pre-set id.
    EXPECT_EQ(setup.stateOf(again).alarmId, -1);
    EXPECT_EQ(setup.stateOf(again).existingAlarmId, 100);
    EXPECT_EQ(setup.stateOf(otherProcess).alarmId, 101);
    // Bit 0 is always among the flags of a written rule alarm.
    EXPECT_EQ(worker.actionsByDetection.at(first), 1u);
    // The folded detection gets no actions, because nothing was written for it.
    EXPECT_FALSE(worker.actionsByDetection.contains(again));

    // Later batches: the same pair folds into the stored alarm; another rule, or a rule that
    // allows several alarms per process, writes its own.
    setup.endBatch();
    const auto later = setup.queueRuleAlarm(7, process);
    const auto otherRule = setup.queueRuleAlarm(8, process);
    const auto several = setup.queueRuleAlarm(7, process, true);
    worker.saveAlarms();
    ASSERT_EQ(worker.script.written.size(), 2u);
    EXPECT_EQ(worker.script.written[0].ruleId, 8);
    // Written although the pair of rule 7 and this process is already known, because this rule
    // allows several alarms per process.
    EXPECT_EQ(worker.script.written[1].ruleId, 7);
    EXPECT_EQ(setup.stateOf(later).existingAlarmId, 100);
    // The ids continue after 100 and 101 of the first batch; the folded record used none up.
    EXPECT_EQ(setup.stateOf(otherRule).alarmId, 102);
    EXPECT_EQ(setup.stateOf(several).alarmId, 103);

    // A duplicate that the writer found stands for the alarm it duplicated from then on.
    setup.endBatch();
    // Id 0 says no row was added, 55 is the alarm found instead, and the flag belongs to that
    // alarm.
    worker.script.ruleAnswers[9] = {0, 55, true};
    const auto duplicate = setup.queueRuleAlarm(9, process);
    worker.saveAlarms();
    EXPECT_EQ(setup.stateOf(duplicate).alarmId, 0);
    EXPECT_EQ(setup.stateOf(duplicate).existingAlarmId, 55);
    EXPECT_TRUE(setup.stateOf(duplicate).alarmFlag);
    setup.endBatch();
    const auto afterDuplicate = setup.queueRuleAlarm(9, process);
    worker.saveAlarms();
    // This time the writer is not even asked: 55 and its flag were remembered for the pair and are
    // passed on to the new detection.
    EXPECT_TRUE(worker.script.written.empty());
    EXPECT_EQ(setup.stateOf(afterDuplicate).existingAlarmId, 55);
    EXPECT_TRUE(setup.stateOf(afterDuplicate).alarmFlag);
}

TEST(WriterAlarmSaving, RiskScoresAndIncidentRulesFollowOnlyNewAlarms) {
    AlarmSetup setup;
    AlarmSavingWorker& worker = *setup.worker;
    const auto parent = storedProcess(400);
    const auto process = storedProcess(500);
    const auto pending = std::make_shared<TestProcess>(moduleWithId(11));
    // Makes rule 9 a duplicate, so its detection ends with alarm id 0 and must bring neither
    // scores nor incident rules.
    worker.script.ruleAnswers[9] = {0, 55, false};

    const auto created = setup.queueRuleAlarm(7, process);
    const auto duplicate = setup.queueRuleAlarm(9, process);
    // One detection can raise several processes, so the entries are added under the same uuid and
    // do not replace each other.
    worker.riskScoreIncreases.emplace(created, AlarmSavingWorker::RiskScoreIncrease{process, 5, 1});
    worker.riskScoreIncreases.emplace(created, AlarmSavingWorker::RiskScoreIncrease{parent, 3, 2});
    // A process without its row has nothing to point the score at.
    worker.riskScoreIncreases.emplace(created, AlarmSavingWorker::RiskScoreIncrease{pending, 4, 1});
    worker.riskScoreIncreases.emplace(duplicate,
                                      AlarmSavingWorker::RiskScoreIncrease{process, 5, 1});
    // Each rule of a detection becomes a row of its own: 3 and 4 are both bound to alarm 100,
    // while rule 5 of the duplicate is not written.
    worker.incidentRulesByDetection[created] = {3, 4};
    worker.incidentRulesByDetection[duplicate] = {5};
    // An incident rule of a detection the batch does not hold.
    worker.incidentRulesByDetection[utils::generateUuid()] = {6};
    worker.saveAlarms();

    auto scores = setup.runsOf(ESqlStatement::INSERT_RISK_SCORE);
    // The increases of one detection come in no particular order.
    std::sort(scores.begin(), scores.end(),
              [](const auto& a, const auto& b) { return a.at(1).value < b.at(1).value; });
    // The parameters are the alarm, the process row, the increase and the last member of the
    // entry. Four increases were queued; the one without a process row and the one of the
    // duplicate are missing.
    EXPECT_EQ(scores, (std::vector<RecordingConnection::Bindings>{
                          {{0, i32(100)}, {1, i64(400)}, {2, i32(3)}, {3, i32(2)}},
                          {{0, i32(100)}, {1, i64(500)}, {2, i32(5)}, {3, i32(1)}}}));
    EXPECT_EQ(setup.runsOf(ESqlStatement::ASSIGN_INCIDENT_RULE_TO_DETECTION),
              (std::vector<RecordingConnection::Bindings>{{{0, i32(100)}, {1, i32(3)}},
                                                          {{0, i32(100)}, {1, i32(4)}}}));
    // Everything in one transaction, the writer's timeline finished once.
    EXPECT_EQ(setup.pool.connection->log->notices,
              (std::vector<std::string>{"started", "committed"}));
    EXPECT_EQ(worker.script.timelineFlushes, 1);
    // Emptied as a whole after the commit, so the rules of the duplicate and of the unknown
    // detection are dropped and not kept for a later batch.
    EXPECT_TRUE(worker.incidentRulesByDetection.empty());
    // The rule alarms stay for the later steps of the flush.
    EXPECT_EQ(worker.ruleAlarmRecords.size(), 2u);
}

TEST(WriterAlarmSaving, AFailedStepLeavesTheBatchForTheNextFlush) {
    AlarmSetup setup;
    AlarmSavingWorker& worker = *setup.worker;
    const auto process = storedProcess(500);
    const auto uuid = setup.queueRuleAlarm(7, process);
    worker.riskScoreIncreases.emplace(uuid, AlarmSavingWorker::RiskScoreIncrease{process, 5, 1});
    worker.incidentRulesByDetection[uuid] = {3};
    // Makes the risk score insert fail. By then the alarm has already been handed to the writer,
    // which is the state the rollback has to undo.
    setup.pool.connection->log->failOn = "alarm_risk_scores";
    EXPECT_THROW(worker.saveAlarms(), dbc::SQLException);
    EXPECT_EQ(setup.pool.connection->log->notices,
              (std::vector<std::string>{"started", "rolled back"}));
    // The record and the known pair must both still say -1. Had either kept id 100, the retry
    // would fold into an alarm that the rollback took away.
    ASSERT_EQ(worker.ruleAlarmRecords.size(), 1u);
    EXPECT_EQ(worker.ruleAlarmRecords[0].alarmId, -1);
    EXPECT_EQ(worker.alarmsPerProcess.at({7, process.get()}).alarmId, -1);
    EXPECT_EQ(worker.incidentRulesByDetection.size(), 1u);

    // The alarm the rolled-back attempt had written is written again, not taken as known.
    setup.pool.connection->log->failOn.clear();
    // Nothing is queued again: the second attempt works on the records the first one left behind.
    worker.saveAlarms();
    // One write for each attempt. The script is outside the transaction, so it keeps the first
    // call and its id 100, and the retry gets 101.
    EXPECT_EQ(worker.script.written.size(), 2u);
    EXPECT_EQ(setup.stateOf(uuid).alarmId, 101);
    EXPECT_EQ(worker.alarmsPerProcess.at({7, process.get()}).alarmId, 101);
    // A single run over both attempts shows that incident rules come after the risk scores, where
    // the first attempt stopped.
    EXPECT_EQ(setup.runsOf(ESqlStatement::ASSIGN_INCIDENT_RULE_TO_DETECTION).size(), 1u);
}

TEST(WriterAlarmSaving, ADetectionKeepsTheRaiseOfItsProcessAndOfTheParent) {
    AlarmSetup setup;
    const auto process = test_support::makeProcess(812, L"/usr/bin/bash");
    // Both events are built from copies of this rule, so they carry the same alarm uuid and land
    // under one detection.
    TriggeredRule rule = event_samples::makeTriggeredRule(process);
    RiskScoreIncreasedEvent own(process, kTime, TriggeredRule(rule), false, 5, 50);
    RiskScoreIncreasedEvent parent(process, kTime, TriggeredRule(rule), true, 3, 20);
    EXPECT_TRUE(setup.worker->consumeEvent(&own));
    EXPECT_TRUE(setup.worker->consumeEvent(&parent));
    std::vector<std::int32_t> increases;
    // Looks up all increases of the detection. A container that kept one entry per detection would
    // lose either the 5 of the process or the 3 of the parent.
    const auto [first, last] = setup.worker->riskScoreIncreases.equal_range(*rule.alarmUuid);
    for (auto entry = first; entry != last; ++entry) {
        increases.push_back(entry->second.increase);
    }
    // Entries with equal keys have no promised order here, so they are sorted before the
    // comparison.
    std::sort(increases.begin(), increases.end());
    EXPECT_EQ(increases, (std::vector<std::int32_t>{3, 5}));
}

TEST(WriterAlarmSaving, TriggeringEventFromTheBatchOrTheEventsPartition) {
    AlarmSetup setup;
    AlarmSavingWorker& worker = *setup.worker;
    const auto parent = storedProcess(400);
    const auto process = storedProcess(500);
    process->parent_ = parent;
    // Has no parent, which the lookup below expresses as parent id -1.
    const auto orphan = storedProcess(510);
    const auto pending = std::make_shared<TestProcess>(moduleWithId(11));
    // Record 0 gets row 7000 and record 1 keeps no row, so positions 0 and 1 give a saved and an
    // unsaved triggering event. Position 2 is already past the end.
    worker.eventRecords.push_back(writer_state_test::recordNamed(L"stored", process));
    worker.eventRecords.back().id = 7000;
    worker.eventRecords.push_back(writer_state_test::recordNamed(L"unsaved", process));

    // Answers are keyed by the full statement text, so a lookup with another time, partition or
    // process finds none.
    auto& answers = setup.pool.connection->log->preparedAnswers;
    answers["CALL get_events_partition_for_timestamp('2023-11-14 22:13:20')"] = {{{"p3"}}};
    // Process 500 is asked for with its parent 400 and gets event 9001; process 510 without a
    // parent gets 9002.
    for (const auto& [processId, parentId, eventId] :
         {std::tuple{500, 400, "9001"}, std::tuple{510, -1, "9002"}}) {
        answers[fmt::format(
            fmt::runtime(setup.env.statements.getStatement(ESqlStatement::GET_LAST_EVENT_ID).text),
            "`p3`", 42, processId, parentId)] = {{{eventId}}};
    }
    // Six different rules, so no record folds into another and the written alarms line up with the
    // cases in this order.
    setup.queueRuleAlarm(1, process, true, 0);
    setup.queueRuleAlarm(2, process, true, 1);
    setup.queueRuleAlarm(3, process, true, 2);
    setup.queueRuleAlarm(4, process, true, -1);
    setup.queueRuleAlarm(5, orphan, true, -1);
    setup.queueRuleAlarm(6, pending, true, -1);
    worker.saveAlarms();

    std::vector<std::int64_t> triggering;
    for (const WrittenAlarm& alarm : worker.script.written) {
        triggering.push_back(alarm.other);
    }
    // Its record's row, the record unsaved (-1), a position past the batch and no position:
    // the newest event of the process and its parent's record of it in the time's partition;
    // nothing to look for without a row.
    EXPECT_EQ(triggering, (std::vector<std::int64_t>{7000, -1, 9001, 9001, 9002, 0}));
    // A process without a row is written with module 0 as well, although its image module has id
    // 11.
    EXPECT_EQ(worker.script.written[5].moduleId, 0);

    // A time no partition takes gives 0.
    setup.endBatch();
    // The partition query now returns no rows, so there is no partition to search and the event
    // lookup has no answer to give.
    answers["CALL get_events_partition_for_timestamp('2023-11-14 22:13:20')"] = {{}};
    setup.queueRuleAlarm(4, process, true, -1);
    worker.saveAlarms();
    EXPECT_EQ(worker.script.written.at(0).other, 0);
}

TEST(WriterAlarmSaving, TheImageModuleFlagsOfTheCacheGoWithTheRuleAlarm) {
    ::testing::NiceMock<MockModuleInfoCache> cache;
    const auto flagged =
        test_support::makeProcess(20, L"/usr/bin/tool", 1700000000000000,
                                  UniqueModuleIdentifier(test_support::sha1Of(1), {}));
    const auto unknown =
        test_support::makeProcess(21, L"/usr/bin/other", 1700000000000000,
                                  UniqueModuleIdentifier(test_support::sha1Of(2), {}));
    // Only the first image has metadata. For the second one the mock returns its default, a null
    // pointer.
    auto metadata = std::make_shared<ModuleMetadata>(flagged->umid);
    metadata->moduleFlags = 0x2004;
    ON_CALL(cache, getMetadata(flagged->umid)).WillByDefault(::testing::Return(metadata));
    // The cache is declared before the setup because the worker keeps a pointer to it.
    AlarmSetup setup(&cache);
    const auto process = storedProcess(500);
    // All three share the stored process 500, so a difference in the value can only come from the
    // process information inside the event.
    setup.queueRuleAlarm(7, process, true, -1, flagged);
    setup.queueRuleAlarm(8, process, true, -1, unknown);
    setup.queueRuleAlarm(9, process, true, -1, nullptr);
    setup.worker->saveAlarms();
    const auto& written = setup.worker->script.written;
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].value, 0x2004u);
    // Unknown flags are passed as a null pointer, not as 0, and so is the case without process
    // information below.
    EXPECT_EQ(written[1].value, std::nullopt);
    EXPECT_EQ(written[2].value, std::nullopt);
}

TEST(WriterAlarmSaving, DetectionAlarmsOfTheOtherKinds) {
    AlarmSetup setup;
    AlarmSavingWorker& worker = *setup.worker;
    // Different image ids, 11 and 12, so that taking the module from the target instead of the
    // process would show.
    const auto process = storedProcess(500, 11);
    const auto target = storedProcess(700, 12);
    const auto withoutImage = std::make_shared<TestProcess>(nullptr, 800);
    const auto context = [] { return TriggeredAlarmContext(utils::generateUuid()); };
    // Has to run before the event is moved into its record. It registers the detection, as the
    // step expects, and hands back a copy of the uuid.
    const auto registered = [&](const AlarmEvent& event) {
        worker.detectionsByUuid.try_emplace(event.alarmUuid);
        return event.alarmUuid;
    };

    auto malware =
        std::make_unique<MalwareAlarmEvent>(nullptr, kTime, 2, 0, 0, MalwareDetection(context()));
    const auto malwareUuid = registered(*malware);
    // Names its own module, 33, which is written in place of the process image 11.
    worker.malwareAlarms.push_back({std::move(malware), process, moduleWithId(33), nullptr});
    auto exploit = event_samples::makeSample<ExploitDetectedAlarmEvent>(nullptr, kTime);
    registered(*exploit);
    // Without a module of its own the alarm falls back to the process image 11. The target's row
    // 700 goes along as the second process.
    worker.exploitAlarms.push_back({std::move(exploit), process, nullptr, target});
    auto firewall = event_samples::makeSample<FirewallDetectionAlarmEvent>(nullptr, kTime);
    const auto firewallUuid = registered(*firewall);
    // Neither the alarm nor its process has a module, which gives module id 0.
    worker.firewallAlarms.push_back({std::move(firewall), withoutImage, nullptr, nullptr});
    auto blocked = event_samples::makeSample<BlockedAddressAlarmEvent>(nullptr, kTime);
    registered(*blocked);
    worker.blockedAddressAlarms.push_back({std::move(blocked), process, nullptr, nullptr});
    auto crypto = event_samples::makeSample<CryptoBlockerDetectionAlarmEvent>(nullptr, kTime);
    registered(*crypto);
    worker.cryptoBlockerAlarms.push_back({std::move(crypto), process, nullptr, target});
    worker.saveAlarms();

    // Each row holds the kind, process row, module row and second process row. The kinds are
    // expected in this order, which also fixes the ids: malware 100, exploit 101, firewall 102.
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> expected{
        {"malware", 500, 33, 0}, {"exploit", 500, 11, 700}, {"firewall", 800, 0, 0},
        {"blocked", 500, 11, 0}, {"crypto", 500, 11, 700},
    };
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> written;
    for (const WrittenAlarm& alarm : worker.script.written) {
        written.emplace_back(alarm.kind, alarm.processId, alarm.moduleId, alarm.other);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(setup.stateOf(malwareUuid).alarmId, 100);
    EXPECT_EQ(setup.stateOf(firewallUuid).alarmId, 102);
    EXPECT_EQ(setup.stateOf(firewallUuid).existingAlarmId, -1);
    // These lists are emptied by the step itself, whereas the rule alarms stay for later steps.
    EXPECT_TRUE(worker.malwareAlarms.empty());
    EXPECT_TRUE(worker.cryptoBlockerAlarms.empty());
}

TEST(WriterAlarmSaving, AnswersOfTheIncidentsWriterAndTheFloodPrevention) {
    // state is empty for a detection the batch does not hold; the other two are the expected
    // answers.
    struct Case {
        const char* name;
        std::optional<DetectionState> state;
        std::int32_t incidents;
        std::int32_t flood;
    };
    const auto state = [](std::int32_t alarmId, std::int32_t existing, bool flag) {
        DetectionState detection;
        detection.alarmId = alarmId;
        detection.existingAlarmId = existing;
        detection.alarmFlag = flag;
        return std::optional<DetectionState>(detection);
    };
    // The incidents writer is told the detection's own alarm id, even 0 or -1. The flood
    // prevention gets the alarm that stands for the detection: its own if it was written,
    // otherwise the existing one, but -1 when the flag is set. So {0, 55, false} gives 0 and 55,
    // and {0, 55, true} gives 0 and -1.
    const Case cases[] = {
        {"new alarm", state(100, -1, false), 100, 100},
        {"duplicate of an existing alarm", state(0, 55, false), 0, 55},
        {"duplicate whose alarm is flagged", state(0, 55, true), 0, -1},
        {"folded without a write", state(-1, 55, false), -1, 55},
        {"new alarm flagged", state(100, -1, true), 100, -1},
        {"not in the batch", std::nullopt, -1, -1},
    };
    AlarmSetup setup;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const boost::uuids::uuid uuid = utils::generateUuid();
        if (entry.state) {
            setup.worker->detectionsByUuid[uuid] = *entry.state;
        }
        // Both answers come from the stored state alone, so no alarm step has to run first.
        EXPECT_EQ(setup.worker->saveReportIncidents(uuid), entry.incidents);
        EXPECT_EQ(setup.worker->completeFloodPrevention(uuid), entry.flood);
    }
}

}  // namespace
