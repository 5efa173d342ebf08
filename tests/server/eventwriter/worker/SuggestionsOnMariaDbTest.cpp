// The flush steps that tie rule results to alarms, on a real MariaDB with the project's schema:
// which exclusions the suggestion query finds, a diagnostic task's reports kept up to its
// limit, and rule matches read back by the data access the rule evaluators use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccessSuite.h"
#include "server/eventwriter/worker/SuggestionsTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/groups/Node.h"
#include "server/records/IncidentRuleStateRecords.h"
#include "server/records/ThresholdHitRecords.h"
#include "support/MockGroupsManager.h"

namespace {

using namespace std::chrono_literals;
using writer_worker_test::numberedUuid;
using writer_worker_test::SuggestionsWorker;

// The suite start and each test's preparation take the name from here, so both work on the same
// database.
constexpr const char* kSuggestionsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// A time on 1 February 2024. sys_days counts in UTC, so the result does not depend on the
// machine's time zone: suggestionsTime(10, 5) is the 2024-02-01 10:05:00 that the diagnostic test
// reads back as text.
utils::TimePoint suggestionsTime(int hour, int minute) {
    const auto day = std::chrono::sys_days(std::chrono::year(2024) / 2 / 1);
    return std::chrono::time_point_cast<utils::Duration>(day + std::chrono::hours(hour) +
                                                         std::chrono::minutes(minute));
}

class SuggestionsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kSuggestionsDatabase, ""); }

    void SetUp() override {
        // Without a prepared database SetUp ends here and worker_ stays null, because the worker
        // below is built on the pool.
        if (!prepare(kSuggestionsDatabase,
                     {"exclusions", "exclusions_to_rules", "diagnostic_tasks", "hvr_rule_matches",
                      "hvr_rule_definitions", "hvr_rule_cardinalities", "alarms"})) {
            return;
        }
        // The computer, node 42, sits under group 77. The match test reads 77 back as the scope,
        // so the parent has to be set before any match is saved.
        group_ = std::make_shared<Node>(NodeInfo{}, true, 77, 0, NodeInfo::Uuid{});
        env_.computer = std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{});
        std::static_pointer_cast<Node>(env_.computer)->setParent(group_);
        // The worker keeps working with objects this fixture owns and gets several of them as
        // plain pointers. worker_ is the last member, so it is destroyed before env_,
        // notifications_ and groups_.
        worker_ = std::make_unique<SuggestionsWorker>(
            &env_.reporting, pool_.get(), &groups_, env_.computer, nullptr,
            env_.configuration.get(), SqlSyncWriter::kDefaultMode, &handler_, nullptr, nullptr,
            &notifications_, nullptr, env_.dataAccess.get(), env_.processCache, &env_.cacheStats,
            nullptr, nullptr, nullptr, boost::none, SqlSyncWriter::StartTime{},
            std::function<void()>{}, std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
        // A fixed noon on the day of the test's events, later than the matches at 10:00 and 10:05,
        // so nothing taken from this clock changes with the moment of the run.
        worker_->ruleMatchClock = [] { return suggestionsTime(12, 0); };
    }

    // Queues one report as waiting for the next saveDiagnosticData. The report refers to its
    // detection by uuid, so the same uuid gets an alarm id first: detection 1 stands for alarm
    // 101. Several reports may wait under one task id.
    void addDiagnostic(std::int32_t taskId, std::uint8_t detection, const std::string& report,
                       utils::TimePoint time) {
        worker_->detectionsByUuid[numberedUuid(detection)].alarmId = 100 + detection;
        worker_->pendingDiagnostics.emplace(
            taskId,
            SuggestionsWorker::PendingDiagnostic{taskId, report, time, numberedUuid(detection)});
    }

    // The limit of 2 is what the diagnostic test counts against.
    writer_worker_test::WorkerEnvironment env_{"DiagnosticDetectionLimit=2\n"};
    writer_worker_test::RecordingNotificationHandler notifications_;
    ::testing::NiceMock<MockGroupsManager> groups_;
    std::shared_ptr<INode> group_;
    std::unique_ptr<SuggestionsWorker> worker_;
};

// The exclusions are looked at in id order: the first is not linked to the family of its hits,
// the second is, the third was removed. Only the second is suggested.
TEST_F(SuggestionsOnMariaDb, OnlyALinkedLiveExclusionIsSuggested) {
    run("INSERT INTO exclusions (exclusionId, enabled, removed) VALUES (3, 0, 0), (4, 0, 0), "
        "(5, 0, 1)");
    run("INSERT INTO exclusions_to_rules (exclusionId, ruleFamilyId) VALUES (3, 70), (4, 71), "
        "(5, 71)");
    // Both alarms belong to family 71, which exclusions 4 and 5 are linked to and 3 is not. The
    // suggestion expected below carries 34, the number of the later alarm.
    worker_->addRuleAlarm(71, 30);
    worker_->addRuleAlarm(71, 34);
    // The three exclusions get identical hits, so only their database rows can make the outcome
    // differ.
    for (const std::int32_t exclusion : {3, 4, 5}) {
        worker_->exclusionHits[exclusion] = {10, 0, {0, 1}};
    }
    worker_->processEnableExclusionSuggestion();
    EXPECT_EQ(notifications_.suggestions,
              (std::vector<std::pair<std::int32_t, std::int32_t>>{{4, 34}}));
}

TEST_F(SuggestionsOnMariaDb, ATaskKeepsReportsUpToItsLimit) {
    run("INSERT INTO diagnostic_tasks (taskId, active, creationTime) VALUES "
        "(1, 1, '2024-01-01'), (2, 0, '2024-01-01')");
    // With a limit of 2 the first report leaves the task open at 1 of 2, the second fills it, and
    // the third finds it full. A full active task is reported as finished again even though
    // nothing is added.
    const std::vector<std::tuple<const char*, utils::TimePoint, bool>> batches = {
        {"first", suggestionsTime(10, 0), false},
        {"second", suggestionsTime(10, 5), true},
        {"third", suggestionsTime(10, 9), true},
    };
    for (const auto& [report, time, finished] : batches) {
        SCOPED_TRACE(report);
        addDiagnostic(1, 1, report, time);
        worker_->saveDiagnosticData();
        EXPECT_EQ(worker_->finishedDiagnosticTasks.contains(1), finished);
        // Emptied so that the next round's check speaks of its own save only; otherwise the mark
        // of the second round would satisfy the third.
        worker_->finishedDiagnosticTasks.clear();
    }
    // The third report left no trace: the count stays 2, the body holds two reports joined by a
    // newline, and the last time is 10:05, not 10:09. The rounds share detection 1, so reports are
    // counted, not distinct detections.
    EXPECT_EQ(observed("SELECT CONCAT(storedDetections, '|', reportBody, '|', lastReportTime) "
                       "FROM diagnostic_tasks WHERE taskId = 1"),
              "2|first\nsecond|2024-02-01 10:05:00");

    // An inactive task at its limit is not finished, and takes no report past it either.
    addDiagnostic(2, 2, "a", suggestionsTime(11, 0));
    // These reports wait together for a single save, so the limit must also hold within one batch
    // and not just between flushes.
    addDiagnostic(2, 3, "b", suggestionsTime(11, 1));
    addDiagnostic(2, 4, "c", suggestionsTime(11, 2));
    worker_->saveDiagnosticData();
    EXPECT_TRUE(worker_->finishedDiagnosticTasks.empty());
    EXPECT_EQ(observed("SELECT storedDetections FROM diagnostic_tasks WHERE taskId = 2"), "2");
}

TEST_F(SuggestionsOnMariaDb, MatchesReadBackAsTheRuleEvaluatorsReadThem) {
    // The sequence rule has a stored definition; the threshold rule has none.
    run("INSERT INTO hvr_rule_definitions (ruleId, kind, count, timeSpan) VALUES (7, 1, 3, 120)");
    worker_->detectionsByUuid[numberedUuid(1)].alarmId = 21;
    SequenceStepInfo step;
    step.ruleId = 7;
    step.alarmUuid = numberedUuid(1);
    step.aggregateHash.fill(0xAB);
    step.triggerTime = suggestionsTime(10, 0);
    step.currentStep = 2;
    step.sequenceStepCount = 3;
    worker_->sequenceStepMatches.push_back(step);
    // The hit starts as a copy of the step, so it keeps the detection and the hash; only rule and
    // time are changed.
    RuleMatchInfo hit = step;
    hit.ruleId = 8;
    hit.triggerTime = suggestionsTime(10, 5);
    worker_->thresholdHits.push_back(hit);
    worker_->saveRuleMatchedSequenceStep();
    worker_->saveThresholdHitEvents();

    Sha1Hash hash(StaticBufferHash<20>(step.aggregateHash));
    da::SequenceSteps steps;
    ASSERT_TRUE(access_->getSequenceSteps(&steps));
    // One entry, although a match of rule 8 was saved as well: the sequence read must leave
    // threshold hits out.
    ASSERT_EQ(steps.size(), 1u);
    const auto& [stepKey, events] = *steps.begin();
    EXPECT_EQ(stepKey.ruleId, 7);
    EXPECT_EQ(stepKey.aggregateHash, hash);
    // Count and window come from the definition row of rule 7, 3 matches in 120 seconds, not from
    // the saved match.
    EXPECT_EQ(stepKey.count, 3);
    EXPECT_EQ(stepKey.timeWindow, 120s);
    EXPECT_EQ(stepKey.scope, 77);
    EXPECT_EQ(stepKey.sequenceStepCount, 3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.begin()->currentStep, 2u);
    EXPECT_EQ(events.begin()->alarmId, 21);
    EXPECT_EQ(events.begin()->triggerTime, suggestionsTime(10, 0));

    da::ThresholdHits hits;
    ASSERT_TRUE(access_->getThresholdHits(&hits));
    ASSERT_EQ(hits.size(), 1u);
    const auto& [hitKey, stored] = *hits.begin();
    EXPECT_EQ(hitKey.ruleId, 8);
    // Rule 8 has no definition row, so the read falls back to a count of 1 and a window of 60
    // seconds.
    EXPECT_EQ(hitKey.count, 1);
    EXPECT_EQ(hitKey.timeWindow, 60s);
    EXPECT_EQ(hitKey.scope, 77);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->triggerTime, suggestionsTime(10, 5));
    EXPECT_EQ(observed("SELECT CONCAT(kind, ':', currentStep, ':', sequenceStepCount) FROM "
                       "hvr_rule_matches WHERE ruleId = 8"),
              "2:0:0");
}

}  // namespace
