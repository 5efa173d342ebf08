// DataAccess::getModulesByHashCore for 10,000 module hashes (SHA-1 and SHA-256 each) against
// 10,000 stored modules, its callback counting the modules the hashes find, beside the mariadb
// client doing the same by hand: LOAD DATA of a bulk data file with the same rows into the same
// temporary table, then the same join. Wall time against the throwaway MariaDB of
// BenchMariaDb.h on a unix socket, since the work is mostly the server's.
// - GetModulesByHashCore: writing the data file, a pooled connection, the temporary table, the
//   load over the connection's local-infile channel, the join, the emptying (items: hashes).
// - ClientLoadDataAndJoin: one run of the mariadb client (its start included) with the
//   server reading the file itself; it counts on the server, where the data layer's callback
//   reads the 10,000 ids back.
//
// Measured on the shared 15-core 2.0 GHz machine at load average 18 to 22 (bench preset),
// medians of 5 interleaved repetitions (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true): GetModulesByHashCore 247 ms (12 ms CPU of this
// process), ClientLoadDataAndJoin 206 ms (1 ms). The data layer costs about a fifth more than
// the bare load and join, its data file, its pooled connection and the rows it reads back
// included; the server's load and join are the bulk of both.
//
// The join is a UNION of one join by SHA-1 and one by SHA-256: the same join written with
// OR made MariaDB 10.11 scan both tables in a block nested loop, about 30 s for these rows
// (measured with the mariadb client), against 0.15 s for the UNION.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchDataAccess.h"
#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kHashesBenchDatabase = "hashesbench";
constexpr int kHashesBenchCount = 10000;

struct HashesBench : bench_support::BenchDataAccess {
    using BenchDataAccess::BenchDataAccess;
    std::vector<UniqueModuleIdentifier> ids;
    // Holds the client's data file for the whole run.
    std::unique_ptr<SqlBulkSerializer> clientFile;
    std::string clientScript;
};

template <std::size_t N>
StaticBufferHash<N> hashesBenchBytes(const std::string& hex) {
    const std::string bytes = utils::fromHex(hex.data(), hex.size());
    std::array<std::uint8_t, N> buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return StaticBufferHash<N>(buffer);
}

HashesBench* hashesBench(std::string& error) {
    static std::string startError;
    static const std::unique_ptr<HashesBench> bench = []() -> std::unique_ptr<HashesBench> {
        try {
            bench_support::BenchMariaDb& db = bench_support::benchMariaDb();
            if (!db.server) {
                startError = db.error;
                return nullptr;
            }
            db.server->applySchema(kHashesBenchDatabase);
            auto made = std::make_unique<HashesBench>(*db.server, kHashesBenchDatabase);
            made->server->run(fmt::format("DELETE FROM modules; INSERT INTO modules (moduleId, "
                                          "sha1, sha256) SELECT seq, UNHEX(SHA1(seq)), "
                                          "UNHEX(SHA2(seq, 256)) FROM seq_1_to_{};",
                                          kHashesBenchCount),
                              kHashesBenchDatabase);
            for (const auto& row :
                 made->server->run(fmt::format("SELECT SHA1(seq), SHA2(seq, 256) FROM seq_1_to_{};",
                                               kHashesBenchCount),
                                   kHashesBenchDatabase)) {
                made->ids.emplace_back(Sha1Hash(hashesBenchBytes<20>(row[0])),
                                       Sha256Hash(hashesBenchBytes<32>(row[1])));
            }
            made->clientFile = createBulkSerializer(EDbmsType::MySql);
            made->clientFile->open((made->scratch.path() / "client").string());
            for (const UniqueModuleIdentifier& id : made->ids) {
                for (const auto& [bytes, size] : {id.sha1Bytes(), id.sha256Bytes()}) {
                    made->clientFile->writeBytes(bytes, size);
                }
                made->clientFile->endRow();
            }
            if (!made->clientFile->close()) {
                startError = "the client's data file could not be written";
                return nullptr;
            }
            // The loader's own statement, with the server reading the file.
            std::string load =
                formatStatement(made->statements.get(), ESqlStatement::BULK_INSERT,
                                "temp_modules_to_find", made->clientFile->path(), "sha1, sha256")
                    .text;
            load.replace(load.find("LOCAL "), 6, "");
            made->clientScript = fmt::format(
                "CREATE TEMPORARY TABLE temp_modules_to_find (sha1 BINARY(20), sha256 "
                "BINARY(32));\n{};\nSELECT COUNT(*) FROM ({}) k;\n",
                load,
                formatStatement(made->statements.get(), ESqlStatement::GET_MODULES_BY_HASHES,
                                "temp_modules_to_find")
                    .text);
            return made;
        } catch (const std::exception& failure) {
            startError = failure.what();
            return nullptr;
        }
    }();
    error = startError;
    return bench.get();
}

void BM_ModuleHashes_GetModulesByHashCore(benchmark::State& state) {
    std::string error;
    HashesBench* bench = hashesBench(error);
    bench_support::runMariaDbBenchCase(state, bench, error, [](HashesBench& fixture) {
        std::int64_t found = 0;
        const bool done = fixture.access->getModulesByHashCore(
            fixture.ids, [&](dbc::Connection* connection, std::string_view table) {
                const std::unique_ptr<dbc::ResultSet> rows =
                    connection->createStatement()->executeQuery(formatStatement(
                        fixture.statements.get(), ESqlStatement::GET_MODULES_BY_HASHES, table));
                while (!resultSetAtEnd(rows)) {
                    ++found;
                }
                return true;
            });
        return done && found == kHashesBenchCount;
    });
    state.SetItemsProcessed(state.iterations() * kHashesBenchCount);
}
BENCHMARK(BM_ModuleHashes_GetModulesByHashCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleHashes_ClientLoadDataAndJoin(benchmark::State& state) {
    std::string error;
    HashesBench* bench = hashesBench(error);
    bench_support::runMariaDbBenchCase(state, bench, error, [](HashesBench& fixture) {
        const auto rows = fixture.server->run(fixture.clientScript, kHashesBenchDatabase);
        return !rows.empty() && rows.back()[0] == std::to_string(kHashesBenchCount);
    });
    state.SetItemsProcessed(state.iterations() * kHashesBenchCount);
}
BENCHMARK(BM_ModuleHashes_ClientLoadDataAndJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
