// DataAccess::getProcessTreeNodes over a stored tree of 1,000 processes (a root, 9 children,
// 90 grandchildren, 900 great-grandchildren; no alarms), beside one round trip of the MariaDB
// client library itself ("SELECT 1" with its row stored), against the throwaway MariaDB of
// BenchMariaDb.h on a unix socket; wall time, since the work is mostly the server's.
// - GetProcessTreeNodes: the whole tree, three levels down (items: nodes).
// - RawRoundTrip: mysql_query and mysql_store_result on one held session.
//
// Measured on a shared 15-core 2.0 GHz machine at load average 7 to 11 (bench preset), medians
// of 5 interleaved repetitions (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true): GetProcessTreeNodes 679 ms for the tree (93 ms
// CPU), 0.68 ms per node; RawRoundTrip 87 us (28 us CPU). A node costs about 7.8 round trips.
// The three level queries are few beside the alarm count that every node gets: a statement
// prepared (the server parsing the alarms view each time) and then run, two round trips at
// least. Preparing the count once per tree is the first thing to measure before touching it.

#include <mysql.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/optional.hpp>

#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/ProcessRecords.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kTreeBenchDatabase = "treebench";
constexpr int kTreeBenchNodes = 1000;

// Parent of node n (1-based, breadth first, 9 children per node up to the third level).
long long treeBenchParent(int n) {
    if (n == 1) {
        return 0;
    }
    if (n <= 10) {
        return 1;
    }
    if (n <= 100) {
        return 2 + (n - 11) / 10;
    }
    return 11 + (n - 101) / 10;
}

struct TreeBench {
    ~TreeBench() {
        if (raw != nullptr) {
            mysql_close(raw);
        }
    }
    test_support::MariaDbServer* server = nullptr;
    std::unique_ptr<SqlStatementsHandler> statements;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool;
    std::unique_ptr<DataAccess> access;
    MYSQL* raw = nullptr;
};

TreeBench* treeBench(std::string& error) {
    static std::string startError;
    static const std::unique_ptr<TreeBench> bench = []() -> std::unique_ptr<TreeBench> {
        try {
            bench_support::BenchMariaDb& db = bench_support::benchMariaDb();
            if (!db.server) {
                startError = db.error;
                return nullptr;
            }
            auto made = std::make_unique<TreeBench>();
            made->server = db.server.get();
            made->server->applySchema(kTreeBenchDatabase);
            std::string values;
            for (int n = 1; n <= kTreeBenchNodes; ++n) {
                values += fmt::format("{}({}, {}, 1, 1, {}, '2024-01-01 00:00:00')",
                                      n == 1 ? "" : ",", n, treeBenchParent(n), 1000 + n);
            }
            made->server->run(
                "DELETE FROM processes; INSERT INTO processes (processId, parentId, "
                "moduleId, fileId, pid, startTime) VALUES " +
                    values + ";",
                kTreeBenchDatabase);
            made->statements = std::make_unique<SqlStatementsHandler>(
                EDbmsType::MySql, test_support::sourcePath("server/sql"));
            made->pool = bench_support::benchMariaDbPool(*made->server, kTreeBenchDatabase);
            made->access = std::make_unique<DataAccess>(dummyReporting(), made->pool.get(), nullptr,
                                                        made->statements.get(), nullptr, 10);
            made->raw = mysql_init(nullptr);
            if (mysql_real_connect(made->raw, nullptr, "root", nullptr, kTreeBenchDatabase, 0,
                                   made->server->socket().c_str(), 0) == nullptr) {
                startError = mysql_error(made->raw);
                return nullptr;
            }
            return made;
        } catch (const std::exception& failure) {
            startError = failure.what();
            return nullptr;
        }
    }();
    error = startError;
    return bench.get();
}

void BM_ProcessTree_GetProcessTreeNodes(benchmark::State& state) {
    std::string error;
    TreeBench* bench = treeBench(error);
    da::ProcessTreeNodes nodes;
    bench_support::runMariaDbBenchCase(state, bench, error, [&nodes](TreeBench& fixture) {
        return fixture.access->getProcessTreeNodes(&nodes, 1, 0, 3, 0, boost::none) &&
               nodes.nodes.size() == kTreeBenchNodes;
    });
    state.SetItemsProcessed(state.iterations() * kTreeBenchNodes);
}
BENCHMARK(BM_ProcessTree_GetProcessTreeNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessTree_RawRoundTrip(benchmark::State& state) {
    std::string error;
    TreeBench* bench = treeBench(error);
    bench_support::runMariaDbBenchCase(state, bench, error, [](TreeBench& fixture) {
        if (mysql_query(fixture.raw, "SELECT 1") != 0) {
            throw std::runtime_error(mysql_error(fixture.raw));
        }
        MYSQL_RES* result = mysql_store_result(fixture.raw);
        benchmark::DoNotOptimize(result);
        mysql_free_result(result);
        return true;
    });
}
BENCHMARK(BM_ProcessTree_RawRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
