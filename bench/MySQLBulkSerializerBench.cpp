// The MySQL bulk data file and its load, over event-like rows (two integers, a date-time, a
// 20-byte hash with bytes that need escaping, a command line with a tab and a backslash, a
// NULL), 100,000 rows (about 9.8 MB of data file) each time.
//
// Writing: MySQLBulkSerializer beside std::fwrite of the very bytes the serializer produced,
// pre-built in memory, to a file in the same folder. Both include opening and closing the
// file, so the difference is the cost of the formatting and escaping alone. Bytes are
// data-file bytes; CPU time.
//
// Loading, into one InnoDB table of a throwaway MariaDB on a unix socket, emptied (untimed)
// before each iteration; wall time, since the work is the server's:
// - ClientLoadData: the mariadb client's own LOAD DATA LOCAL INFILE of the loader's file, with
//   the clauses of our BULK_INSERT statement: the anchor. It includes starting the client,
//   which ClientStartOnly (the same command running "DO 0") measures alone.
// - LoadIntoTable: SqlBulkLoader::loadIntoTable of that same file over our MariaDB connection.
// - WriteAndLoad: what a caller pays, writeDataFile of the rows and then loadIntoTable.
// - Insert1000Rows: the same rows as 100 INSERT statements of 1,000 rows each (quoteString for
//   the text, hex literals for the hash), each committed on its own or all in one transaction
//   as LOAD DATA is one, their texts built in the loop as a caller would or before it.
// After its iterations each load case compares CHECKSUM TABLE with the client's load of the
// file, so that no case is timed storing other rows than the anchor.
//
// The server gets the buffer pool and redo log sizes of a default server (BenchMariaDb.h).
//
// Measured on a shared 15-core 2.0 GHz machine at load average 9 to 15 (bench preset), loads
// as medians of 3 to 5 interleaved repetitions (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true) over three runs; a repetition's spread is up
// to a quarter either way, so only differences beyond that mean anything:
// - Writing: the serializer 186 to 219 ms CPU a file (47 to 53 MB/s); fwrite of the same bytes
//   6 to 7 ms CPU (14 to 20 ms wall). An earlier run on an 8-core machine at load 18 measured
//   54 ms and 4.4 ms: the same code, so the machine, not the serializer, makes the gap.
// - The client's LOAD DATA 1,050 to 1,200 ms (about 90,000 rows/s), of which 23 ms is the
//   client's start (ClientStartOnly). Our loadIntoTable of the same file 1,035 to 1,266 ms
//   (one run's median 1,857 ms, while WriteAndLoad of that run took 1,196): the same within
//   the noise: the statement is the same and the server does the work. Our side spends 19 ms
//   CPU sending the file through the LOCAL handler.
// - WriteAndLoad 1,196 to 1,365 ms: the load plus the serializer's 210 to 230 ms CPU.
// - 1,000-row INSERTs: 1,650 to 1,790 ms with the texts pre-built and one transaction, 1,700
//   to 1,940 ms building them in the loop (150 to 195 ms CPU, as much as the serializer) and
//   1,810 to 2,090 ms committing each: 1.4 to 1.7 times the client's load of the file. The server
//   parses and evaluates a hundred 140 kB statements where LOAD DATA splits tab-separated lines,
//   and a commit per statement adds 5 to 7 % on this machine's disk.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "BenchMariaDb.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MySQLBulkSerializer.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/TestPaths.h"

namespace {

constexpr int kBulkBenchRows = 100000;
constexpr int kBulkBenchInsertRows = 1000;
constexpr const char* kBulkBenchDatabase = "bulkbench";
constexpr const char* kBulkBenchTable = "bulk_events";

const std::string& bulkBenchCommandLine() {
    static const std::string text = "/usr/bin/tool\t--path C:\\work --flag=value";
    return text;
}

struct BulkBenchRow {
    std::int64_t id;
    std::int64_t computer;
    utils::TimePoint at;
    unsigned char hash[20];
};

BulkBenchRow bulkBenchRow(int row) {
    BulkBenchRow values{
        row,
        row % 4096,
        utils::TimePoint(std::chrono::microseconds(1577836800000000LL + row * 1234LL)),
        {}};
    for (int i = 0; i < 20; ++i) {
        values.hash[i] = static_cast<unsigned char>(row * 31 + i * 7);
    }
    return values;
}

// The writing cases' folder, removed when the run ends; empty when none could be made.
std::string bulkBenchFolder() {
    static const std::unique_ptr<test_support::TempDir> folder =
        []() -> std::unique_ptr<test_support::TempDir> {
        try {
            return std::make_unique<test_support::TempDir>();
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return folder != nullptr ? folder->path().string() : std::string();
}

void writeBulkBenchRows(SqlBulkSerializer& serializer) {
    const std::string& commandLine = bulkBenchCommandLine();
    for (int row = 0; row < kBulkBenchRows; ++row) {
        const BulkBenchRow values = bulkBenchRow(row);
        serializer.writeInteger(values.id, 8, false);
        serializer.writeInteger(values.computer, 4, false);
        serializer.setDateTimeWithPrecision(values.at, 3);
        serializer.writeDateTime(false);
        serializer.writeBytes(values.hash, sizeof values.hash);
        serializer.writeText(commandLine.data(), commandLine.size(), false, true);
        serializer.writeNull(0);
        serializer.endRow();
    }
}

void BM_MySQLBulkSerializer_Rows(benchmark::State& state) {
    const std::string folder = bulkBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        MySQLBulkSerializer serializer;
        serializer.open(folder);
        writeBulkBenchRows(serializer);
        if (!serializer.close()) {
            state.SkipWithError("a write failed");
            return;
        }
        bytes = static_cast<int64_t>(std::filesystem::file_size(serializer.path()));
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * kBulkBenchRows);
}
BENCHMARK(BM_MySQLBulkSerializer_Rows)->Unit(benchmark::kMillisecond);

void BM_MySQLBulkSerializer_FwriteSameBytes(benchmark::State& state) {
    const std::string folder = bulkBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string bytes;
    {
        MySQLBulkSerializer serializer;
        serializer.open(folder);
        writeBulkBenchRows(serializer);
        serializer.close();
        std::ifstream in(serializer.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string path = folder + "/fwrite.txt";
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written =
            file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file == nullptr || std::fclose(file) != 0 || !written) {
            state.SkipWithError("a write failed");
            return;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(state.iterations() * kBulkBenchRows);
}
BENCHMARK(BM_MySQLBulkSerializer_FwriteSameBytes)->Unit(benchmark::kMillisecond);

// The loading cases' shared set-up: the server with the table, our connection allowed to send
// files of the bulk data directory, a loader whose data file holds the rows, and the checksum
// of the table after the mariadb client loaded that file.
class BulkLoadBench {
public:
    // Null, with `error` set, when anything of the set-up fails.
    static BulkLoadBench* get(std::string& error) {
        static std::string startError;
        static const std::unique_ptr<BulkLoadBench> bench = [] {
            try {
                auto made = std::unique_ptr<BulkLoadBench>(new BulkLoadBench());
                made->start();
                return made;
            } catch (const std::exception& failure) {
                startError = failure.what();
                return std::unique_ptr<BulkLoadBench>();
            }
        }();
        error = startError;
        return bench.get();
    }

    dbc::mariadb::MariaDbConnection& connection() { return *connection_; }
    SqlBulkLoader& loader() { return *loader_; }

    void run(const std::string& text) {
        connection_->createStatement()->execute(SqlStatement{ESqlStatement{}, text});
    }
    void emptyTable() { run(fmt::format("TRUNCATE TABLE {}", kBulkBenchTable)); }

    // The mariadb client's session over `script`; false when the client failed.
    bool runClient(const std::string& script) const {
        test_support::writeFile(scratch_.path() / "client.sql", script);
        const std::string command = fmt::format(
            "timeout 120 {} --no-defaults --socket='{}' --user=root --local-infile=1 "
            "--default-character-set=utf8mb4 {} < '{}' > /dev/null 2> '{}'",
            test_support::MariaDbServer::kClient, server_->socket().string(), kBulkBenchDatabase,
            (scratch_.path() / "client.sql").string(), (scratch_.path() / "client.err").string());
        return std::system(command.c_str()) == 0;
    }
    std::string clientErrors() const {
        return test_support::readFile(scratch_.path() / "client.err");
    }

    // The client's LOAD DATA of the loader's data file, with our session's settings.
    std::string clientLoadScript() const {
        return fmt::format("SET time_zone = '+00:00'; SET sql_mode = 'TRADITIONAL';\n{};\n",
                           formatStatement(statements_.get(), ESqlStatement::BULK_INSERT,
                                           kBulkBenchTable, loader_->dataFilePath(), "")
                               .text);
    }

    std::string tableChecksum() {
        const auto rows = connection_->createStatement()->executeQuery(
            SqlStatement{ESqlStatement{}, fmt::format("CHECKSUM TABLE {}", kBulkBenchTable)});
        return rows != nullptr && rows->next() && !rows->isNull(1) ? rows->getString(1) : "";
    }
    const std::string& clientChecksum() const { return clientChecksum_; }

private:
    BulkLoadBench() = default;

    void start() {
        std::string error;
        server_ = bench_support::benchMariaDbWith(
            kBulkBenchDatabase,
            fmt::format("CREATE DATABASE {0} CHARACTER SET utf8mb4;\n"
                        "CREATE TABLE {0}.{1} (id BIGINT NOT NULL PRIMARY KEY, computer INT NOT "
                        "NULL, at DATETIME(3) NOT NULL, hash VARBINARY(20) NOT NULL, "
                        "command_line VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL, parent "
                        "BIGINT NULL) ENGINE=InnoDB;\n",
                        kBulkBenchDatabase, kBulkBenchTable),
            error);
        if (server_ == nullptr) {
            throw std::runtime_error(error);
        }
        const std::string directory = (scratch_.path() / "bulk").string();
        auto options = server_->options(kBulkBenchDatabase);
        options.localInfileDirectory = directory;
        connection_ = std::make_unique<dbc::mariadb::MariaDbConnection>(options);
        statements_ = std::make_unique<SqlStatementsHandler>(
            EDbmsType::MySql, test_support::sourcePath("server/sql"));
        configuration_ = std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), directory);
        loader_ = std::make_unique<SqlBulkLoader>(statements_.get(), configuration_->get());
        loader_->writeDataFile([](SqlBulkSerializer* serializer) {
            writeBulkBenchRows(*serializer);
            return true;
        });
        emptyTable();
        if (!runClient(clientLoadScript())) {
            throw std::runtime_error("the client's load failed: " + clientErrors());
        }
        clientChecksum_ = tableChecksum();
        emptyTable();
    }

    test_support::TempDir scratch_;
    test_support::MariaDbServer* server_ = nullptr;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
    std::unique_ptr<SqlStatementsHandler> statements_;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<SqlBulkLoader> loader_;
    std::string clientChecksum_;
};

// Runs one load case: `load` timed, the table emptied before each iteration, the rows checked
// against the client's load at the end.
template <typename Load>
void runBulkLoadCase(benchmark::State& state, Load&& load) {
    std::string error;
    BulkLoadBench* bench = BulkLoadBench::get(error);
    if (bench == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    try {
        for (auto _ : state) {
            state.PauseTiming();
            bench->emptyTable();
            state.ResumeTiming();
            if (!load(*bench)) {
                state.SkipWithError("the load answered false");
                return;
            }
        }
        if (bench->tableChecksum() != bench->clientChecksum()) {
            state.SkipWithError("the table holds other rows than the client's load");
        }
        bench->emptyTable();
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    state.SetItemsProcessed(state.iterations() * kBulkBenchRows);
}

// A load is a few hundred milliseconds to seconds: a fixed count of iterations bounds a run.
void configureBulkLoadCase(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

void BM_MySQLBulkLoad_ClientStartOnly(benchmark::State& state) {
    std::string error;
    BulkLoadBench* bench = BulkLoadBench::get(error);
    if (bench == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!bench->runClient("DO 0;\n")) {
            state.SkipWithError(("the client failed: " + bench->clientErrors()).c_str());
            return;
        }
    }
}
BENCHMARK(BM_MySQLBulkLoad_ClientStartOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_MySQLBulkLoad_ClientLoadData(benchmark::State& state) {
    runBulkLoadCase(state, [](BulkLoadBench& bench) {
        if (!bench.runClient(bench.clientLoadScript())) {
            throw std::runtime_error("the client's load failed: " + bench.clientErrors());
        }
        return true;
    });
}
BENCHMARK(BM_MySQLBulkLoad_ClientLoadData)->Apply(configureBulkLoadCase);

void BM_MySQLBulkLoad_LoadIntoTable(benchmark::State& state) {
    runBulkLoadCase(state, [](BulkLoadBench& bench) {
        return bench.loader().loadIntoTable(&bench.connection(), kBulkBenchTable, 1, kBulkBenchRows,
                                            "");
    });
}
BENCHMARK(BM_MySQLBulkLoad_LoadIntoTable)->Apply(configureBulkLoadCase);

void BM_MySQLBulkLoad_WriteAndLoad(benchmark::State& state) {
    runBulkLoadCase(state, [](BulkLoadBench& bench) {
        bench.loader().writeDataFile([](SqlBulkSerializer* serializer) {
            writeBulkBenchRows(*serializer);
            return true;
        });
        return bench.loader().loadIntoTable(&bench.connection(), kBulkBenchTable, 1, kBulkBenchRows,
                                            "");
    });
}
BENCHMARK(BM_MySQLBulkLoad_WriteAndLoad)->Apply(configureBulkLoadCase);

// The date-time literal of the serializer's text: milliseconds rounded half to even.
void appendBulkBenchDateTime(fmt::memory_buffer& text, utils::TimePoint at) {
    const std::int64_t micros = at.time_since_epoch().count();
    std::int64_t millis = micros / 1000;
    const std::int64_t rest = micros % 1000;
    if (rest > 500 || (rest == 500 && millis % 2 != 0)) {
        ++millis;
    }
    const std::chrono::sys_seconds second(std::chrono::seconds(millis / 1000));
    fmt::format_to(fmt::appender(text), "'{:%Y-%m-%d %H:%M:%S}.{:03}'", second, millis % 1000);
}

// The INSERT statement of the rows from `first` on, values as a caller would write them:
// quoteString for the text, hex literals for the hash.
std::string bulkBenchInsertStatement(int first, const std::string& quotedCommandLine) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    fmt::memory_buffer text;
    fmt::format_to(fmt::appender(text), "INSERT INTO {} VALUES ", kBulkBenchTable);
    for (int row = first; row < first + kBulkBenchInsertRows; ++row) {
        const BulkBenchRow values = bulkBenchRow(row);
        fmt::format_to(fmt::appender(text), "{}({}, {}, ", row == first ? "" : ",", values.id,
                       values.computer);
        appendBulkBenchDateTime(text, values.at);
        text.append(std::string_view(", X'"));
        for (const unsigned char byte : values.hash) {
            text.push_back(kHexDigits[byte >> 4]);
            text.push_back(kHexDigits[byte & 0xF]);
        }
        text.append(std::string_view("', "));
        text.append(quotedCommandLine);
        text.append(std::string_view(", NULL)"));
    }
    return fmt::to_string(text);
}

// Arguments: whether all statements run in one transaction (else each commits on its own),
// and whether their texts were built before the timed loop (else in it).
void BM_MySQLBulkLoad_Insert1000Rows(benchmark::State& state) {
    const bool oneTransaction = state.range(0) != 0;
    const bool prebuilt = state.range(1) != 0;
    // Texts built before the timed loop; quoting needs the connection.
    std::vector<std::string> statements;
    std::string error;
    BulkLoadBench* const prepared = prebuilt ? BulkLoadBench::get(error) : nullptr;
    if (prepared != nullptr) {
        try {
            const std::string commandLine =
                prepared->connection().quoteString(bulkBenchCommandLine(), '\'');
            for (int first = 0; first < kBulkBenchRows; first += kBulkBenchInsertRows) {
                statements.push_back(bulkBenchInsertStatement(first, commandLine));
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            return;
        }
    }
    runBulkLoadCase(state, [&](BulkLoadBench& bench) {
        const std::string commandLine =
            prebuilt ? std::string() : bench.connection().quoteString(bulkBenchCommandLine(), '\'');
        if (oneTransaction) {
            bench.run("START TRANSACTION");
        }
        for (int first = 0; first < kBulkBenchRows; first += kBulkBenchInsertRows) {
            bench.run(prebuilt ? statements[first / kBulkBenchInsertRows]
                               : bulkBenchInsertStatement(first, commandLine));
        }
        if (oneTransaction) {
            bench.run("COMMIT");
        }
        return true;
    });
}
BENCHMARK(BM_MySQLBulkLoad_Insert1000Rows)
    ->Apply(configureBulkLoadCase)
    ->ArgNames({"transaction", "prebuilt"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1});

}  // namespace
