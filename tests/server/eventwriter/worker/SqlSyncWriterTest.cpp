// The server event writer over the worker's test environment: when it builds its worker and
// process cache, how it turns the worker's failures into results, logs and rethrows, its state
// hand-over and its statistics line. A test subclass builds workers that never sleep in the
// retry loop and whose visits and flush can be made to fail.

#include "server/eventwriter/worker/SqlSyncWriterImpl.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/OperationCode.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/ProcessTestSupport.h"

namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::HasSubstr;
using writer_worker_test::WorkerEnvironment;

// What the next visit or flush of a test worker throws.
struct WorkerFaults {
    std::function<void()> onVisit;
    std::function<void()> onFlush;
    int visits = 0;
};

class FaultyWorker final : public SqlWriterWorker {
public:
    template <typename... Args>
    explicit FaultyWorker(WorkerFaults* faults, Args&&... args)
        : SqlWriterWorker(std::forward<Args>(args)...), faults_(faults) {}

    bool visitFileRenameEvent(FileRenameEvent*) override {
        ++faults_->visits;
        if (auto fault = std::exchange(faults_->onVisit, {})) {
            fault();
        }
        return true;
    }
    void flush() override {
        if (auto fault = std::exchange(faults_->onFlush, {})) {
            fault();
        }
        SqlWriterWorker::flush();
    }
    SqlSyncWriter::Mode currentMode() const { return mode; }

private:
    WorkerFaults* faults_;
};

class TestWriter final : public SqlSyncWriterImpl {
public:
    TestWriter(WorkerEnvironment& env, WorkerFaults* faults)
        : SqlSyncWriterImpl(&env.reporting, &env.pool, env.configuration.get(), nullptr,
                            env.computer, nullptr, &env.statements, nullptr, nullptr, nullptr,
                            nullptr, env.dataAccess, nullptr, nullptr, nullptr, boost::none,
                            SqlSyncWriter::StartTime{}, {}, {},
                            std::chrono::microseconds(86'400'000'000)),
          faults_(faults) {}

    int workersMade = 0;
    FaultyWorker* lastWorker = nullptr;

protected:
    std::unique_ptr<SqlWriterWorker> makeWorker() override {
        ++workersMade;
        auto made = std::make_unique<FaultyWorker>(
            faults_, reporting, connectionManager, groupsManager, computerNode, moduleInfoCache,
            configuration, mode, statements, alarmReporter, telemetryClient, notificationHandler,
            fileDirCache, dataAccess.get(), processCache, &cacheStats, floodPrevention.get(),
            incidentsWriter.get(), delayedWriters.get(), timestampThresholds, startTime,
            onUsersChanged, onBatchGroups, hvrExpirationInterval, writer_worker_test::noSleep());
        lastWorker = made.get();
        return made;
    }

private:
    WorkerFaults* faults_;
};

dbc::my_sql::MySQLException mysqlError(int code) {
    return dbc::my_sql::MySQLException("error " + std::to_string(code), "HY000", code, "");
}

struct WriterRun {
    explicit WriterRun(const std::string& settings = "")
        : env(settings), writer(std::make_unique<TestWriter>(env, &faults)) {}

    bool consumeOne() { return writer->consume(&event); }

    WorkerEnvironment env;
    WorkerFaults faults;
    FileRenameEvent event{nullptr, utils::TimePoint{}};
    std::unique_ptr<TestWriter> writer;
};

TEST(SqlSyncWriter, FlushBeforeAnyEventTouchesNoDatabase) {
    WriterRun run;
    EXPECT_CALL(*run.env.dataAccess, getMinMax(_, _, _)).Times(0);
    run.writer->flush();
    EXPECT_TRUE(run.writer->finish());
    EXPECT_EQ(run.env.pool.requests, 0);
    EXPECT_EQ(run.writer->workersMade, 0);
    EXPECT_EQ(run.writer->getState(), nullptr);
}

TEST(SqlSyncWriter, FirstEventBuildsCacheAndWorkerForEveryLaterEvent) {
    WriterRun run;
    EXPECT_TRUE(run.consumeOne());
    const std::shared_ptr<IState> cache = run.writer->getState();
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(run.consumeOne());
    run.writer->flush();
    EXPECT_EQ(run.writer->workersMade, 1);
    EXPECT_EQ(run.faults.visits, 2);
    EXPECT_EQ(run.writer->getState(), cache);

    run.writer->setMode(SqlSyncWriter::kModuleWork);
    EXPECT_EQ(run.writer->lastWorker->currentMode(), SqlSyncWriter::kModuleWork);
}

TEST(SqlSyncWriter, ConnectionErrorWhileBuildingTheWorkerFailsTheWriterForGood) {
    WriterRun run;
    run.env.pool.failWith = writer_worker_test::kLostConnection;
    EXPECT_THROW(run.consumeOne(), dbc::SQLException);
    EXPECT_EQ(run.env.pool.requests, 10);

    run.env.pool.failWith.reset();
    EXPECT_FALSE(run.consumeOne());
    run.writer->flush();
    EXPECT_EQ(run.env.pool.requests, 10);
    EXPECT_EQ(run.writer->workersMade, 1);
}

TEST(SqlSyncWriter, OtherErrorsOfAnEventAreLoggedAndTheWorkerStays) {
    WriterRun run;
    const std::uint8_t code = getOperationCode(run.event);
    run.faults.onVisit = [] { throw std::runtime_error("boom"); };
    EXPECT_FALSE(run.consumeOne());
    EXPECT_THAT(run.env.reporting.messagesAt(ReportingLevelError),
                Contains("SqlWriter error: boom while processing " + std::to_string(code)));
    // An SQL error that is neither a connection nor a lock error is reported, not rethrown.
    run.faults.onVisit = [] { throw mysqlError(1062); };
    EXPECT_FALSE(run.consumeOne());
    EXPECT_TRUE(run.consumeOne());
    EXPECT_EQ(run.writer->workersMade, 1);
    EXPECT_EQ(run.faults.visits, 3);

    // A lock error of a built worker is rethrown; the worker keeps serving.
    run.faults.onVisit = [] { throw mysqlError(1205); };
    EXPECT_THROW(run.consumeOne(), dbc::SQLException);
    EXPECT_TRUE(run.consumeOne());
    EXPECT_EQ(run.writer->workersMade, 1);
}

TEST(SqlSyncWriter, SettingsErrorBuildsNoWorkerAndTheNextEventTriesAgain) {
    WriterRun run("filterOutDatabaseEvents=40000\n");
    EXPECT_FALSE(run.consumeOne());
    EXPECT_FALSE(run.consumeOne());
    EXPECT_EQ(run.writer->workersMade, 2);
    EXPECT_EQ(run.env.pool.requests, 0);
    EXPECT_THAT(run.env.reporting.messagesAt(ReportingLevelError),
                Contains(HasSubstr("not supported value to initialize event filters! while "
                                   "processing")));
}

TEST(SqlSyncWriter, FlushErrorsAreLoggedOrRethrown) {
    WriterRun run;
    ASSERT_TRUE(run.consumeOne());
    run.faults.onFlush = [] { throw std::runtime_error("no space"); };
    EXPECT_NO_THROW(run.writer->flush());
    EXPECT_THAT(run.env.reporting.messagesAt(ReportingLevelError),
                Contains("SqlWriter error: no space while completing"));
    run.faults.onFlush = [] { throw mysqlError(1062); };
    EXPECT_NO_THROW(run.writer->flush());
    run.faults.onFlush = [] { throw mysqlError(writer_worker_test::kLostConnection); };
    EXPECT_THROW(run.writer->flush(), dbc::SQLException);
    // A failed flush does not fail the writer.
    EXPECT_TRUE(run.consumeOne());
}

TEST(SqlSyncWriter, StateHandOver) {
    WriterRun run;
    class OtherState final : public IState {};
    run.writer->setState(nullptr);
    run.writer->setState(std::make_shared<OtherState>());
    EXPECT_EQ(run.writer->getState(), nullptr);
    EXPECT_EQ(run.writer->cacheStatistics().cacheSize, 0u);

    // A cache given before the first event is the one the worker uses.
    auto given = std::make_shared<ProcessCache>(run.env.configuration.get());
    given->addProcess(*test_support::makeProcess(7),
                      std::make_shared<writer_state_test::TestProcess>(nullptr));
    run.writer->setState(given);
    ASSERT_TRUE(run.consumeOne());
    EXPECT_EQ(run.writer->getState(), given);
    EXPECT_EQ(run.writer->cacheStatistics().cacheSize, 1u);

    // A cache given after the worker was built replaces the writer's; the worker keeps its own
    // alive.
    std::weak_ptr<ProcessCache> first = given;
    run.writer->setState(std::make_shared<ProcessCache>(run.env.configuration.get()));
    given.reset();
    EXPECT_FALSE(first.expired());
    EXPECT_TRUE(run.consumeOne());
    run.writer->flush();

    WriterRun other;
    EXPECT_EQ(run.writer->getId(), other.writer->getId());
    struct OtherComponent final : IStatefulComponent<OtherComponent> {
        std::shared_ptr<IState> getState() override { return nullptr; }
        void setState(std::shared_ptr<IState>) override {}
    };
    EXPECT_NE(run.writer->getId(), OtherComponent().getId());
}

TEST(SqlSyncWriter, StatisticsLineOnceAtDestruction) {
    WriterRun run;
    run.writer.reset();
    const std::string expected =
        "Cache statistics: running processes misses: 0/0, retrieved from db: 0, cache size: 0, "
        "sha1 misses: 0/0, path token misses 0/0, user misses: 0/0";
    const auto lines = run.env.reporting.messagesAt(ReportingLevelDebug);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1);
}

TEST(SqlSyncWriter, FactoryBuildsAWriterThatStoresThroughItsWorker) {
    WorkerEnvironment env;
    auto writer = createSqlSyncWriter(
        &env.reporting, &env.pool, env.configuration.get(), nullptr, env.computer, nullptr,
        &env.statements, nullptr, nullptr, nullptr, nullptr, env.dataAccess, nullptr, nullptr,
        std::make_shared<SqlDelayedWriters>(), boost::none, boost::none, {}, {});
    EXPECT_EQ(env.pool.requests, 0);
    FileRenameEvent event(nullptr, utils::TimePoint{});
    // The worker's visit queues the rename's record.
    EXPECT_TRUE(writer->consume(&event));
    writer->flush();
    // The worker's connection check, then the steps that run in every stored batch: last-use
    // days, seen modules and loaded modules, then the event's load, the second session its
    // names are resolved with, its new path and the daily counts.
    EXPECT_EQ(env.pool.requests, 8);
    EXPECT_NE(writer->getState(), nullptr);
}

}  // namespace
