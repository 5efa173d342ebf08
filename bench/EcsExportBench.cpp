// One ECS indicators export that fills a reply of 3.7 MB (0.9 of the default IPC limit of
// 0x400000) with 200-byte records from a store (leveldb in memory, so that the disk's noise
// stays out), beside one SerializeToString of the same reply built in memory. The difference
// is the export's own cost: the store read, the copies and the size check per record.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "ecs_management/export/EcsExportProviders.h"
#include "endpoint/IRequestProcessor.h"
#include "ipc/Halvik.pb.h"
#include "support/ExportIpcServer.h"

namespace {

constexpr std::size_t kEcsExportBenchIpcSize = 0x400000;
constexpr std::size_t kEcsExportBenchRecords = 20000;  // more than one reply holds (18,595)

class EcsExportBenchConverter : public IControllableConsumer {
public:
    bool consume(BaseEvent*) override { return false; }
    void enable() override {}
    bool isEnabled() const override { return true; }
};

// 200 bytes that need not parse: the export never parses a record below the entry limit.
std::vector<std::string> ecsExportBenchRecords() {
    std::vector<std::string> records;
    for (std::size_t n = 0; n < kEcsExportBenchRecords; ++n) {
        std::string record(200, 'r');
        const std::string number = std::to_string(n);
        record.replace(0, number.size(), number);
        records.push_back(record);
    }
    return records;
}

void BM_EcsExportReply(benchmark::State& state) {
    IReporting* reporting = dummyReporting();
    EcsExportBenchConverter converter;
    auto store = events_storage::createInMemoryStorage(reporting, nullptr, kEcsExportBenchIpcSize);
    store->append(ecsExportBenchRecords());
    test_support::ExportIpcServer server(reporting, kEcsExportBenchIpcSize);
    const auto provider = createEcsDataExportProvider(reporting, nullptr, &converter, store.get());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply =
            provider->process(&server, ipc_requests::Request{ipc_requests::EcsDataExport{0}});
        bytes = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EcsExportSerializeOnly(benchmark::State& state) {
    GetEcsLogsResponse reply;
    for (std::string& record : ecsExportBenchRecords()) {
        // The records the export above fits into its budget of 3,774,873 bytes.
        if (reply.ByteSizeLong() + record.size() + 4 >= kEcsExportBenchIpcSize / 10 * 9) {
            break;
        }
        reply.add_logs(std::move(record));
    }
    std::string bytes;
    for (auto _ : state) {
        reply.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_EcsExportReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EcsExportSerializeOnly)->Unit(benchmark::kMillisecond);
