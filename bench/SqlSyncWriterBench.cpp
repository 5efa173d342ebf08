// What one event costs the server event writer on its way in: `consume` of a batch of 100,000
// file-rename events through a writer whose worker is built (its caches warm, a pool of
// recording connections that never reach a database), beside cloning the same events into a
// batch queue of 64-entry blocks, the copy a stored event's record makes.
//
// The worker's visit operations do not store events yet: the consume case measures the frame
// around them (the writer's lock, the worker's dispatch and its failure guard), so that the
// record a visit appends can be weighed against the clone case once it does.
//
// Measured in the bench build on the shared machine (load 7-11), medians of three: consume
// 9.9 ms per 100,000 events (about 99 ns an event, most of it the first touch of each event's
// heap object: the events are 100,000 separate allocations), cloning into the block queue
// 32.3 ms (323 ns an event, the allocation and copy of each clone). A stored event will pay
// at least the clone on top of the frame, so the frame is about a quarter of that floor.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/Node.h"
#include "server/sql/IConnectionManager.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"

namespace {

constexpr int kWriterBenchEvents = 100'000;

class WriterBenchPool final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        return std::make_shared<test_support::RecordingConnection>();
    }
    const std::string& getHost() const override { return host_; }

private:
    std::string host_ = "localhost";
};

// Empty tables: the counters start at their first id.
class WriterBenchDataAccess final : public da::DataAccessBase {
public:
    bool getMinMax(std::string_view, std::string_view, da::IdRange*) override { return true; }
};

std::vector<std::unique_ptr<BaseEvent>> writerBenchEvents() {
    std::vector<std::unique_ptr<BaseEvent>> events;
    events.reserve(kWriterBenchEvents);
    for (int i = 0; i < kWriterBenchEvents; ++i) {
        events.push_back(std::make_unique<FileRenameEvent>(
            nullptr, utils::TimePoint(utils::Duration(1'700'000'000'000'000 + i))));
    }
    return events;
}

void SqlSyncWriterConsume(benchmark::State& state) {
    test_support::TempDir folder;
    test_support::writeFile(folder.path() / "main.ini", "[Server]\n");
    test_support::writeFile(folder.path() / "policy.ini", "");
    FakeEnvironment environment;
    ConfigurationManager configuration(nullptr, ApplicationKind::Server,
                                       (folder.path() / "main.ini").string(),
                                       (folder.path() / "policy.ini").string(), &environment);
    WriterBenchPool pool;
    auto dataAccess = std::make_shared<WriterBenchDataAccess>();
    sql_writer_ids::clearIdCounters();
    auto writer = createSqlSyncWriter(
        nullptr, &pool, &configuration, nullptr,
        std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{}), nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, dataAccess, nullptr, nullptr,
        std::make_shared<SqlDelayedWriters>(), boost::none, boost::none, {}, {});
    const auto events = writerBenchEvents();
    // The first event builds the worker; the measured ones find it.
    writer->consume(events.front().get());
    for (auto _ : state) {
        int stored = 0;
        for (const auto& event : events) {
            stored += writer->consume(event.get()) ? 1 : 0;
        }
        benchmark::DoNotOptimize(stored);
    }
    state.SetItemsProcessed(state.iterations() * kWriterBenchEvents);
    writer.reset();
    sql_writer_ids::clearIdCounters();
}
BENCHMARK(SqlSyncWriterConsume)->Unit(benchmark::kMillisecond);

void SqlSyncWriterCloneIntoBlockQueue(benchmark::State& state) {
    const auto events = writerBenchEvents();
    SqlWriterBatchQueue<std::unique_ptr<BaseEvent>> queue;
    for (auto _ : state) {
        queue.clear();
        for (const auto& event : events) {
            queue.push_back(event->clone());
        }
        benchmark::DoNotOptimize(queue.size());
    }
    state.SetItemsProcessed(state.iterations() * kWriterBenchEvents);
}
BENCHMARK(SqlSyncWriterCloneIntoBlockQueue)->Unit(benchmark::kMillisecond);

}  // namespace
