#pragma once
// What the tests of the server event writer and its worker build a worker from: a real
// configuration over a main file, a pool that hands out recording connections or fails with a
// chosen MySQL error, the data access fake answering the id maxima, a computer node and a retry
// loop that never sleeps.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/MySQLException.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/Node.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace writer_worker_test {

// Hands out recording connections; with `failWith` set every request fails with that MySQL
// error number instead.
class TestConnectionPool final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        ++requests;
        lastAttempts = attempts;
        if (failWith) {
            throw dbc::my_sql::MySQLException(fmt::format("error {}", *failWith), "HY000",
                                              *failWith, "");
        }
        auto connection = std::make_shared<test_support::RecordingConnection>();
        connection->log->preparedAnswers = preparedAnswers;
        return connection;
    }
    const std::string& getHost() const override { return host_; }

    std::optional<int> failWith;
    // What every connection handed out answers its prepared statements with.
    std::map<std::string, std::vector<std::vector<test_support::TableResultSet::Row>>>
        preparedAnswers;
    int requests = 0;
    int lastAttempts = 0;

private:
    std::string host_ = "localhost";
};

// Hands out one recording connection for every request, so that a test answers and counts the
// queries of every lookup.
class SharedRecordingPool final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        lastAttempts = attempts;
        return connection;
    }
    const std::string& getHost() const override { return host_; }

    std::shared_ptr<test_support::RecordingConnection> connection =
        std::make_shared<test_support::RecordingConnection>();
    int lastAttempts = 0;

    // The bindings of every run of the statement `id` on the connection, in order.
    std::vector<test_support::RecordingConnection::Bindings> runsOf(ESqlStatement id) const {
        std::vector<test_support::RecordingConnection::Bindings> runs;
        for (const auto& prepared : connection->log->prepared) {
            if (prepared->statement.id == id) {
                runs.insert(runs.end(), prepared->runs.begin(), prepared->runs.end());
            }
        }
        return runs;
    }

private:
    std::string host_ = "localhost";
};

// A file-directory cache that knows the tokens its maps hold and notes the directories asked.
class MapFileDirCache final : public IFileDirCache {
public:
    Token findFile(std::wstring_view name) override { return find(files, name); }
    Token findDirectory(std::wstring_view name) override {
        looked.emplace_back(name);
        return find(directories, name);
    }
    std::map<std::wstring, std::int64_t, std::less<>> files;
    std::map<std::wstring, std::int64_t, std::less<>> directories;
    std::vector<std::wstring> looked;

private:
    static Token find(const std::map<std::wstring, std::int64_t, std::less<>>& tokens,
                      std::wstring_view text) {
        const auto found = tokens.find(text);
        return found == tokens.end() ? Token{} : Token{true, found->second};
    }
};

// A digest as upper-case hexadecimal, as the recording connection shows bytes and for SQL
// literals.
template <typename Hash>
std::string hashHexOf(const Hash& hash) {
    std::string text;
    for (std::size_t i = 0; i < hash.buffer().size(); ++i) {
        text += fmt::format("{:02X}", static_cast<unsigned>(hash.buffer().data()[i]));
    }
    return text;
}

// The test SHA-1 of `n` (test_support::sha1Of) as upper-case hexadecimal.
inline std::string sha1HexOf(std::uint8_t n) {
    return hashHexOf(test_support::sha1Of(n));
}

// A uuid told apart by its last byte, for the detections and processes of a test.
inline boost::uuids::uuid numberedUuid(std::uint8_t n) {
    boost::uuids::uuid uuid{};
    uuid.data[15] = n;
    return uuid;
}

// The values bound at one run, in parameter order, "NULL" for a NULL.
inline std::vector<std::string> boundValues(
    const test_support::RecordingConnection::Bindings& run) {
    std::vector<std::string> out;
    for (const auto& [index, binding] : run) {
        out.push_back(binding.setter == "setNull" || binding.setter == "setNullBinary"
                          ? "NULL"
                          : binding.value);
    }
    return out;
}

// A MySQL error number the retry loop treats as a lost connection.
inline constexpr int kLostConnection = 2013;

inline SqlRetryWait noSleep() {
    SqlRetryWait wait;
    wait.wait = [](std::int64_t) { return false; };
    wait.backoffSeed = 1;
    return wait;
}

// The project's statements file, parsed once per test process: it is read-only once loaded,
// and parsing it in the sanitized build cost each worker set-up about 40 ms (the visit table's
// tests build a worker per event class).
inline const SqlStatementsHandler& projectStatements() {
    static const SqlStatementsHandler statements{EDbmsType::MySql,
                                                 test_support::sourcePath("server/sql")};
    return statements;
}

struct WorkerEnvironment {
    explicit WorkerEnvironment(const std::string& serverSettings = "") {
        // The flush writes bulk data files (loaded modules, new processes) in every batch.
        test_support::writeFile(folder.path() / "main.ini", "[Server]\nTemporaryBulksDirectory=" +
                                                                (folder.path() / "bulks").string() +
                                                                "\n" + serverSettings);
        test_support::writeFile(folder.path() / "policy.ini", "");
        configuration = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder.path() / "main.ini").string(),
            (folder.path() / "policy.ini").string(), &environment);
        processCache = std::make_shared<ProcessCache>(configuration.get());
        ON_CALL(*dataAccess, getMinMax(::testing::_, ::testing::_, ::testing::_))
            .WillByDefault(::testing::Return(true));
        sql_writer_ids::clearIdCounters();
    }
    ~WorkerEnvironment() { sql_writer_ids::clearIdCounters(); }

    test_support::TempDir folder;
    FakeEnvironment environment;
    std::unique_ptr<ConfigurationManager> configuration;
    RecordingReporting reporting;
    TestConnectionPool pool;
    std::shared_ptr<::testing::NiceMock<MockDataAccess>> dataAccess =
        std::make_shared<::testing::NiceMock<MockDataAccess>>();
    std::shared_ptr<INode> computer =
        std::make_shared<Node>(NodeInfo{}, false, 42, 0, NodeInfo::Uuid{});
    std::shared_ptr<ProcessCache> processCache;
    ETWCacheStats cacheStats;
    // The flush steps take their statement texts from the project's file.
    const SqlStatementsHandler& statements = projectStatements();
};

// Builds a worker of type `Worker` (SqlWriterWorker or a test subclass with its constructor)
// over `env`, with the given mode, thresholds and collaborators that may be absent.
template <typename Worker>
std::unique_ptr<Worker> makeTestWorker(
    WorkerEnvironment& env, SqlSyncWriter::Mode mode = SqlSyncWriter::kDefaultMode,
    boost::optional<SqlSyncWriter::TimestampThresholds> thresholds = boost::none,
    AlarmsFloodPrevention* floodPrevention = nullptr, IIncidentsWriter* incidents = nullptr,
    std::function<void(const std::unordered_set<int>&)> onBatchGroups = {}) {
    return std::make_unique<Worker>(
        &env.reporting, &env.pool, nullptr, env.computer, nullptr, env.configuration.get(), mode,
        &env.statements, nullptr, nullptr, nullptr, nullptr, env.dataAccess.get(), env.processCache,
        &env.cacheStats, floodPrevention, incidents, nullptr, thresholds,
        SqlSyncWriter::StartTime{}, std::function<void()>{}, std::move(onBatchGroups),
        std::chrono::microseconds(86'400'000'000), noSleep());
}

// The same over a real pool (`connections`) with the statements of the database and, when
// given, the delayed writers.
template <typename Worker>
std::unique_ptr<Worker> makeDatabaseWorker(WorkerEnvironment& env,
                                           dbc::IConnectionManager* connections,
                                           const ISqlStatementsHandler* statements,
                                           SqlDelayedWriters* delayedWriters = nullptr,
                                           IAlarmReporter* alarmReporter = nullptr) {
    return std::make_unique<Worker>(
        &env.reporting, connections, nullptr, env.computer, nullptr, env.configuration.get(),
        SqlSyncWriter::kDefaultMode, statements, alarmReporter, nullptr, nullptr, nullptr,
        env.dataAccess.get(), env.processCache, &env.cacheStats, nullptr, nullptr, delayedWriters,
        boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
        std::function<void(const std::unordered_set<int>&)>{},
        std::chrono::microseconds(86'400'000'000), noSleep());
}

}  // namespace writer_worker_test
