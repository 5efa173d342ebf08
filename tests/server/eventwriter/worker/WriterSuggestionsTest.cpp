// The flush steps that tie rule results to the batch's alarms, on a recording connection: the
// enable-exclusion suggestion and its barrier, diagnostic reports and the detection limit of
// their task, and the rule matches with their age cut-off and the fields a threshold hit lacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/eventwriter/worker/SuggestionsTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/groups/Node.h"
#include "support/MockGroupsManager.h"

namespace {

using writer_worker_test::RecordingNotificationHandler;
using writer_worker_test::SharedRecordingPool;
using writer_worker_test::SuggestionsWorker;
using writer_worker_test::WorkerEnvironment;
using Bindings = test_support::RecordingConnection::Bindings;
using Binding = test_support::RecordingConnection::Binding;
using Suggestions = std::vector<std::pair<std::int32_t, std::int32_t>>;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kSuggestionsNow = 1'700'000'000'000'000;
// The rule-match age the test workers are built with: one day.
constexpr std::int64_t kSuggestionsMatchAge = 86'400'000'000;

// Fixture that owns a worker together with the environment, connection log and notification
// handler it works on. Tests put alarms, detections and pending reports straight into the worker's
// members, script the answers of the queries, call one flush step and then read the recorded
// statements. Call start() first: the helpers dereference worker_, env_ and pool_, which are null
// until then.
class WriterSuggestions : public ::testing::Test {
protected:
    // Builds a fresh worker and can run several times in one test, as the case loops do. The old
    // worker goes first because it holds raw pointers into the environment and pool that are
    // replaced next. The handler and groups_ outlive a restart, so recorded suggestions are
    // cleared by hand, while anything set on groups_ stays in force.
    void start(const std::string& serverSettings = "", std::shared_ptr<INode> computer = nullptr) {
        worker_.reset();
        env_ = std::make_unique<WorkerEnvironment>(serverSettings);
        pool_ = std::make_unique<SharedRecordingPool>();
        handler_.suggestions.clear();
        // With no node given, the environment's own computer is kept.
        if (computer != nullptr) {
            env_->computer = std::move(computer);
        }
        worker_ = std::make_unique<SuggestionsWorker>(
            &env_->reporting, pool_.get(), &groups_, env_->computer, nullptr,
            env_->configuration.get(), SqlSyncWriter::kDefaultMode, &env_->statements, nullptr,
            nullptr, &handler_, nullptr, env_->dataAccess.get(), env_->processCache,
            &env_->cacheStats, nullptr, nullptr, nullptr, boost::none, SqlSyncWriter::StartTime{},
            std::function<void()>{}, std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(kSuggestionsMatchAge), writer_worker_test::noSleep());
        // A fixed clock makes the age cut-off exact: one day before kSuggestionsNow, 2023-11-13
        // 22:13:20.
        worker_->ruleMatchClock = [] { return utils::toTimePoint(kSuggestionsNow); };
    }

    void addRuleAlarm(std::int32_t family, std::int32_t alarmId) {
        worker_->addRuleAlarm(family, alarmId);
    }

    // What the exclusions query of `families` answers: one row per exclusion id.
    void answerExclusions(const std::string& families, const std::vector<std::string>& ids) {
        std::vector<test_support::TableResultSet::Row> rows;
        for (const std::string& id : ids) {
            rows.push_back({id});
        }
        // The answer is found by the full text of the formatted statement, so the family list must
        // match the worker's in order and repeats: "70,71" and "71,70" are two different keys. The
        // log belongs to the current pool, so answers have to be set after start().
        pool_->connection->log
            ->answers[formatStatement(&env_->statements, ESqlStatement::GET_EXCLUSIONS_FOR_RULE_IDS,
                                      families)
                          .text] = rows;
    }

    // Counting the queries tells an exclusion that was never asked about from one that was asked
    // about and not found.
    std::size_t exclusionQueries() const {
        std::size_t count = 0;
        for (const auto& statement : pool_->connection->log->statements) {
            count += statement.id == ESqlStatement::GET_EXCLUSIONS_FOR_RULE_IDS ? 1 : 0;
        }
        return count;
    }

    // Scripts the rows of a prepared statement, keyed by its text as stored, with no arguments
    // formatted in. A statement left without an answer plays the part of a missing row.
    void answerPrepared(ESqlStatement id, std::vector<test_support::TableResultSet::Row> rows) {
        pool_->connection->log->preparedAnswers[env_->statements.getStatement(id).text] = {
            std::move(rows)};
    }

    // Queues a report for a task. The detection number becomes a uuid through numberedUuid, the
    // same mapping addDetection uses, so equal numbers tie the report to its alarm.
    void addDiagnostic(std::int32_t taskId, std::uint8_t detection) {
        worker_->pendingDiagnostics.emplace(
            taskId,
            SuggestionsWorker::PendingDiagnostic{taskId, "report of " + std::to_string(taskId),
                                                 utils::toTimePoint(kSuggestionsNow),
                                                 writer_worker_test::numberedUuid(detection)});
    }

    // Gives detection n its alarm id. The tests use 0 and -1 for detections that have no alarm row
    // to refer to, and leave the call out for a detection the worker doesn't know at all.
    void addDetection(std::uint8_t n, std::int32_t alarmId) {
        worker_->detectionsByUuid[writer_worker_test::numberedUuid(n)].alarmId = alarmId;
    }

    // The hash is one repeated byte, so its bound hex form is easy to predict. Step fields are not
    // part of this base record; a sequence step adds them itself.
    RuleMatchInfo match(std::int32_t ruleId, std::uint8_t detection, std::int64_t time) {
        RuleMatchInfo info;
        info.ruleId = ruleId;
        info.alarmUuid = writer_worker_test::numberedUuid(detection);
        info.aggregateHash.fill(0xAB);
        info.triggerTime = utils::toTimePoint(time);
        return info;
    }

    std::unique_ptr<WorkerEnvironment> env_;
    std::unique_ptr<SharedRecordingPool> pool_;
    RecordingNotificationHandler handler_;
    ::testing::NiceMock<MockGroupsManager> groups_;
    // Declared last so that it is destroyed first, while the environment, pool, handler and groups
    // manager it points to are still alive.
    std::unique_ptr<SuggestionsWorker> worker_;
};

// The sum of both counts is held against the barrier, which is 10 by default and is reached by
// equality: 4 stored and 6 from the batch suffice, 9 do not. Below it the exclusions query isn't
// even sent.
TEST_F(WriterSuggestions, TheBarrierCountsStoredAndBatchHits) {
    struct Case {
        const char* name;
        const char* settings;
        std::int64_t storedHits;
        std::int64_t batchHits;
        bool suggested;
    };
    const Case cases[] = {
        {"nine hits", "", 0, 9, false},
        {"ten hits", "", 0, 10, true},
        {"stored hits count too", "", 4, 6, true},
        {"a barrier of its own", "DisabledExclusionHitCountNotificationBarrier=3\n", 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        addRuleAlarm(70, 30);
        addRuleAlarm(71, 31);
        worker_->exclusionHits[5] = {c.storedHits, c.batchHits, {0, 1}};
        // Answered in the failing case too, so a missing suggestion can only come from the count.
        answerExclusions("70,71", {"5"});
        worker_->processEnableExclusionSuggestion();
        EXPECT_EQ(exclusionQueries(), c.suggested ? 1u : 0u);
        EXPECT_EQ(handler_.suggestions, (c.suggested ? Suggestions{{5, 31}} : Suggestions{}));
    }
}

// Positions index the alarms of the current batch, so they must not outlive it, whereas the counts
// must. Here 5 hits and then 5 more reach the barrier of 10 in the second batch.
TEST_F(WriterSuggestions, HitsOfEarlierBatchesAddUpWhileTheirPositionsAreDropped) {
    start();
    addRuleAlarm(70, 30);
    worker_->exclusionHits[5] = {0, 5, {0}};
    answerExclusions("70", {"5"});
    worker_->processEnableExclusionSuggestion();
    EXPECT_TRUE(handler_.suggestions.empty());

    worker_->clearBatch();
    // at() also proves that clearBatch keeps the entry itself. A leftover position 0 would now
    // point at alarm 44, which the earlier hits had nothing to do with.
    EXPECT_TRUE(worker_->exclusionHits.at(5).alarmPositions.empty());
    // The second batch's only alarm takes the position the first batch's had.
    addRuleAlarm(71, 44);
    worker_->exclusionHits[5].batchHits += 5;
    worker_->exclusionHits[5].alarmPositions.push_back(0);
    answerExclusions("71", {"5"});
    worker_->processEnableExclusionSuggestion();
    EXPECT_EQ(handler_.suggestions, (Suggestions{{5, 44}}));
}

// Newest means the greatest alarm id, not the last position: 12, 40, 7 gives 40. With 0 and -1 the
// greatest is 0, which names no alarm row, so the query runs but nothing is suggested.
TEST_F(WriterSuggestions, TheSuggestionNamesTheNewestAlarmOfItsHits) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> alarmIds;
        Suggestions expected;
    };
    const Case cases[] = {
        {"the greatest id", {12, 40, 7}, {{5, 40}}},
        {"a duplicate alarm is newest", {0, -1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        std::vector<std::size_t> positions;
        for (const std::int32_t id : c.alarmIds) {
            // The size before the insertion is the index the new alarm will get.
            positions.push_back(worker_->ruleAlarmRecords.size());
            addRuleAlarm(70, id);
        }
        worker_->exclusionHits[5] = {10, 0, positions};
        // The list holds one family per position and keeps repeats, so three alarms of family 70
        // give "70,70,70".
        answerExclusions(c.alarmIds.size() == 3 ? "70,70,70" : "70,70", {"5"});
        worker_->processEnableExclusionSuggestion();
        EXPECT_EQ(exclusionQueries(), 1u);
        EXPECT_EQ(handler_.suggestions, c.expected);
    }
}

// An exclusion the query does not return leaves the exclusions after it their suggestions; one
// whose positions all lie past the batch's alarms asks nothing.
TEST_F(WriterSuggestions, AnExclusionNotFoundLeavesTheNextOnesTheirSuggestions) {
    start();
    addRuleAlarm(70, 30);
    addRuleAlarm(71, 31);
    // Exclusion 3 asks for "70,71" and gets only 4 back, so it has no suggestion. Exclusion 4 asks
    // for "71,70" and is found behind 2, which shows that the whole result is searched and not
    // just its first row. Exclusion 6 has positions 2 and 9 with only two alarms present, so it
    // sends no query, leaving two in all.
    worker_->exclusionHits[3] = {10, 0, {0, 1}};
    worker_->exclusionHits[4] = {10, 0, {1, 0}};
    worker_->exclusionHits[6] = {10, 0, {2, 9}};
    answerExclusions("70,71", {"4"});
    answerExclusions("71,70", {"2", "4"});
    worker_->processEnableExclusionSuggestion();
    EXPECT_EQ(exclusionQueries(), 2u);
    EXPECT_EQ(handler_.suggestions, (Suggestions{{4, 31}}));
}

TEST_F(WriterSuggestions, ReportsWithoutAnAlarmRowAreDroppedBeforeAnyStatement) {
    start();
    addDetection(2, 0);
    addDetection(3, -1);
    addDetection(4, 9);
    addDiagnostic(11, 1);
    addDiagnostic(12, 2);
    addDiagnostic(13, 3);
    // Three ways to lack an alarm row: detection 1 is unknown, 2 has id 0 and 3 has id -1. The
    // return value is the number of reports dropped.
    EXPECT_EQ(SuggestionsWorker::dropDiagnosticsWithoutAlarm(worker_->pendingDiagnostics, *worker_),
              3u);
    EXPECT_EQ(worker_->pendingDiagnostics.size(), 0u);

    addDiagnostic(11, 1);
    addDiagnostic(14, 4);
    EXPECT_EQ(SuggestionsWorker::dropDiagnosticsWithoutAlarm(worker_->pendingDiagnostics, *worker_),
              1u);
    ASSERT_EQ(worker_->pendingDiagnostics.count(14), 1u);

    // Report 14 has a real alarm and would cause statements, so it is removed before checking that
    // a flush with nothing left to store prepares none.
    worker_->pendingDiagnostics.clear();
    addDiagnostic(12, 2);
    worker_->saveDiagnosticData();
    EXPECT_TRUE(pool_->connection->log->prepared.empty());
    EXPECT_TRUE(worker_->pendingDiagnostics.empty());
}

// The report is stored in every case, with the limit bound beside it. Finishing then needs both a
// stored count that has reached the limit and an active flag, so an inactive task with 7 reports
// against a limit of 3 is left alone. The status is read even when the count is below the limit.
TEST_F(WriterSuggestions, AnActiveTaskAtItsLimitIsFinished) {
    struct Case {
        const char* name;
        const char* settings;
        std::int32_t boundLimit;
        const char* stored;
        const char* active;
        bool finished;
    };
    const Case cases[] = {
        {"at the limit", "DiagnosticDetectionLimit=3\n", 3, "3", "1", true},
        {"below it", "DiagnosticDetectionLimit=3\n", 3, "2", "1", false},
        {"inactive at it", "DiagnosticDetectionLimit=3\n", 3, "3", "0", false},
        {"inactive past it", "DiagnosticDetectionLimit=3\n", 3, "7", "0", false},
        {"the default limit", "", 20, "20", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        // Without an alarm id above zero the report would be dropped before the update.
        addDetection(1, 9);
        addDiagnostic(12, 1);
        answerPrepared(ESqlStatement::GET_DIAGNOSTIC_TASK_CURRENT_NUMBER_OF_DETECTIONS,
                       {{c.stored}});
        answerPrepared(ESqlStatement::GET_TASK_STATUS, {{c.active}});
        worker_->saveDiagnosticData();
        const auto updates = pool_->runsOf(ESqlStatement::UPDATE_DIAGNOSTIC_TASK);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0], (Bindings{{0, {"setInt", "12"}},
                                        {1, {"setDateTime", "2023-11-14 22:13:20"}},
                                        {2, {"setInt", std::to_string(c.boundLimit)}},
                                        {3, {"setString", "report of 12"}}}));
        EXPECT_EQ(pool_->runsOf(ESqlStatement::GET_TASK_STATUS).size(), 1u);
        EXPECT_EQ(worker_->finishedDiagnosticTasks.contains(12), c.finished);
        EXPECT_TRUE(worker_->pendingDiagnostics.empty());
    }
}

// The first flush finds no count and stops before asking for the status. The second finds a count
// but no status row. Each leaves one debug message, in that order, and neither finishes the task.
TEST_F(WriterSuggestions, ATaskWithoutItsRowsIsLoggedAndSkipped) {
    start();
    addDetection(1, 9);
    addDiagnostic(12, 1);
    worker_->saveDiagnosticData();
    EXPECT_TRUE(pool_->runsOf(ESqlStatement::GET_TASK_STATUS).empty());

    addDiagnostic(12, 1);
    // 25 is past the default limit of 20, so only the missing flag keeps the task from being
    // finished.
    answerPrepared(ESqlStatement::GET_DIAGNOSTIC_TASK_CURRENT_NUMBER_OF_DETECTIONS, {{"25"}});
    worker_->saveDiagnosticData();
    EXPECT_TRUE(worker_->finishedDiagnosticTasks.empty());
    EXPECT_EQ(env_->reporting.messagesAt(ReportingLevelDebug),
              (std::vector<std::string>{
                  "Diagnostic task does not have stored reports, but there should be at least one",
                  "Diagnostic task does not have isActive flag, but it should have"}));
}

TEST_F(WriterSuggestions, MatchesAtTheCutOffAreStoredAndOlderOnesAreNot) {
    start();
    // Times are in microseconds, so cutOff - 1 is the smallest step that makes a match too old.
    const std::int64_t cutOff = kSuggestionsNow - kSuggestionsMatchAge;
    addDetection(1, 21);
    addDetection(2, 22);
    addDetection(3, 0);
    // Of the four matches only the first is stored: the second is too old, the third has alarm id
    // 0 and the fourth has no known detection. Each goes into both lists, which share one insert
    // statement, hence two runs.
    for (auto [detection, time] : std::vector<std::pair<std::uint8_t, std::int64_t>>{
             {1, cutOff}, {2, cutOff - 1}, {3, kSuggestionsNow}, {4, kSuggestionsNow}}) {
        SequenceStepInfo step;
        // Assigns only the base part and leaves the step's own fields as they were constructed.
        static_cast<RuleMatchInfo&>(step) = match(7, detection, time);
        worker_->sequenceStepMatches.push_back(step);
        worker_->thresholdHits.push_back(match(8, detection, time));
    }
    worker_->saveRuleMatchedSequenceStep();
    worker_->saveThresholdHitEvents();
    const auto runs = pool_->runsOf(ESqlStatement::ZADEVU_DUZ_UROVI_VERIV);
    ASSERT_EQ(runs.size(), 2u);
    for (const Bindings& run : runs) {
        EXPECT_EQ(run.at(1).value, "21");
        EXPECT_EQ(run.at(2).value, "2023-11-13 22:13:20");
    }
    // Skipped matches leave the lists as well, so they are not tried again at the next flush.
    EXPECT_TRUE(worker_->sequenceStepMatches.empty());
    EXPECT_TRUE(worker_->thresholdHits.empty());
}

// A sequence step binds its place in the sequence, a threshold hit NULL there; both bind the
// computer's group, or the root of the groups tree for a computer in none.
TEST_F(WriterSuggestions, AThresholdHitBindsNullStepFields) {
    // The ids differ so that the last binding shows which node was used: 77 is the group, 42 the
    // computer itself.
    auto group = std::make_shared<Node>(NodeInfo{}, true, 77, 0, NodeInfo::Uuid{});
    auto computer = std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{});
    computer->setParent(group);
    start("", computer);
    addDetection(1, 21);
    SequenceStepInfo step;
    static_cast<RuleMatchInfo&>(step) = match(7, 1, kSuggestionsNow);
    step.currentStep = 2;
    step.sequenceStepCount = 3;
    worker_->sequenceStepMatches.push_back(step);
    worker_->thresholdHits.push_back(match(8, 1, kSuggestionsNow));
    worker_->saveRuleMatchedSequenceStep();
    worker_->saveThresholdHitEvents();
    std::string hashHex;
    // The hash is 20 bytes, bound as 40 uppercase hex digits.
    for (int i = 0; i < 20; ++i) {
        hashHex += "AB";
    }
    const auto runs = pool_->runsOf(ESqlStatement::ZADEVU_DUZ_UROVI_VERIV);
    ASSERT_EQ(runs.size(), 2u);
    // Sequence steps were saved first, so run 0 is rule 7 and run 1 the threshold hit of rule 8.
    EXPECT_EQ(runs[0], (Bindings{{0, {"setInt", "7"}},
                                 {1, {"setInt", "21"}},
                                 {2, {"setDateTime", "2023-11-14 22:13:20"}},
                                 {3, {"setBytes", hashHex}},
                                 {4, {"setInt", "2"}},
                                 {5, {"setInt", "3"}},
                                 {6, {"setInt", "77"}}}));
    EXPECT_EQ(runs[1].at(0), (Binding{"setInt", "8"}));
    EXPECT_EQ(runs[1].at(4), (Binding{"setNull", ""}));
    EXPECT_EQ(runs[1].at(5), (Binding{"setNull", ""}));
    EXPECT_EQ(runs[1].at(6), (Binding{"setInt", "77"}));

    // Restarting without a node brings back the environment's computer, which has no group, so the
    // root's id 1 is bound. The new pool starts with an empty log, which makes this insert run 0.
    start();
    ON_CALL(groups_, getRoot())
        .WillByDefault(
            ::testing::Return(std::make_shared<Node>(NodeInfo{}, true, 1, 0, NodeInfo::Uuid{})));
    addDetection(1, 21);
    worker_->thresholdHits.push_back(match(8, 1, kSuggestionsNow));
    worker_->saveThresholdHitEvents();
    EXPECT_EQ(pool_->runsOf(ESqlStatement::ZADEVU_DUZ_UROVI_VERIV).at(0).at(6),
              (Binding{"setInt", "1"}));
}

}  // namespace
