#pragma once
// The one throwaway MariaDB of the benchmarks that run SQL (tests/support/MariaDbServer.h):
// started on first use, shared by every benchmark of the run, stopped when the process ends.
// Each benchmark file keeps its own database in it. When the server cannot start, a benchmark
// skips with the reason. Its start is bounded by the server class.

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbServer.h"

namespace bench_support {

struct BenchMariaDb {
    std::unique_ptr<test_support::MariaDbServer> server;
    std::string error;
};

inline BenchMariaDb& benchMariaDb() {
    static BenchMariaDb db = [] {
        BenchMariaDb started;
        try {
            started.server = std::make_unique<test_support::MariaDbServer>();
            // The tests' server keeps a 16 MB buffer pool and a 4 MB redo log, which suit a
            // few rows; a load of 100,000 rows would be timed flushing pages and checkpointing.
            // The benchmarks' server gets the defaults a user's server starts with.
            started.server->run(
                "SET GLOBAL innodb_buffer_pool_size = 128 * 1024 * 1024;"
                "SET GLOBAL innodb_log_file_size = 96 * 1024 * 1024;");
            // NORVS_BENCH_SLOW_LOG=<file>: every statement of the run with its time in the
            // server's slow log, to see where a flush's time goes. A path that would end the
            // quoted literal is ignored.
            const char* slow = std::getenv("NORVS_BENCH_SLOW_LOG");
            if (slow != nullptr &&
                std::string_view(slow).find_first_of("'\\") == std::string_view::npos) {
                started.server->run(std::string("SET GLOBAL slow_query_log_file = '") + slow +
                                    "'; SET GLOBAL long_query_time = 0; SET GLOBAL "
                                    "slow_query_log = 1;");
            }
        } catch (const std::exception& error) {
            started.server.reset();
            started.error = error.what();
        }
        return started;
    }();
    return db;
}

// The shared server with `script` (CREATE DATABASE `database` and its tables) run when
// `database` does not exist yet, or null with `error` set.
inline test_support::MariaDbServer* benchMariaDbWith(const std::string& database,
                                                     const std::string& script,
                                                     std::string& error) {
    BenchMariaDb& db = benchMariaDb();
    if (!db.server) {
        error = db.error;
        return nullptr;
    }
    try {
        const auto present = db.server->run(
            "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + database +
            "';");
        if (present.empty() || present[0].empty() || present[0][0] == "0") {
            db.server->run(script);
        }
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    return db.server.get();
}

// Runs `body` on the benchmark's fixture in the timed loop; a null fixture skips with `error`,
// a false answer with "a wrong answer", an exception with its text.
template <typename Fixture, typename Body>
void runMariaDbBenchCase(benchmark::State& state, Fixture* fixture, const std::string& error,
                         Body&& body) {
    if (fixture == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    try {
        for (auto _ : state) {
            if (!body(*fixture)) {
                state.SkipWithError("a wrong answer");
                return;
            }
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

// The data layer's connection pool over the shared server: root over its socket, `database`
// current, "localhost" as the host.
inline std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> benchMariaDbPool(
    const test_support::MariaDbServer& server, const std::string& database) {
    DbmsConnectionSettings settings;
    settings.host = "localhost";
    settings.user = "root";
    settings.database = database;
    return std::make_unique<dbc::mariadb::MariaDbConnectionManager>(dummyReporting(), settings,
                                                                    server.socket().string());
}

}  // namespace bench_support
