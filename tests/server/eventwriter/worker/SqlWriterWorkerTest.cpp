// The writer worker's frame over a real configuration, a pool of recording connections and the
// data access fake: what its construction does and refuses, and the flush's order of save
// steps, its gates, its clear-down and what a failing step leaves. The save steps are recorded
// by a GoogleMock subclass, so the order checked is the one the flush really runs.

#include "server/eventwriter/worker/SqlWriterWorker.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using writer_state_test::recordNamed;
using writer_state_test::TestProcess;
using writer_worker_test::makeTestWorker;
using writer_worker_test::numberedUuid;
using writer_worker_test::WorkerEnvironment;

// The flush's save steps without arguments, in the order a mode 3 flush runs them.
#define NORVS_FLUSH_TEST_STEPS(X)                                                               \
    X(handOverModuleIdentities)                                                                 \
    X(saveModules)                                                                              \
    X(saveModuleOrigins)                                                                        \
    X(saveModuleStatistics)                                                                     \
    X(saveModuleFileOrigins)                                                                    \
    X(saveModulesMetadata) X(saveModulesCloudData) X(saveModulePaths) X(saveNewProcesses)       \
        X(saveSeenModules) X(saveLoadedModules) X(saveEvents) X(saveProcessEnds) X(saveScripts) \
            X(saveProcessesFlags) X(saveCompromisedProcesses) X(saveAlarms) X(resolveAlarms)    \
                X(saveProcessStatistics) X(saveModuleDrops) X(saveProcessAccess)                \
                    X(processEnableExclusionSuggestion) X(saveProcessSuspiciousModules)         \
                        X(saveDiagnosticData) X(saveRuleMatchedSequenceStep)                    \
                            X(saveThresholdHitEvents)

// The real flush runs while each save step is replaced by a mock that writes nothing. The mock
// methods and their recording actions are generated from the same step list, so a step added to
// the list gets both. Since nothing is stored, a test must not expect results of a step, such as a
// process receiving its row, unless it supplies them itself.
class StepRecordingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::SqlWriterWorker;

// Because of the override specifier, a name in the list that is not a virtual method of the worker
// with this signature fails to compile.
#define NORVS_MOCK_FLUSH_STEP(step) MOCK_METHOD(void, step, (), (override));
    NORVS_FLUSH_TEST_STEPS(NORVS_MOCK_FLUSH_STEP)
#undef NORVS_MOCK_FLUSH_STEP
    MOCK_METHOD(bool, visitFileRenameEvent, (FileRenameEvent*), (override));
    // The last parameter type stands in its own parentheses because the comma inside std::array
    // would otherwise split the macro argument.
    MOCK_METHOD(void, saveSandvexSubmission,
                (std::int64_t, std::int32_t, utils::TimePoint,
                 (const std::optional<std::array<std::uint8_t, 32>>&)),
                (override));

    // Every step appends its name to `calls`.
    void recordInto(std::vector<std::string>* calls) {
// #step turns the method name into the recorded text, so the names in the expected lists must
// match the method names exactly. This is only the default action: a test that sets its own action
// with EXPECT_CALL must push the name itself.
#define NORVS_RECORD_FLUSH_STEP(step) \
    ON_CALL(*this, step()).WillByDefault([calls] { calls->push_back(#step); });
        NORVS_FLUSH_TEST_STEPS(NORVS_RECORD_FLUSH_STEP)
#undef NORVS_RECORD_FLUSH_STEP
        ON_CALL(*this, saveSandvexSubmission(_, _, _, _))
            .WillByDefault([calls](std::int64_t moduleId, std::int32_t, utils::TimePoint,
                                   const std::optional<std::array<std::uint8_t, 32>>&) {
                // The module id is part of the entry, so a test can tell which outcomes were saved
                // and in what order.
                calls->push_back("saveSandvexSubmission " + std::to_string(moduleId));
            });
    }

    using SqlWriterWorker::alarmsThreshold;
    using SqlWriterWorker::detectionsByUuid;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::eventsThreshold;
    using SqlWriterWorker::finishedDiagnosticTasks;
    using SqlWriterWorker::moduleIndex;
    using SqlWriterWorker::sandvexResults;
};

// Writes into the same list as the worker's steps, so its place among them can be checked. A test
// fills asked before the flush and reads answers afterwards; the two lists correspond by position.
class RecordingIncidents final : public IIncidentsWriter {
public:
    explicit RecordingIncidents(std::vector<std::string>* calls) : calls_(calls) {}
    void addReportIncident(const ReportIncidentEvent&) override {}
    void addAttachAlarmsToIncident(const AttachAlarmsToIncidentEvent&) override {}
    void setAlarmIdResolver(AlarmIdResolver resolver) override {
        // Handing over the resolver is recorded as a step of its own, because commit() uses the
        // stored resolver and so must come after it.
        calls_->push_back("incidents resolver");
        resolver_ = std::move(resolver);
    }
    // Runs the resolver as a real incidents writer would while it commits.
    void commit() override {
        calls_->push_back("incidents commit");
        for (const auto& uuid : asked) {
            answers.push_back(resolver_(uuid));
        }
    }
    std::vector<boost::uuids::uuid> asked;
    std::vector<std::int32_t> answers;

private:
    std::vector<std::string>* calls_;
    AlarmIdResolver resolver_;
};

// Works like the incidents recorder, except that the resolver arrives as an argument of complete()
// and is used only during that call.
class RecordingFloodPrevention final : public AlarmsFloodPrevention {
public:
    explicit RecordingFloodPrevention(std::vector<std::string>* calls) : calls_(calls) {}
    bool check(const AlarmEvent&) override { return false; }
    void complete(const AlarmIdResolver& resolver) override {
        calls_->push_back("flood prevention complete");
        for (const auto& uuid : asked) {
            answers.push_back(resolver(uuid));
        }
    }
    std::vector<boost::uuids::uuid> asked;
    std::vector<std::int32_t> answers;

private:
    std::vector<std::string>* calls_;
};

// The order of a mode 1 flush. Unlike the event order, it begins with handOverModuleIdentities and
// includes saveModuleFileOrigins.
const std::vector<std::string> kModuleOnlySteps{"handOverModuleIdentities", "saveModules",
                                                "saveModuleOrigins",        "saveModuleStatistics",
                                                "saveModuleFileOrigins",    "saveModulesMetadata",
                                                "saveModulesCloudData"};

// The order of a flush that stores events, the same for modes 2 and 3. Tests also cut it by
// position: the first four entries are the module steps that run in each mode with no module-only
// work, and the first nine end with saveEvents. Inserting or moving a step near the front
// therefore means checking those numbers too.
const std::vector<std::string> kEventSteps{"saveModules",
                                           "saveModuleOrigins",
                                           "saveModulesMetadata",
                                           "saveModulesCloudData",
                                           "saveModulePaths",
                                           "saveNewProcesses",
                                           "saveSeenModules",
                                           "saveLoadedModules",
                                           "saveEvents",
                                           "saveProcessEnds",
                                           "saveScripts",
                                           "saveProcessesFlags",
                                           "saveCompromisedProcesses",
                                           "saveAlarms",
                                           "resolveAlarms",
                                           "saveProcessStatistics",
                                           "saveModuleStatistics",
                                           "saveModuleDrops",
                                           "saveProcessAccess",
                                           "processEnableExclusionSuggestion",
                                           "incidents resolver",
                                           "incidents commit",
                                           "saveProcessSuspiciousModules",
                                           "saveDiagnosticData",
                                           "saveRuleMatchedSequenceStep",
                                           "saveThresholdHitEvents",
                                           "flood prevention complete"};

// A worker whose steps are recorded, with both outside receivers of the flush.
struct FlushRun {
    // The members depend on their order. calls must exist before the two receivers take its
    // address, and worker is declared last so that it is destroyed before the environment and
    // receivers it points to. The task callback captures this, so the object must stay where it
    // was built.
    explicit FlushRun(SqlSyncWriter::Mode mode = SqlSyncWriter::kDefaultMode,
                      boost::optional<SqlSyncWriter::TimestampThresholds> thresholds = boost::none)
        : incidents(&calls), flood(&calls) {
        worker = makeTestWorker<NiceMock<StepRecordingWorker>>(
            env, mode, thresholds, &flood, &incidents,
            [this](const std::unordered_set<int>& tasks) {
                // Records only how many tasks were handed over, since the order of an unordered
                // set is not fixed.
                calls.push_back("onBatchGroups " + std::to_string(tasks.size()));
            });
        // Recording begins after construction, so the list holds only what later calls do.
        worker->recordInto(&calls);
    }
    void addRecords(int count) {
        for (int i = 0; i < count; ++i) {
            // The texts r0, r1 and so on let a test recognise a record after it has been moved to
            // another list.
            worker->eventRecords.push_back(recordNamed(L"r" + std::to_wstring(i)));
        }
    }

    WorkerEnvironment env;
    std::vector<std::string> calls;
    RecordingIncidents incidents;
    RecordingFloodPrevention flood;
    std::unique_ptr<NiceMock<StepRecordingWorker>> worker;
};

TEST(SqlWriterWorkerFlush, StepsOfEachMode) {
    struct Case {
        SqlSyncWriter::Mode mode;
        std::vector<std::string> steps;
    };
    // Mode 0 has neither the module-only nor the event work, which leaves just the first four
    // steps.
    const std::vector<std::string> moduleSteps(kEventSteps.begin(), kEventSteps.begin() + 4);
    const Case cases[] = {
        {1, kModuleOnlySteps}, {2, kEventSteps}, {3, kEventSteps}, {0, moduleSteps}};
    for (const Case& c : cases) {
        FlushRun run(c.mode);
        run.addRecords(2);
        run.worker->flush();
        EXPECT_EQ(run.calls, c.steps) << "mode " << c.mode;
        // Without event work the records wait for a flush that stores events.
        EXPECT_EQ(run.worker->recordCount(), (c.mode & 2) != 0 ? 0u : 2u) << "mode " << c.mode;
    }
}

TEST(SqlWriterWorkerFlush, ModeChangedByTheWriterAppliesToTheNextFlush) {
    FlushRun run(3);
    // The mode is changed after the worker was built, so the flush has to read it anew and not use
    // the value from construction.
    run.worker->mode = 1;
    run.worker->flush();
    EXPECT_EQ(run.calls, kModuleOnlySteps);
}

TEST(SqlWriterWorkerFlush, BatchBeforeBothThresholdsIsKeptWithOnlyTheModuleStatistics) {
    FlushRun run(3, SqlSyncWriter::TimestampThresholds{1000, 2000});
    run.addRecords(3);
    // Both values are one short of their thresholds, 999 against 1000 and 1999 against 2000, so
    // neither is reached.
    run.worker->eventsThreshold.latest = 999;
    run.worker->alarmsThreshold.latest = 1999;
    run.worker->flush();
    std::vector<std::string> expected(kEventSteps.begin(), kEventSteps.begin() + 4);
    // The statistics follow the module steps directly here. In a stored batch they come later,
    // after the process statistics.
    expected.push_back("saveModuleStatistics");
    EXPECT_EQ(run.calls, expected);
    EXPECT_EQ(run.worker->recordCount(), 3u);
    EXPECT_THAT(run.env.reporting.messagesAt(ReportingLevelDebug),
                testing::Contains("SqlWriter: Batch of 3 events ignored"));

    // One threshold reached is enough: the whole batch is stored.
    run.calls.clear();
    // A value equal to its threshold counts as reached. The events value is still 999, so the
    // alarms alone let the whole batch through.
    run.worker->alarmsThreshold.latest = 2000;
    run.worker->flush();
    EXPECT_EQ(run.calls, kEventSteps);
    EXPECT_EQ(run.worker->recordCount(), 0u);
}

TEST(SqlWriterWorkerFlush, FailingStepLeavesTheRestForTheNextFlush) {
    FlushRun run;
    run.addRecords(2);
    auto process = std::make_shared<TestProcess>(nullptr);
    // The number is an index into the batch and points to r1. Because saveNewProcesses is a mock,
    // this process never gets its row and stays pending through both flushes.
    process->startRecord = 1;
    run.env.processCache->addProcess(*test_support::makeProcess(100), process);
    run.worker->detectionsByUuid[numberedUuid(1)] = DetectionState{7, -1, false, 0, nullptr};
    EXPECT_CALL(*run.worker, saveEvents())
        .WillOnce([&] {
            // This action replaces the recording default, so the step has to add its own name to
            // the list.
            run.calls.push_back("saveEvents");
            throw std::runtime_error("disk full");
        })
        .WillOnce([&] { run.calls.push_back("saveEvents"); });

    EXPECT_THROW(run.worker->flush(), std::runtime_error);
    // The first nine entries end with saveEvents, so the failing step itself is listed and nothing
    // after it ran.
    const std::vector<std::string> upToFailure(kEventSteps.begin(), kEventSteps.begin() + 9);
    EXPECT_EQ(run.calls, upToFailure);
    // The batch and the detections are cleared only after a complete flush, so the next one can
    // repeat the work with the same data.
    EXPECT_EQ(run.worker->recordCount(), 2u);
    EXPECT_EQ(run.worker->detectionsByUuid.size(), 1u);
    // The process still waiting for its row carried its record out of the failed batch.
    EXPECT_EQ(run.env.processCache->carryOverRecords().size(), 1u);

    run.calls.clear();
    run.worker->flush();
    EXPECT_EQ(run.calls, kEventSteps);
    // Only the pending process's record is left: back at the front of the next batch.
    EXPECT_EQ(run.worker->recordCount(), 1u);
    EXPECT_EQ(process->startRecord, 0u);
    EXPECT_TRUE(run.env.processCache->carryOverRecords().empty());
    EXPECT_TRUE(run.worker->detectionsByUuid.empty());
}

TEST(SqlWriterWorkerConsume, FailingVisitKeepsThePendingRecordsAndTheBatch) {
    FlushRun run;
    run.addRecords(2);
    auto process = std::make_shared<TestProcess>(nullptr);
    // Index 0 is a valid position, so the process refers to r0, the record looked for in the
    // carried list below.
    process->startRecord = 0;
    run.env.processCache->addProcess(*test_support::makeProcess(100), process);
    FileRenameEvent event(nullptr, utils::TimePoint{});
    EXPECT_CALL(*run.worker, visitFileRenameEvent(&event))
        .WillOnce([](FileRenameEvent*) -> bool { throw std::runtime_error("bad path"); })
        .WillOnce(Return(true));
    // The exception reaches the caller, but the record of the pending process has been copied to
    // the cache first, so it survives even if this worker is given up.
    EXPECT_THROW(run.worker->consume(&event), std::runtime_error);
    // Stops the test here if the list is empty, because the next line reads its first element.
    ASSERT_EQ(run.env.processCache->carryOverRecords().size(), 1u);
    EXPECT_EQ(run.env.processCache->carryOverRecords()[0].target.secondText, L"r0");
    EXPECT_EQ(run.worker->recordCount(), 2u);
    // A failed visit does not block the worker: the same event is accepted on the next call, and
    // the result is the one the visit returned.
    EXPECT_TRUE(run.worker->consume(&event));
}

TEST(SqlWriterWorkerFlush, ReceiversResolveAlarmsOfTheBatch) {
    FlushRun run;
    run.worker->detectionsByUuid[numberedUuid(1)] = DetectionState{7, -1, false, 0, nullptr};
    // Folded into an existing alarm.
    run.worker->detectionsByUuid[numberedUuid(2)] = DetectionState{0, 5, false, 0, nullptr};
    run.worker->detectionsByUuid[numberedUuid(3)] = DetectionState{9, -1, true, 0, nullptr};
    // The fourth uuid has no detection in the batch, so it covers the unknown alarm.
    const std::vector<boost::uuids::uuid> asked{numberedUuid(1), numberedUuid(2), numberedUuid(3),
                                                numberedUuid(4)};
    run.incidents.asked = asked;
    run.flood.asked = asked;
    run.worker->flush();
    // The incidents side gets the first number of the state: 7, 0 and 9, and -1 for the unknown
    // uuid. The folded alarm gives 0 here, not the 5 of the alarm it was folded into.
    EXPECT_THAT(run.incidents.answers, ElementsAre(7, 0, 9, -1));
    // The flood prevention gets the 5 for the folded alarm and -1 for the third detection, whose
    // flag is set, although that one has the number 9. The two resolvers are therefore not
    // interchangeable.
    EXPECT_THAT(run.flood.answers, ElementsAre(7, 5, -1, -1));
}

TEST(SqlWriterWorkerFlush, SandboxOutcomesAndFinishedTasksAreHandedOnOnce) {
    FlushRun run;
    auto outcome = [](std::int32_t kind, std::int32_t state, std::int64_t moduleId) {
        SandvexResult result;
        result.kind = kind;
        result.state = state;
        result.moduleId = moduleId;
        return result;
    };
    // Of these five, only kind 0 with state 1 or 2 leads to a submission, so modules 11 and 15 are
    // expected. States 0 and -1 are passed over, and so is kind 1 even with state 1.
    for (const SandvexResult& result : {outcome(0, 1, 11), outcome(0, 0, 12), outcome(0, -1, 13),
                                        outcome(1, 1, 14), outcome(0, 2, 15)}) {
        run.worker->sandvexResults.push_back(result);
    }
    run.worker->finishedDiagnosticTasks = {4, 5};
    run.worker->flush();
    std::vector<std::string> expected = kEventSteps;
    // The outcomes are saved after all other steps, in the order they were queued, and the
    // finished tasks are reported last.
    expected.insert(expected.end(),
                    {"saveSandvexSubmission 11", "saveSandvexSubmission 15", "onBatchGroups 2"});
    EXPECT_EQ(run.calls, expected);
    // The queue is emptied completely, including the outcomes that led to no submission.
    EXPECT_TRUE(run.worker->sandvexResults.empty());
    EXPECT_TRUE(run.worker->finishedDiagnosticTasks.empty());

    // A second flush records no outcome again.
    run.calls.clear();
    run.worker->flush();
    // With no finished tasks left, the callback is not called at all, not even with an empty set.
    EXPECT_EQ(run.calls, kEventSteps);
}

TEST(SqlWriterWorkerConstruction, ChecksTheConnectionStartsTheCountersAndRestoresRecords) {
    WorkerEnvironment env;
    auto process = std::make_shared<TestProcess>(std::make_shared<writer_state_test::TestModule>(
        3, UniqueModuleIdentifier(test_support::sha1Of(3), {})));
    env.processCache->addProcess(*test_support::makeProcess(100), process);
    env.processCache->carryOverRecords().push_back(recordNamed(L"carried 1"));
    env.processCache->carryOverRecords().push_back(recordNamed(L"carried 2"));
    // The position is an index into the carried records and points to "carried 2".
    process->carriedAt = 1;
    // The answer is true but no range is written, which stands for an empty table and makes the
    // counter begin at kFirstId. WillOnce also limits the read to one, which the second worker
    // below relies on.
    EXPECT_CALL(*env.dataAccess, getMinMax(testing::StrEq("events"), testing::StrEq("eventId"), _))
        .WillOnce(Return(true));
    EXPECT_CALL(*env.dataAccess,
                getMinMax(testing::StrEq("processes"), testing::StrEq("processId"), _))
        .WillOnce(Return(true));

    auto worker = makeTestWorker<NiceMock<StepRecordingWorker>>(env);
    // The connection check takes a single connection when it succeeds, asked for with ten
    // attempts.
    EXPECT_EQ(env.pool.requests, 1);
    EXPECT_EQ(env.pool.lastAttempts, 10);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), sql_writer_ids::kFirstId);
    ASSERT_EQ(worker->recordCount(), 2u);
    EXPECT_EQ(worker->eventRecords[0].target.secondText, L"carried 1");
    // The records are moved, not copied. If they stayed in the cache, the next worker would
    // restore them a second time.
    EXPECT_TRUE(env.processCache->carryOverRecords().empty());
    // The restored records are the first in an empty batch, so index 1 in the carried list is also
    // index 1 in the new batch.
    EXPECT_EQ(process->startRecord, std::optional<std::size_t>(1));
    EXPECT_THAT(env.reporting.messagesAt(ReportingLevelDebug),
                testing::Contains("SqlWriter: Restore 2 events from previous batches"));
    // The image module of the cached process is known without a lookup.
    EXPECT_EQ(worker->moduleIndex.size(), 1u);
    EXPECT_EQ(worker->settings().nimbraWhitelistedReputation, 7u);
    // Code 33 is among those marked by default and 34 is not. The high code 250 must be answered
    // with false as well.
    EXPECT_TRUE(worker->isOperationFilteredOut(33));
    EXPECT_FALSE(worker->isOperationFilteredOut(34));
    EXPECT_FALSE(worker->isOperationFilteredOut(250));

    // A second worker of the process asks no maxima (the expectations above allow one each).
    auto second = makeTestWorker<NiceMock<StepRecordingWorker>>(env);
    // The first worker has already taken the carried records, so nothing is left to restore.
    EXPECT_EQ(second->recordCount(), 0u);
}

TEST(SqlWriterWorkerConstruction, FailsOnAnUnreachableDatabaseOrAnUnsupportedMask) {
    {
        WorkerEnvironment env;
        env.pool.failWith = writer_worker_test::kLostConnection;
        // The counters must not be read when the connection check fails, which fixes the order of
        // the two steps in the constructor.
        EXPECT_CALL(*env.dataAccess, getMinMax(_, _, _)).Times(0);
        EXPECT_THROW(makeTestWorker<SqlWriterWorker>(env), dbc::SQLException);
        // A lost connection is retried with a new request each time, so the pool is asked ten
        // times before the error leaves the constructor.
        EXPECT_EQ(env.pool.requests, 10);
    }
    {
        WorkerEnvironment env("filterOutDatabaseEvents=32768\n");
        try {
            makeTestWorker<SqlWriterWorker>(env);
            ADD_FAILURE() << "the worker was built";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "not supported value to initialize event filters!");
        }
        // The settings are read before the pool is touched, so an unsupported mask stops the
        // construction without a single connection request.
        EXPECT_EQ(env.pool.requests, 0);
    }
}

#undef NORVS_FLUSH_TEST_STEPS

}  // namespace
