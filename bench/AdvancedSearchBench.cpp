// DataAccess::populateAdvancedSearchResults writing 10,000 found objects into the search
// buffer, beside the same rows written one prepared insert at a time and by the bulk loader.
// Wall time against the throwaway MariaDB of BenchMariaDb.h on a unix socket, since the work
// is mostly the server's; the buffer is emptied, untimed, before each iteration, and its row
// count checked after it.
// - LiteralInserts: 31 statements of at most 333 rows' literal values each (items: rows).
// - SinglePreparedInserts: one prepared insert bound and run 10,000 times in one transaction;
//   without the transaction every row would wait for its own commit, so this is the floor of a
//   per-row writer.
// - BulkLoader: the rows written into a bulk data file and loaded by SqlBulkLoader (LOAD DATA
//   LOCAL INFILE over the connection), the file's writing included.
//
// Measured on the shared 15-core machine at load average 16 to 19 (bench preset), medians of
// 5 interleaved repetitions (--benchmark_filter=AdvancedSearch --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true): LiteralInserts 262 ms (4.2 ms CPU of this
// process; 199 ms in a run of 3), SinglePreparedInserts 334 ms (89 ms), BulkLoader 153 ms
// (2.0 ms). The literal inserts cost this process a twentieth of the per-row inserts' CPU and
// take about three quarters of their time although each of their 31 statements commits on its
// own; the bulk load is quicker still, but needs a bulk directory that the connection may send
// files from, which the search does not otherwise need. The spread between runs was 20 to 30 %
// on that loaded machine.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchDataAccess.h"
#include "BenchMariaDb.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/RecordConventions.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlTransaction.h"

namespace {

constexpr const char* kSearchBenchDatabase = "searchbench";
constexpr int kSearchBenchRows = 10000;
constexpr int kSearchBenchSet = 7;

struct SearchBench : bench_support::BenchDataAccess {
    using BenchDataAccess::BenchDataAccess;
    da::AdvancedSearchResultRows rows;

    void emptyBuffer() { server->run("TRUNCATE TABLE search_buffer;", kSearchBenchDatabase); }
    bool holdsAllRows() {
        const auto counted =
            server->run(fmt::format("SELECT COUNT(*) FROM search_buffer WHERE searchSetId = {};",
                                    kSearchBenchSet),
                        kSearchBenchDatabase);
        return !counted.empty() && !counted[0].empty() &&
               counted[0][0] == std::to_string(kSearchBenchRows);
    }
};

// Runs `write` timed, with the buffer emptied before each iteration and its rows checked after.
template <typename Write>
void runSearchBenchCase(benchmark::State& state, Write&& write) {
    std::string error;
    SearchBench* bench = bench_support::sharedBenchDataAccess<SearchBench>(
        kSearchBenchDatabase, error, [](SearchBench& made) {
            for (int i = 0; i < kSearchBenchRows; ++i) {
                made.rows.emplace_back(kSearchBenchSet, DatabaseObjectType::Process,
                                       (1LL << 33) + i);
            }
        });
    bench_support::runMariaDbBenchCase(state, bench, error, [&](SearchBench& fixture) {
        state.PauseTiming();
        fixture.emptyBuffer();
        state.ResumeTiming();
        const bool written = write(fixture);
        state.PauseTiming();
        const bool whole = written && fixture.holdsAllRows();
        state.ResumeTiming();
        return whole;
    });
    state.SetItemsProcessed(state.iterations() * kSearchBenchRows);
}

void configureSearchBenchCase(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_AdvancedSearch_LiteralInserts(benchmark::State& state) {
    runSearchBenchCase(state, [](SearchBench& bench) {
        return bench.access->populateAdvancedSearchResults(bench.rows);
    });
}
BENCHMARK(BM_AdvancedSearch_LiteralInserts)->Apply(configureSearchBenchCase);

void BM_AdvancedSearch_SinglePreparedInserts(benchmark::State& state) {
    runSearchBenchCase(state, [](SearchBench& bench) {
        const std::shared_ptr<dbc::Connection> connection = bench.pool->getConnection(1);
        SqlTransaction transaction(bench.statements.get(), connection.get());
        const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
            SqlStatement{ESqlStatement::MISC,
                         "INSERT INTO search_buffer (searchSetId, objectType, objectId) "
                         "VALUES (?, ?, ?)"});
        for (const auto& [setId, type, objectId] : bench.rows) {
            insert->setInt(0, setId);
            insert->setInt(1, static_cast<int>(type));
            insert->setInt64(2, objectId);
            insert->executeUpdate();
        }
        transaction.commit();
        return true;
    });
}
BENCHMARK(BM_AdvancedSearch_SinglePreparedInserts)->Apply(configureSearchBenchCase);

void BM_AdvancedSearch_BulkLoader(benchmark::State& state) {
    runSearchBenchCase(state, [](SearchBench& bench) {
        SqlBulkLoader loader(bench.statements.get(), bench.configurationManager());
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (const auto& [setId, type, objectId] : bench.rows) {
                serializer->writeInteger(setId, 4, false);
                serializer->writeInteger(static_cast<int>(type), 4, false);
                serializer->writeInteger(objectId, 8, false);
                serializer->endRow();
            }
            return true;
        });
        const std::shared_ptr<dbc::Connection> connection = bench.pool->getConnection(1);
        return loader.loadIntoTable(connection.get(), "search_buffer", 1, bench.rows.size(),
                                    "searchSetId, objectType, objectId");
    });
}
BENCHMARK(BM_AdvancedSearch_BulkLoader)->Apply(configureSearchBenchCase);

}  // namespace
