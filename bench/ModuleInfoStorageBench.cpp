// The agent's module store on leveldb in a scratch folder. BM_ModuleStoreLoad reads modules
// back (point reads and the replay of their event logs); BM_ModuleStoreLeveldbGet makes the
// same point reads with leveldb alone: the floor under a load. BM_ModuleStoreStaleScan scans
// 100,000 cloud records; BM_ModuleStoreProtobufParse parses the same values with the generated
// code alone: the floor under the scan's replay.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>

#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "pbEvents/pbEvents.pb.h"

namespace {

// Module count for the two point-read benchmarks, whose ids run from 0 to 999 and then repeat.
constexpr int kStoreBenchModules = 1000;
constexpr int kStoreBenchScanRecords = 100000;

class StoreBenchReporting : public IReporting {
public:
    StoreBenchReporting() : IReporting(ReportingLevelError) {}
    void report(int, const std::string&) override {}
};

// Writes n into the first four bytes of both digests, lowest byte first: 1000 is 0x3E8, giving E8
// 03 00 00. The fixed last bytes, 1 and 2, never overlap n, so ids stay distinct and neither
// digest is without a set byte, even for n = 0.
UniqueModuleIdentifier storeBenchId(std::uint32_t n) {
    StaticBufferHash<20> sha1;
    StaticBufferHash<32> sha256;
    for (int i = 0; i < 4; ++i) {
        sha1.data()[i] = static_cast<std::uint8_t>(n >> (8 * i));
        sha256.data()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    sha1.data()[19] = 1;
    sha256.data()[31] = 2;
    return UniqueModuleIdentifier(Sha1Hash(sha1), Sha256Hash(sha256));
}

// One filled store per benchmark group, made once and left for the process's end.
struct StoreBenchFolder {
    // Makes a fresh folder, opens the store in it and writes one cloud record per module. Metadata
    // is written just when asked for, so a scan folder holds cloud records without it.
    explicit StoreBenchFolder(int modules, bool withMetadata) {
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place.
        char pattern[] = "/tmp/norvs-store-bench-XXXXXX";
        path = mkdtemp(pattern);
        store = std::make_unique<ModuleInfoStorageAgent>(&reporting, path.string());
        for (int i = 0; i < modules; ++i) {
            const auto id = storeBenchId(static_cast<std::uint32_t>(i));
            if (withMetadata) {
                ModuleMetadata metadata(id);
                metadata.fileSize = static_cast<std::uint64_t>(i);
                metadata.packerName = L"upx";
                store->storeMetadata(id, metadata);
            }
            store->storeNimbra(
                id,
                TimedCloudData{cloudutils::CloudData(10, 7, cloudutils::CloudDetectionStatus{0}, 1),
                               utils::systemNow(), 0},
                true);
        }
    }
    // The store is closed before its folder is deleted, since leveldb keeps files open and may
    // still write to them in the background.
    ~StoreBenchFolder() {
        store.reset();
        std::filesystem::remove_all(path);
    }

    // The store is given a pointer to this object, so it must outlive the store. Being declared
    // first, it is also destroyed last.
    StoreBenchReporting reporting;
    std::filesystem::path path;
    std::unique_ptr<ModuleInfoStorageAgent> store;
};

void BM_ModuleStoreLoad(benchmark::State& state) {
    // Static because the library may call the function several times while it settles the
    // iteration count; the store is filled on the first call alone.
    static StoreBenchFolder folder(kStoreBenchModules, true);
    std::uint32_t n = 0;
    for (auto _ : state) {
        // The remainder keeps the id among the stored ones: after 999 comes 0 again. Building the
        // id is timed here and in the leveldb benchmark alike, so it cancels out of the
        // comparison.
        auto info = folder.store->load(storeBenchId(n++ % kStoreBenchModules));
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleStoreLoad);

void BM_ModuleStoreLeveldbGet(benchmark::State& state) {
    // The same records in a database of their own, read with leveldb's Get.
    static StoreBenchFolder folder(kStoreBenchModules, true);
    // Declared after the folder, so at exit it is destroyed first and the database is closed
    // before the folder around it is removed.
    static std::unique_ptr<leveldb::DB> copy = [] {
        // Inside the store's scratch folder, so that it goes with it.
        const std::string path = (folder.path / "copy").string();
        leveldb::Options options;
        // Off by default in leveldb, in which case opening this new path would fail.
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        leveldb::DB::Open(options, path, &db);
        for (int i = 0; i < kStoreBenchModules; ++i) {
            const auto id = storeBenchId(static_cast<std::uint32_t>(i));
            // The length is passed explicitly because the raw digest contains zero bytes, at which
            // a plain C string would end.
            const std::string key(reinterpret_cast<const char*>(id.sha256().buffer().data()), 32);
            // Each value is 300 filler bytes, so the reads measure fetching a value with nothing
            // to decode.
            db->Put(leveldb::WriteOptions(), key, std::string(300, 'x'));
        }
        return std::unique_ptr<leveldb::DB>(db);
    }();
    std::uint32_t n = 0;
    // Kept outside the loop so that its buffer can be reused from one read to the next.
    std::string value;
    for (auto _ : state) {
        const auto id = storeBenchId(n++ % kStoreBenchModules);
        const std::string key(reinterpret_cast<const char*>(id.sha256().buffer().data()), 32);
        // A load reads the metadata and the cloud record.
        copy->Get(leveldb::ReadOptions(), key, &value);
        copy->Get(leveldb::ReadOptions(), key, &value);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleStoreLeveldbGet);

// Built on first use and shared by the scan and the parse benchmark, so the 100,000 records are
// written once, whichever runs first.
StoreBenchFolder& scanFolder() {
    static StoreBenchFolder folder(kStoreBenchScanRecords, false);
    return folder;
}

void BM_ModuleStoreStaleScan(benchmark::State& state) {
    auto& folder = scanFolder();
    for (auto _ : state) {
        // A new set for each pass, so no pass finds ids left by the one before; filling and
        // freeing it are part of the time.
        std::unordered_set<UniqueModuleIdentifier> out;
        folder.store->getModulesWithStaleNimbraInfo(&out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kStoreBenchScanRecords);
}
BENCHMARK(BM_ModuleStoreStaleScan)->Unit(benchmark::kMillisecond);

void BM_ModuleStoreProtobufParse(benchmark::State& state) {
    auto& folder = scanFolder();
    static const std::vector<std::string> values = [&folder] {
        // leveldb locks an open database, so the store has to let go of it before it can be opened
        // directly below.
        folder.store.reset();
        std::vector<std::string> all;
        leveldb::DB* db = nullptr;
        // Default options do not create a database, so this relies on the store having already
        // made it in the folder.
        leveldb::DB::Open(leveldb::Options(), (folder.path / "cache" / "nimbra").string(), &db);
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            // Values of exactly 39 bytes are left out of the parsing.
            if (it->value().size() != 39) {
                all.push_back(it->value().ToString());
            }
        }
        // An iterator must be gone before its database is deleted, and the database must be closed
        // before the store can open it again.
        it.reset();
        delete db;
        // Puts the store back into the shared folder; a scan that ran after this benchmark would
        // otherwise dereference a null pointer.
        folder.store =
            std::make_unique<ModuleInfoStorageAgent>(&folder.reporting, folder.path.string());
        return all;
    }();
    // One message serves all values: ParseFromString clears it first, and memory it already holds
    // can be reused.
    pbEvents::EventLog log;
    for (auto _ : state) {
        for (const auto& value : values) {
            log.ParseFromString(value);
            benchmark::DoNotOptimize(log);
        }
    }
    // Counts the values really parsed, which is fewer than the records in the folder if some were
    // left out.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_ModuleStoreProtobufParse)->Unit(benchmark::kMillisecond);

}  // namespace
