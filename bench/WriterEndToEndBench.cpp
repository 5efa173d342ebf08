// The server event writer end to end on a throwaway MariaDB (run with TMPDIR=/dev/shm to keep
// its data folder on tmpfs): batches of 1,000, 10,000 and 100,000 file events of one running
// process through `consume` and `flush` of the writer the replay program builds
// (server/tools/ComputerEventWriter.h), the project's schema fresh in a database of its own.
// Wall time, since most of the work is the server's; items are events stored, and the counter
// `statements` is what the server counted (its Questions) per flush.
//
// - ConsumeAndFlush: the whole writer: records, path tokens, the events data file and its
//   load, the daily counts and module statistics, the delayed writers completed.
// - ClientLoadAndInsert: the anchor: the events data file of the same events (written by the
//   writer's own row writer, unresolved path tokens as a first batch has them) loaded by the
//   mariadb client into the writer's temporary table and moved into `events` with the writer's
//   INSERT_EVENTS, in one client session; the client's start included.
//
// Measured in the bench preset with TMPDIR=/dev/shm on a shared 15-core machine at load average
// 9 to 10, medians of 3:
// - ConsumeAndFlush: 79 ms for 1,000 events (12,700 events/s), 430 ms for 10,000 (23,000/s),
//   4.0 s for 100,000 (25,000/s); 62 to 64 statements a flush whatever its size. The writer's
//   own CPU is 281 ms of the 4.0 s: the server's work is the cost.
// - ClientLoadAndInsert: 33 ms, 157 ms and 1.3 s (30,000, 64,000 and 77,000 events/s). The
//   writer takes about three times the bare load and insert of its own data file; the rest is
//   resolving the path tokens (the directory and file lookups, inserts and last-use dates) and
//   the daily counts, module statistics and delayed writers around the events.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/Events.h"
#include "WorkerBenchSetup.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventRecord.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatement.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/ProcessTestSupport.h"

namespace {

constexpr const char* kEndToEndBenchDatabase = "norvs_writer_end_to_end";
constexpr std::int64_t kEndToEndBenchStart = 1'700'000'000'000'000;
constexpr int kEndToEndBenchLargest = 100'000;
// Far above the writer's ids, so that the anchor's rows never meet them.
constexpr std::int64_t kAnchorFirstId = 900'000'000'000'000;

std::wstring endToEndBenchDirectory(int i) {
    return L"/Users/jo/Documents/project" + std::to_wstring(i % 64) + L"/";
}
std::wstring endToEndBenchFile(int i) {
    return L"report" + std::to_wstring(i) + L".txt";
}

class AnchorRowsWorker final : public SqlWriterWorker {
public:
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::writeEventRows;
};

struct EndToEndBenchFixture {
    EndToEndBenchFixture() {
        server = bench_support::benchMariaDbWith(kEndToEndBenchDatabase, std::string("SELECT 1;"),
                                                 error);
        if (server == nullptr) {
            return;
        }
        server->run(fmt::format("DROP DATABASE IF EXISTS {};", kEndToEndBenchDatabase));
        server->applySchema(kEndToEndBenchDatabase);
        writeAnchorFiles();

        sql_writer_ids::clearIdCounters();
        server_tools::ComputerEventWriterOptions options;
        options.socket = server->socket().string();
        options.database = kEndToEndBenchDatabase;
        options.workFolder = folder.path() / "writer";
        options.statementsFolder = test_support::sourcePath("server/sql");
        writer = std::make_unique<server_tools::ComputerEventWriter>(options);
        // The process is stored once; the measured batches are its file events.
        ProcessEvent exec(tool, utils::toTimePoint(kEndToEndBenchStart), 40u);
        writer->writer().consume(&exec);
        writer->flush();
    }

    // One data file per batch size, as the writer's row writer makes it for these events.
    void writeAnchorFiles() {
        worker_bench::WorkerBenchSetup<AnchorRowsWorker> setup;
        const auto process = std::make_shared<ExistingProcessReference>(1, 0, 0, nullptr, nullptr);
        for (int i = 0; i < kEndToEndBenchLargest; ++i) {
            const FileIoReadWriteEvent event(
                nullptr, utils::toTimePoint(kEndToEndBenchStart + i * 1000), 67u);
            setup.worker->eventRecords.emplace_back(
                event, 24, textTarget(1, 64, endToEndBenchDirectory(i), endToEndBenchFile(i), 0),
                process, emptyProcessReference());
        }
        for (const int count : {1'000, 10'000, 100'000}) {
            std::vector<SqlEventRecord*> records;
            for (int i = 0; i < count; ++i) {
                SqlEventRecord& record = setup.worker->eventRecords[static_cast<std::size_t>(i)];
                record.takenId = kAnchorFirstId + i;
                records.push_back(&record);
            }
            SqlBulkLoader loader(&setup.statements, setup.configuration.get());
            loader.writeDataFile([&](SqlBulkSerializer* serializer) {
                FileDirStatistics files;
                FileDirStatistics directories;
                setup.worker->writeEventRows(serializer, records, &files, &directories);
                return true;
            });
            std::filesystem::copy_file(loader.dataFilePath(), anchorFile(count));
        }
        const auto text = [&](ESqlStatement id) { return setup.statements.getStatement(id).text; };
        anchorColumns =
            fmt::format(fmt::runtime(text(ESqlStatement::EVENTS_TEMPTABLE_COLUMNS)), 330, 260);
        bulkInsert = text(ESqlStatement::BULK_INSERT);
        insertEvents = text(ESqlStatement::INSERT_EVENTS);
    }

    std::filesystem::path anchorFile(int count) const {
        return folder.path() / fmt::format("events-{}.txt", count);
    }

    std::vector<std::unique_ptr<BaseEvent>> batch(int count) {
        std::vector<std::unique_ptr<BaseEvent>> events;
        events.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto event = std::make_unique<FileIoReadWriteEvent>(
                tool, utils::toTimePoint(kEndToEndBenchStart + (nextSecond++) * 1'000'000), 67u);
            event->path = Path(64, endToEndBenchDirectory(i) + endToEndBenchFile(i));
            events.push_back(std::move(event));
        }
        return events;
    }

    long long storedEvents() const {
        const auto rows = server->run(
            fmt::format("SELECT COUNT(*) FROM events WHERE eventId < {};", kAnchorFirstId),
            kEndToEndBenchDatabase);
        return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
    }

    long long questions() const {
        const auto rows = server->run("SHOW GLOBAL STATUS LIKE 'Questions';");
        return rows.empty() || rows[0].size() < 2 ? 0 : std::stoll(rows[0][1]);
    }

    // The mariadb client's session over `script`; false when it failed.
    bool runClient(const std::string& script) const {
        test_support::writeFile(folder.path() / "client.sql", script);
        const std::string command = fmt::format(
            "timeout 300 {} --no-defaults --socket='{}' --user=root --local-infile=1 "
            "--default-character-set=utf8mb4 {} < '{}' > /dev/null 2> '{}'",
            test_support::MariaDbServer::kClient, server->socket().string(), kEndToEndBenchDatabase,
            (folder.path() / "client.sql").string(), (folder.path() / "client.err").string());
        return std::system(command.c_str()) == 0;
    }

    test_support::MariaDbServer* server = nullptr;
    std::string error;
    test_support::TempDir folder;
    std::shared_ptr<ProcessInfo> tool = test_support::makeProcess(
        700, L"/usr/bin/tool", kEndToEndBenchStart,
        UniqueModuleIdentifier::fromHexText("2222222222222222222222222222222222222222", 40));
    std::unique_ptr<server_tools::ComputerEventWriter> writer;
    std::int64_t nextSecond = 1;
    std::string anchorColumns;
    std::string bulkInsert;
    std::string insertEvents;
};

// The one fixture of the run; null, the case skipped with the reason, when it could not be made.
EndToEndBenchFixture* endToEndBenchFixtureOrSkip(benchmark::State& state) {
    static EndToEndBenchFixture fixture;
    if (!fixture.writer) {
        state.SkipWithError(fixture.error.c_str());
        return nullptr;
    }
    return &fixture;
}

void endToEndBenchSizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void WriterEndToEndConsumeAndFlush(benchmark::State& state) {
    EndToEndBenchFixture* fixture = endToEndBenchFixtureOrSkip(state);
    if (fixture == nullptr) {
        return;
    }
    const int count = static_cast<int>(state.range(0));
    long long statements = 0;
    const long long storedBefore = fixture->storedEvents();
    for (auto _ : state) {
        state.PauseTiming();
        auto events = fixture->batch(count);
        const long long before = fixture->questions();
        state.ResumeTiming();
        for (const auto& event : events) {
            fixture->writer->writer().consume(event.get());
        }
        fixture->writer->flush();
        state.PauseTiming();
        // The SHOW that reads the count is one of them.
        statements += fixture->questions() - before - 1;
        events.clear();
        state.ResumeTiming();
    }
    // Timed storing anything less than every event would be no measurement.
    if (fixture->storedEvents() !=
        storedBefore + static_cast<long long>(state.iterations()) * count) {
        state.SkipWithError("the writer did not store every event");
        return;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["statements"] = benchmark::Counter(static_cast<double>(statements) /
                                                      static_cast<double>(state.iterations()));
}
BENCHMARK(WriterEndToEndConsumeAndFlush)->Apply(endToEndBenchSizes);

void WriterEndToEndClientLoadAndInsert(benchmark::State& state) {
    EndToEndBenchFixture* fixture = endToEndBenchFixtureOrSkip(state);
    if (fixture == nullptr) {
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const std::string script = fmt::format(
        "SET time_zone = '+00:00';\nCREATE TEMPORARY TABLE anchor_events ({});\n{};\n{};\n",
        fixture->anchorColumns,
        fmt::format(fmt::runtime(fixture->bulkInsert), "anchor_events",
                    fixture->anchorFile(count).string(), ""),
        fmt::format(fmt::runtime(fixture->insertEvents), fixture->writer->computerId(),
                    "anchor_events"));
    for (auto _ : state) {
        if (!fixture->runClient(script)) {
            state.SkipWithError(
                test_support::readFile(fixture->folder.path() / "client.err").c_str());
            return;
        }
        state.PauseTiming();
        fixture->server->run(fmt::format("DELETE FROM events WHERE eventId >= {};", kAnchorFirstId),
                             kEndToEndBenchDatabase);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(WriterEndToEndClientLoadAndInsert)->Apply(endToEndBenchSizes);

}  // namespace
