// The events row writer of event saving: the data file of 100,000 event records (file events
// with a directory and a file name, half of the directories known to the file-directory cache,
// a stored process), rows/s and MB/s of data file, each case opening and closing its file.
//
// - RowWriter: SqlWriterWorker::writeEventRows through SqlBulkLoader::writeDataFile, the
//   serializer's field escaping and the cache lookups included.
// - FwritePrebuilt: std::fwrite of the very bytes RowWriter produced, pre-built in memory: the
//   floor of the disk and the C library.
// - FormatTo: the same rows formatted with fmt::format_to into a memory buffer and written
//   with one fwrite, without escaping (the texts are plain ASCII): what a writer of our own
//   that knows nothing of the bulk format would cost.
//
// Measured in the bench build on a shared 15-core 2.6 GHz machine at load average 15 to 18,
// medians of 3: RowWriter 157 ms CPU per 100,000 rows (637,000 rows/s, 58 MB/s of a 9.2 MB
// file); FwritePrebuilt 4.7 ms CPU (11.9 ms wall, 1.9 GB/s); FormatTo 94 ms CPU (1.07 M
// rows/s, 98 MB/s). The row writer costs about 1.7 times the plain formatter: fourteen virtual
// field writes a row, the escaping scan of both texts and two cache lookups, against one
// format call per part. Disk and C library are a thirtieth of it, so formatting is the whole
// cost; at 1.6 us a row it stays well under what the load of the same rows takes the server
// (about 11 us a row, bench/MySQLBulkSerializerBench.cpp).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "WorkerBenchSetup.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/sql/SqlBulkLoader.h"

namespace {

constexpr int kSavingBenchRows = 100'000;
constexpr std::int64_t kSavingBenchStart = 1'700'000'000'000'000;

class SavingBenchWorker final : public SqlWriterWorker {
public:
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::writeEventRows;
    void useFileDirCache(IFileDirCache* cache) { fileDirCache = cache; }
};

// Knows the even-numbered directories.
class SavingBenchCache final : public IFileDirCache {
public:
    Token findFile(std::wstring_view) override { return {}; }
    Token findDirectory(std::wstring_view directory) override {
        const auto found = known_.find(std::wstring(directory));
        return found == known_.end() ? Token{} : Token{true, found->second};
    }
    void add(const std::wstring& directory, std::int64_t id) { known_[directory] = id; }

private:
    std::map<std::wstring, std::int64_t> known_;
};

struct SavingBenchBatch {
    SavingBenchBatch() {
        setup.worker->useFileDirCache(&cache);
        for (int i = 0; i < kSavingBenchRows; ++i) {
            const std::wstring directory =
                L"/Users/jo/Documents/project" + std::to_wstring(i % 64) + L"/";
            if (i % 2 == 0) {
                cache.add(directory, 1000 + i % 64);
            }
            const FileRenameEvent event(nullptr, utils::toTimePoint(kSavingBenchStart + i * 1000));
            setup.worker->eventRecords.emplace_back(
                event, 1, textTarget(1, 3, directory, L"report" + std::to_wstring(i) + L".txt", 9),
                process, emptyProcessReference());
        }
        for (SqlEventRecord& record : setup.worker->eventRecords) {
            record.takenId = 10'000'000'001 + static_cast<std::int64_t>(records.size());
            records.push_back(&record);
        }
    }

    SavingBenchCache cache;
    worker_bench::WorkerBenchSetup<SavingBenchWorker> setup;
    std::shared_ptr<ProcessReference> process =
        std::make_shared<ExistingProcessReference>(700, 0, 0, nullptr, nullptr);
    std::vector<SqlEventRecord*> records;
};

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void EventSavingRowWriter(benchmark::State& state) {
    SavingBenchBatch batch;
    SqlBulkLoader loader(&batch.setup.statements, batch.setup.configuration.get());
    for (auto _ : state) {
        FileDirStatistics files;
        FileDirStatistics directories;
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            batch.setup.worker->writeEventRows(serializer, batch.records, &files, &directories);
            return true;
        });
    }
    const auto bytes = static_cast<std::int64_t>(readWholeFile(loader.dataFilePath()).size());
    state.SetItemsProcessed(state.iterations() * kSavingBenchRows);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(EventSavingRowWriter)->Unit(benchmark::kMillisecond);

void EventSavingFwritePrebuilt(benchmark::State& state) {
    SavingBenchBatch batch;
    SqlBulkLoader loader(&batch.setup.statements, batch.setup.configuration.get());
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        FileDirStatistics files;
        FileDirStatistics directories;
        batch.setup.worker->writeEventRows(serializer, batch.records, &files, &directories);
        return true;
    });
    const std::string bytes = readWholeFile(loader.dataFilePath());
    const std::string path = (batch.setup.folder.path() / "prebuilt.txt").string();
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * kSavingBenchRows);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(EventSavingFwritePrebuilt)->Unit(benchmark::kMillisecond);

void EventSavingFormatTo(benchmark::State& state) {
    SavingBenchBatch batch;
    const std::string path = (batch.setup.folder.path() / "formatted.txt").string();
    std::int64_t bytes = 0;
    fmt::memory_buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        std::int64_t id = 10'000'000'001;
        for (const SqlEventRecord* record : batch.records) {
            const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(
                std::chrono::system_clock::time_point(record->event->timestamp.time_since_epoch()));
            fmt::format_to(std::back_inserter(buffer), "{}\t{:%Y-%m-%d %H:%M:%S}.000\t{}\t{}\t",
                           id++, seconds, record->operationCode, record->target.knownPathId);
            const auto token = batch.cache.findDirectory(record->target.firstText);
            if (token.found) {
                fmt::format_to(std::back_inserter(buffer), "\\N\t{}\t0\t", token.id);
            } else {
                fmt::format_to(std::back_inserter(buffer), "{}\t\\N\t\\N\t",
                               utils::wideToUtf8(record->target.firstText));
            }
            fmt::format_to(std::back_inserter(buffer), "{}\t\\N\t\\N\t{}\t{}\t{}\t\\N\n",
                           utils::wideToUtf8(record->target.secondText), record->target.category,
                           record->target.detail, record->process->id());
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(buffer.data(), 1, buffer.size(), file);
        std::fclose(file);
        bytes = static_cast<std::int64_t>(buffer.size());
    }
    state.SetItemsProcessed(state.iterations() * kSavingBenchRows);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(EventSavingFormatTo)->Unit(benchmark::kMillisecond);

}  // namespace
