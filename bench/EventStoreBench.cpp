// One append to an event store on leveldb in a scratch folder, for records of 200 B, 4 KB and
// 800 KB (near the largest a store keeps), beside the same write made with leveldb alone: one
// WriteBatch of the record and "next_key" under the stores' comparator. The difference is the
// store's own cost: its lock, the key texts and the folder's access mode.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ecs_management/events_storage/IncrementalKeysComparator.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"

namespace {

class EventStoreBenchReporting : public IReporting {
public:
    EventStoreBenchReporting() : IReporting(ReportingLevelError) {}
    void report(int, const std::string&) override {}
};

class EventStoreBenchFolder {
public:
    EventStoreBenchFolder() {
        char pattern[] = "/tmp/norvs-eventstore-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~EventStoreBenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

std::string eventStoreBenchRecord(std::int64_t size) {
    std::string record(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return record;
}

void BM_EventStoreAppend(benchmark::State& state) {
    EventStoreBenchFolder folder;
    EventStoreBenchReporting reporting;
    // A size argument that lets the largest record in.
    auto store =
        events_storage::createEcsIndicatorsStorage(&reporting, nullptr, folder.path, 0x400000);
    const std::vector<std::string> records{eventStoreBenchRecord(state.range(0))};
    for (auto _ : state) {
        benchmark::DoNotOptimize(store->append(records));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EventStoreLeveldbWriteBatch(benchmark::State& state) {
    EventStoreBenchFolder folder;
    leveldb::Options options;
    options.create_if_missing = true;
    options.comparator = events_storage::incrementalKeysComparator();
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, (folder.path / "ecs").string(), &raw).ok()) {
        state.SkipWithError("leveldb did not open");
        return;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    const std::string record = eventStoreBenchRecord(state.range(0));
    std::uint64_t key = 0;
    for (auto _ : state) {
        leveldb::WriteBatch batch;
        batch.Put(std::to_string(key), record);
        ++key;
        batch.Put("next_key", std::to_string(key));
        benchmark::DoNotOptimize(db->Write({}, &batch).ok());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_EventStoreAppend)->Arg(200)->Arg(4096)->Arg(800 * 1024);
BENCHMARK(BM_EventStoreLeveldbWriteBatch)->Arg(200)->Arg(4096)->Arg(800 * 1024);
