#pragma once
// A writer worker for benchmarks: a real configuration whose bulk files go to a temporary
// folder, the project's statements, empty id tables, and a pool whose one connection does no
// work (every statement answers at once, a query or procedure with one row of a fresh id in
// each of eight columns), so that only the worker's own code is timed. `Worker` is a subclass
// of SqlWriterWorker that makes public what a benchmark calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/Node.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace worker_bench {

// Answers every statement at once; ids come from one counter.
class WorkerBenchPrepared final : public dbc::PreparedStatement {
public:
    // Borrows the connection's counter without owning it, so a statement must not outlive the
    // connection that prepared it.
    explicit WorkerBenchPrepared(std::int64_t* nextId) : nextId_(nextId) {}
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
    // Reports one affected row whatever was bound, since the setters discard their values.
    long long executeUpdate() override { return 1; }
    std::unique_ptr<dbc::ResultSet> executeQuery() override { return idRow(); }
    std::unique_ptr<dbc::ResultSet> executeProcedure() override { return idRow(); }

private:
    // Takes the current id and moves the counter on: the first call on a new connection returns
    // eight columns of "1" and leaves the counter at 2. A query uses up an id even if its caller
    // reads none.
    std::unique_ptr<dbc::ResultSet> idRow() {
        // Wide enough for every reader of an id row; each column holds the id.
        const std::string id = std::to_string((*nextId_)++);
        return std::make_unique<test_support::TableResultSet>(
            std::vector<std::string>(8, "id"), std::vector<test_support::TableResultSet::Row>{
                                                   test_support::TableResultSet::Row(8, id)});
    }
    std::int64_t* nextId_;
};

// Unlike a prepared statement, its query returns a null result set rather than a row, so a caller
// has to test the pointer before reading.
class WorkerBenchStatement final : public dbc::Statement {
public:
    bool execute(const SqlStatement&) override { return false; }
    long long executeUpdate(const SqlStatement&) override { return 0; }
    std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement&) override { return nullptr; }
};

class WorkerBenchConnection final : public dbc::Connection {
public:
    void reconnect() override {}
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(const SqlStatement&) override {
        return std::make_unique<WorkerBenchPrepared>(&nextId_);
    }
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(const SqlStatement&) override {
        return std::make_shared<WorkerBenchPrepared>(&nextId_);
    }
    std::unique_ptr<dbc::Statement> createStatement() override {
        return std::make_unique<WorkerBenchStatement>();
    }
    // Succeeds without opening the data file, so the cost of writing that file is timed but not
    // that of loading it.
    bool bulkLoad(const std::string&, const std::string&, const std::string&) override {
        return true;
    }
    std::string quoteString(const std::string& value, char quote) override {
        return quote + value + quote;
    }
    // Both overloads advance the same counter as the id rows, so an id given here does not come
    // back from a later query.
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
    // Starts at 1, so 0 is not handed out as an id. The increments are unsynchronised: use the
    // connection from one thread at a time.
    std::int64_t nextId_ = 1;
};

class WorkerBenchPool final : public dbc::IConnectionManager {
public:
    // Ignores its argument; a caller asking for a second session gets the same connection and
    // counter.
    std::shared_ptr<dbc::Connection> getConnection(int) override { return connection_; }
    const std::string& getHost() const override { return host_; }

private:
    std::shared_ptr<dbc::Connection> connection_ = std::make_shared<WorkerBenchConnection>();
    std::string host_ = "localhost";
};

class WorkerBenchDataAccess final : public da::DataAccessBase {
public:
    // Reports success but leaves the range as the caller initialised it.
    bool getMinMax(std::string_view, std::string_view, da::IdRange*) override { return true; }
};

template <typename Worker>
struct WorkerBenchSetup {
    WorkerBenchSetup() {
        // Both files must exist before the configuration below is constructed from their paths.
        test_support::writeFile(folder.path() / "main.ini", "[Server]\nTemporaryBulksDirectory=" +
                                                                folder.path().string() + "\n");
        test_support::writeFile(folder.path() / "policy.ini", "");
        configuration = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder.path() / "main.ini").string(),
            (folder.path() / "policy.ini").string(), &environment);
        processCache = std::make_shared<ProcessCache>(configuration.get());
        // Drops ids left by an earlier setup in this process before the new worker can use them.
        sql_writer_ids::clearIdCounters();
        SqlRetryWait wait;
        // Returns at once without sleeping, so a retry adds no waiting time to a measurement.
        wait.wait = [](std::int64_t) { return false; };
        worker = std::make_unique<Worker>(
            nullptr, &pool, nullptr,
            std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{}), nullptr,
            configuration.get(), SqlSyncWriter::kDefaultMode, &statements, nullptr, nullptr,
            nullptr, nullptr, &dataAccess, processCache, &cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), wait);
    }
    // Runs before the members are destroyed, so the worker still exists while the counters are
    // cleared.
    ~WorkerBenchSetup() { sql_writer_ids::clearIdCounters(); }

    // Declaration order matters: members are destroyed in reverse, so the worker goes first, while
    // the objects it points to are alive, and the folder goes last.
    test_support::TempDir folder;
    FakeEnvironment environment;
    std::unique_ptr<ConfigurationManager> configuration;
    WorkerBenchPool pool;
    WorkerBenchDataAccess dataAccess;
    ETWCacheStats cacheStats;
    const SqlStatementsHandler statements{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::shared_ptr<ProcessCache> processCache;
    std::unique_ptr<Worker> worker;
};

}  // namespace worker_bench
