// What the new-process upload costs the writer's side: `saveNewProcesses` of 10,000 new
// processes over a connection that does no work (every statement answers at once, a procedure
// with one row holding a fresh id), so that only the worker, the command-line lookups and the
// data file are timed.
//
// - DistinctCommandLines: every process has a command line of its own, so each one costs a
//   lookup that misses, a prepared insert procedure and a cache entry.
// - SharedCommandLines: all share one text, already cached: the cache lookup alone.
// - BulkFileOnly: the data file of the same 26 columns per row written by the serializer
//   alone, no worker: the floor the upload cannot go below.
// Building the processes and clearing them from the process cache is outside the timing.
//
// Measured in the bench build on a shared 15-core 2.6 GHz machine at load average 8, one run:
// distinct command lines 58.1 ms per 10,000 processes (172,000 processes/s), shared ones
// 24.0 ms (417,000/s), the data file alone 10.1 ms (990,000 rows/s). So the worker spends
// about 14 ms beyond the file on 10,000 processes even when every command line is cached (the
// candidates' collection and sort, the token and owner saves and the last-use step), and a
// command line of its own adds about 3.4 us a process: its prepared insert, the answer and the
// cache entry, on a connection that does no work. Against a database each such insert is a
// round trip, so shared command lines matter far more there than here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "WorkerBenchSetup.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/Node.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

constexpr int kUploadBenchProcesses = 10'000;
constexpr std::int64_t kUploadBenchStart = 1'700'000'000'000'000;

class UploadBenchWorker final : public SqlWriterWorker {
public:
    using SqlWriterWorker::createNewProcessReference;
    using SqlWriterWorker::saveNewProcesses;
    using SqlWriterWorker::SqlWriterWorker;
};

void uploadNewProcesses(benchmark::State& state, bool distinct) {
    worker_bench::WorkerBenchSetup<UploadBenchWorker> setup;
    std::uint32_t nextPid = 1;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<ProcessInfo>> infos;
        std::vector<std::shared_ptr<NewProcessReference>> references;
        infos.reserve(kUploadBenchProcesses);
        references.reserve(kUploadBenchProcesses);
        for (int i = 0; i < kUploadBenchProcesses; ++i) {
            const std::wstring commandLine =
                distinct ? L"/usr/bin/tool --input /var/data/file" + std::to_wstring(round) + L"-" +
                               std::to_wstring(i)
                         : std::wstring(L"/usr/bin/tool --input /var/data/file");
            infos.push_back(test_support::makeProcess(nextPid++, L"/usr/bin/tool",
                                                      kUploadBenchStart + i, {}, commandLine));
            auto reference = std::dynamic_pointer_cast<NewProcessReference>(
                setup.worker->createNewProcessReference(
                    *infos.back(), utils::toTimePoint(kUploadBenchStart), nullptr, false));
            // A process earns its row by being used (processes without events are filtered).
            reference->markUsed();
            references.push_back(std::move(reference));
        }
        ++round;
        state.ResumeTiming();

        setup.worker->saveNewProcesses();

        state.PauseTiming();
        if (!references.back()->isStored()) {
            state.SkipWithError("the upload stored nothing");
            break;
        }
        for (const auto& info : infos) {
            setup.processCache->eraseProcess(static_cast<std::int64_t>(info->startKey));
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUploadBenchProcesses);
}

void ProcessUploadDistinctCommandLines(benchmark::State& state) {
    uploadNewProcesses(state, true);
}
BENCHMARK(ProcessUploadDistinctCommandLines)->Unit(benchmark::kMillisecond);

void ProcessUploadSharedCommandLines(benchmark::State& state) {
    uploadNewProcesses(state, false);
}
BENCHMARK(ProcessUploadSharedCommandLines)->Unit(benchmark::kMillisecond);

void ProcessUploadBulkFileOnly(benchmark::State& state) {
    worker_bench::WorkerBenchSetup<UploadBenchWorker> setup;
    SqlBulkLoader loader(&setup.statements, setup.configuration.get());
    const utils::TimePoint start = utils::toTimePoint(kUploadBenchStart);
    for (auto _ : state) {
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (int i = 0; i < kUploadBenchProcesses; ++i) {
                serializer->writeInteger(1000 + i, 4, false);
                serializer->writeInteger(7, 8, false);
                serializer->writeInteger(42, 4, false);
                if (serializer->lastDateTime() != start) {
                    serializer->setDateTime(start);
                }
                serializer->writeDateTime(false);
                serializer->writeNull(7);
                serializer->writeNull(3);
                serializer->writeInteger(3, 4, false);
                for (int column = 0; column < 3; ++column) {
                    serializer->writeInteger(column + 5, 4, true);
                }
                serializer->writeInteger(0, 1, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(20'000'000'000 + i, 8, false);
                serializer->writeInteger(0, 1, true);
                serializer->setDate(start);
                serializer->writeDate(true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeNull(2);
                serializer->writeInteger(10'000'000'001 + i, 8, false);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeNull(11);
                serializer->endRow();
            }
            return true;
        });
    }
    state.SetItemsProcessed(state.iterations() * kUploadBenchProcesses);
}
BENCHMARK(ProcessUploadBulkFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace
