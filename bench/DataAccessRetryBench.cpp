// One trivial data-access operation, a prepared "SELECT ? + 1" with its one row read, against
// a throwaway MariaDB on a unix socket (BenchMariaDb.h); wall time, since the work is mostly
// the server's:
// - Direct: the operation on a connection held for the whole run.
// - RetrySqlCall: the same operation through DataAccess::retrySqlCall over the connection
//   pool, as every operation of the data layer runs: a connection taken from the pool (which
//   pings an idle one), the retry loop and its callbacks, the connection given back.
// - PoolHandOut: the pool's part alone, a connection taken and given back.
// - WrapperOnly: retrySqlCall over a manager that lends a held connection without a round
//   trip, of an operation that runs no SQL: the loop's own cost.
//
// Measured on a shared 15-core 2.0 GHz machine at load average 9 to 15 (bench preset), medians
// of 9 interleaved repetitions (--benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true), three runs: Direct 123 to 201 us (48 to 63 us
// CPU: prepare and execute are two round trips), RetrySqlCall 165 to 275 us (70 to 93 us CPU),
// PoolHandOut 38 to 64 us (18 to 24 us CPU), WrapperOnly 60 to 80 ns. Through the wrapper an
// operation costs one round trip more, 13 to 37 % here: the pool's ping of the idle
// connection it hands out, which keeps a session the server killed from failing the caller's
// first statement. The retry loop with its std::function callbacks is 0.05 % of the
// operation.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kRetryBenchDatabase = "retrybench";

// The operation: prepare, bind, run, read the row; false when the answer is wrong.
bool selectNextNumber(dbc::Connection* connection, int value) {
    const auto statement =
        connection->prepareStatement(SqlStatement{ESqlStatement{}, "SELECT ? + 1"});
    statement->setInt(0, value);
    const auto rows = statement->executeQuery();
    return rows != nullptr && rows->next() && rows->getInt64(0) == value + 1;
}

// Lends one connection, held elsewhere, without a round trip: the wrapper's own cost alone.
class HeldConnectionManager final : public dbc::IConnectionManager {
public:
    explicit HeldConnectionManager(std::shared_ptr<dbc::Connection> connection)
        : connection_(std::move(connection)) {}
    std::shared_ptr<dbc::Connection> getConnection(int /*attempts*/) override {
        return connection_;
    }
    const std::string& getHost() const override { return host_; }

private:
    std::shared_ptr<dbc::Connection> connection_;
    std::string host_ = "localhost";
};

struct RetryBench {
    std::unique_ptr<SqlStatementsHandler> statements;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool;
    std::unique_ptr<DataAccess> access;
    // The direct case's connection, taken from the pool once; the pool opens another for the
    // others.
    std::shared_ptr<dbc::Connection> held;
    std::unique_ptr<HeldConnectionManager> heldManager;
    std::unique_ptr<DataAccess> heldAccess;
};

// The pool and the data access over the shared server; null with `error` set when the server
// did not start.
RetryBench* retryBench(std::string& error) {
    static std::string startError;
    static const std::unique_ptr<RetryBench> bench = []() -> std::unique_ptr<RetryBench> {
        try {
            std::string failure;
            test_support::MariaDbServer* server = bench_support::benchMariaDbWith(
                kRetryBenchDatabase, fmt::format("CREATE DATABASE {};", kRetryBenchDatabase),
                failure);
            if (server == nullptr) {
                startError = failure;
                return nullptr;
            }
            auto made = std::make_unique<RetryBench>();
            made->statements = std::make_unique<SqlStatementsHandler>(
                EDbmsType::MySql, test_support::sourcePath("server/sql"));
            made->pool = bench_support::benchMariaDbPool(*server, kRetryBenchDatabase);
            made->access = std::make_unique<DataAccess>(dummyReporting(), made->pool.get(), nullptr,
                                                        made->statements.get(), nullptr, 10);
            made->held = made->pool->getConnection(1);
            made->heldManager = std::make_unique<HeldConnectionManager>(made->held);
            made->heldAccess =
                std::make_unique<DataAccess>(dummyReporting(), made->heldManager.get(), nullptr,
                                             made->statements.get(), nullptr, 10);
            return made;
        } catch (const std::exception& failure) {
            startError = failure.what();
            return nullptr;
        }
    }();
    error = startError;
    return bench.get();
}

// Runs `operation` (false: a wrong answer) in the timed loop, stopping with its error.
template <typename Operation>
void runRetryBenchCase(benchmark::State& state, Operation&& operation) {
    std::string error;
    RetryBench* bench = retryBench(error);
    int value = 0;
    bench_support::runMariaDbBenchCase(
        state, bench, error, [&](RetryBench& fixture) { return operation(fixture, ++value); });
}

void BM_DataAccessRetry_Direct(benchmark::State& state) {
    runRetryBenchCase(state, [](RetryBench& bench, int value) {
        return selectNextNumber(bench.held.get(), value);
    });
}
BENCHMARK(BM_DataAccessRetry_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DataAccessRetry_RetrySqlCall(benchmark::State& state) {
    runRetryBenchCase(state, [](RetryBench& bench, int value) {
        return bench.access->retrySqlCall(
            [value](dbc::Connection* connection) { return selectNextNumber(connection, value); });
    });
}
BENCHMARK(BM_DataAccessRetry_RetrySqlCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DataAccessRetry_PoolHandOut(benchmark::State& state) {
    runRetryBenchCase(
        state, [](RetryBench& bench, int) { return bench.pool->getConnection(1) != nullptr; });
}
BENCHMARK(BM_DataAccessRetry_PoolHandOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DataAccessRetry_WrapperOnly(benchmark::State& state) {
    runRetryBenchCase(state, [](RetryBench& bench, int value) {
        return bench.heldAccess->retrySqlCall(
            [value](dbc::Connection* connection) { return connection != nullptr && value > 0; });
    });
}
BENCHMARK(BM_DataAccessRetry_WrapperOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
