// What the new-process upload costs the writer's side: `saveNewProcesses` of 10,000 new
// processes over a connection that does no work (every statement answers at once, a procedure
// with one row holding a fresh id), so that only the worker, the command-line lookups and the
// data file are timed.
//
// - DistinctCommandLines: every process has a command line of its own, so each one costs a
//   lookup that misses, a prepared insert procedure and a cache entry.
// - SharedCommandLines: all share one text, already cached: the cache lookup alone.
// - BulkFileOnly: the data file of the same 26 columns per row written by the serializer
//   alone, no worker: the floor the upload cannot go below.
// Building the processes and clearing them from the process cache is outside the timing.
//
// Measured in the bench build on a shared 15-core 2.6 GHz machine at load average 8, one run:
// distinct command lines 58.1 ms per 10,000 processes (172,000 processes/s), shared ones
// 24.0 ms (417,000/s), the data file alone 10.1 ms (990,000 rows/s). So the worker spends
// about 14 ms beyond the file on 10,000 processes even when every command line is cached (the
// candidates' collection and sort, the token and owner saves and the last-use step), and a
// command line of its own adds about 3.4 us a process: its prepared insert, the answer and the
// cache entry, on a connection that does no work. Against a database each such insert is a
// round trip, so shared command lines matter far more there than here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/Node.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace {

constexpr int kUploadBenchProcesses = 10'000;
constexpr std::int64_t kUploadBenchStart = 1'700'000'000'000'000;

// Answers every statement at once; ids come from one counter.
class NoopPrepared final : public dbc::PreparedStatement {
public:
    explicit NoopPrepared(std::int64_t* nextId) : nextId_(nextId) {}
    void setDateTime(int, const std::tm&, bool) override {}
    void setBoolean(int, bool) override {}
    void setInt64(int, long long) override {}
    void setUInt64(int, unsigned long long) override {}
    void setBytes(int, const void*, std::size_t) override {}
    void setUInt(int, unsigned int) override {}
    void setInt(int, int) override {}
    void setNull(int) override {}
    void setNullBinary(int) override {}
    void setString(int, std::string_view) override {}
    void setWString(int, std::wstring_view) override {}
    long long executeUpdate() override { return 1; }
    std::unique_ptr<dbc::ResultSet> executeQuery() override { return idRow(); }
    std::unique_ptr<dbc::ResultSet> executeProcedure() override { return idRow(); }

private:
    std::unique_ptr<dbc::ResultSet> idRow() {
        // Wide enough for every reader of an id row; each column holds the id.
        const std::string id = std::to_string((*nextId_)++);
        return std::make_unique<test_support::TableResultSet>(
            std::vector<std::string>(8, "id"), std::vector<test_support::TableResultSet::Row>{
                                                   test_support::TableResultSet::Row(8, id)});
    }
    std::int64_t* nextId_;
};

class NoopStatement final : public dbc::Statement {
public:
    bool execute(const SqlStatement&) override { return false; }
    long long executeUpdate(const SqlStatement&) override { return 0; }
    std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement&) override { return nullptr; }
};

class NoopConnection final : public dbc::Connection {
public:
    void reconnect() override {}
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(const SqlStatement&) override {
        return std::make_unique<NoopPrepared>(&nextId_);
    }
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(const SqlStatement&) override {
        return std::make_shared<NoopPrepared>(&nextId_);
    }
    std::unique_ptr<dbc::Statement> createStatement() override {
        return std::make_unique<NoopStatement>();
    }
    bool bulkLoad(const std::string&, const std::string&, const std::string&) override {
        return true;
    }
    std::string quoteString(const std::string& value, char quote) override {
        return quote + value + quote;
    }
    bool getLastInsertId(int* id) override {
        *id = static_cast<int>(nextId_++);
        return true;
    }
    bool getLastInsertId(long long* id) override {
        *id = nextId_++;
        return true;
    }
    void transactionStarted() override {}
    void transactionFinished(bool) override {}

private:
    std::int64_t nextId_ = 1;
};

class NoopPool final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int) override { return connection_; }
    const std::string& getHost() const override { return host_; }

private:
    std::shared_ptr<dbc::Connection> connection_ = std::make_shared<NoopConnection>();
    std::string host_ = "localhost";
};

class UploadBenchDataAccess final : public da::DataAccessBase {
public:
    bool getMinMax(std::string_view, std::string_view, da::IdRange*) override { return true; }
};

class UploadBenchWorker final : public SqlWriterWorker {
public:
    using SqlWriterWorker::createNewProcessReference;
    using SqlWriterWorker::saveNewProcesses;
    using SqlWriterWorker::SqlWriterWorker;
};

struct UploadBenchSetup {
    UploadBenchSetup() {
        test_support::writeFile(folder.path() / "main.ini", "[Server]\nTemporaryBulksDirectory=" +
                                                                folder.path().string() + "\n");
        test_support::writeFile(folder.path() / "policy.ini", "");
        configuration = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder.path() / "main.ini").string(),
            (folder.path() / "policy.ini").string(), &environment);
        processCache = std::make_shared<ProcessCache>(configuration.get());
        sql_writer_ids::clearIdCounters();
        SqlRetryWait wait;
        wait.wait = [](std::int64_t) { return false; };
        worker = std::make_unique<UploadBenchWorker>(
            nullptr, &pool, nullptr,
            std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{}), nullptr,
            configuration.get(), SqlSyncWriter::kDefaultMode, &statements, nullptr, nullptr,
            nullptr, nullptr, &dataAccess, processCache, &cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), wait);
    }
    ~UploadBenchSetup() { sql_writer_ids::clearIdCounters(); }

    test_support::TempDir folder;
    FakeEnvironment environment;
    std::unique_ptr<ConfigurationManager> configuration;
    NoopPool pool;
    UploadBenchDataAccess dataAccess;
    ETWCacheStats cacheStats;
    const SqlStatementsHandler statements{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::shared_ptr<ProcessCache> processCache;
    std::unique_ptr<UploadBenchWorker> worker;
};

void uploadNewProcesses(benchmark::State& state, bool distinct) {
    UploadBenchSetup setup;
    std::uint32_t nextPid = 1;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<ProcessInfo>> infos;
        std::vector<std::shared_ptr<NewProcessReference>> references;
        infos.reserve(kUploadBenchProcesses);
        references.reserve(kUploadBenchProcesses);
        for (int i = 0; i < kUploadBenchProcesses; ++i) {
            const std::wstring commandLine =
                distinct ? L"/usr/bin/tool --input /var/data/file" + std::to_wstring(round) + L"-" +
                               std::to_wstring(i)
                         : std::wstring(L"/usr/bin/tool --input /var/data/file");
            infos.push_back(test_support::makeProcess(nextPid++, L"/usr/bin/tool",
                                                      kUploadBenchStart + i, {}, commandLine));
            auto reference = std::dynamic_pointer_cast<NewProcessReference>(
                setup.worker->createNewProcessReference(
                    *infos.back(), utils::toTimePoint(kUploadBenchStart), nullptr, false));
            // A process earns its row by being used (processes without events are filtered).
            reference->markUsed();
            references.push_back(std::move(reference));
        }
        ++round;
        state.ResumeTiming();

        setup.worker->saveNewProcesses();

        state.PauseTiming();
        if (!references.back()->isStored()) {
            state.SkipWithError("the upload stored nothing");
            break;
        }
        for (const auto& info : infos) {
            setup.processCache->eraseProcess(static_cast<std::int64_t>(info->startKey));
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUploadBenchProcesses);
}

void ProcessUploadDistinctCommandLines(benchmark::State& state) {
    uploadNewProcesses(state, true);
}
BENCHMARK(ProcessUploadDistinctCommandLines)->Unit(benchmark::kMillisecond);

void ProcessUploadSharedCommandLines(benchmark::State& state) {
    uploadNewProcesses(state, false);
}
BENCHMARK(ProcessUploadSharedCommandLines)->Unit(benchmark::kMillisecond);

void ProcessUploadBulkFileOnly(benchmark::State& state) {
    UploadBenchSetup setup;
    SqlBulkLoader loader(&setup.statements, setup.configuration.get());
    const utils::TimePoint start = utils::toTimePoint(kUploadBenchStart);
    for (auto _ : state) {
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (int i = 0; i < kUploadBenchProcesses; ++i) {
                serializer->writeInteger(1000 + i, 4, false);
                serializer->writeInteger(7, 8, false);
                serializer->writeInteger(42, 4, false);
                if (serializer->lastDateTime() != start) {
                    serializer->setDateTime(start);
                }
                serializer->writeDateTime(false);
                serializer->writeNull(7);
                serializer->writeNull(3);
                serializer->writeInteger(3, 4, false);
                for (int column = 0; column < 3; ++column) {
                    serializer->writeInteger(column + 5, 4, true);
                }
                serializer->writeInteger(0, 1, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(20'000'000'000 + i, 8, false);
                serializer->writeInteger(0, 1, true);
                serializer->setDate(start);
                serializer->writeDate(true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeNull(2);
                serializer->writeInteger(10'000'000'001 + i, 8, false);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeInteger(0, 4, true);
                serializer->writeNull(11);
                serializer->endRow();
            }
            return true;
        });
    }
    state.SetItemsProcessed(state.iterations() * kUploadBenchProcesses);
}
BENCHMARK(ProcessUploadBulkFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace
