#pragma once
// A throwaway MariaDB server for tests that check SQL against the real thing: a copy of the
// fresh data folder that the build made once (tests/data/mariadb/make_bootstrap.sh) in a
// temporary folder, the server on a unix socket there (no network), started as root and kept
// out of every system folder, stopped and removed at the end. It dies with the test process.
//
// Start it once per test process (a suite's SetUpTestSuite): the copy and the start take a
// few tenths of a second. The start is bounded; a server that does not answer in time, or
// packages that are missing, give a std::runtime_error that says why.
//
// `connect` opens a session of the data layer's own connection (root, over the socket);
// `applySchema` creates a database and runs the project's schema files into it
// (server/sql/schema/mysql/*.sql, in name order), as a user would. That takes a server about
// two seconds, so the build loads them once into the database kSchemaDatabase of a second data
// folder (tests/data/mariadb/make_schema_template.sh), and `withSchema` starts from a copy of
// it when it can.
//
// With the environment variable NORVS_STATEMENT_LOG naming a file, the process keeps account
// there of the statements of the file that its data-layer connections ran on a server: the
// number of each, one a line, once (the file is emptied when the first server starts).
//
// `run` feeds a script to ONE `mariadb` session, so temporary tables and the session's
// settings last through the whole script, and returns the rows it printed, tab-separated
// columns split. The session speaks utf8mb4, as the server's data layer does. Statements in a
// script end with ";" unless the script changes the delimiter.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

class StatementRunLog {
public:
    // Starts the account when NORVS_STATEMENT_LOG names a file; once per process.
    static void start() {
        static const bool started = [] {
            const char* path = std::getenv("NORVS_STATEMENT_LOG");
            if (path == nullptr || *path == '\0') {
                return false;
            }
            std::lock_guard<std::mutex> lock(state().mutex);
            state().path = path;
            std::ofstream(state().path, std::ios::trunc);
            dbc::mariadb::setStatementRunObserver(&ran);
            return true;
        }();
        static_cast<void>(started);
    }

private:
    struct State {
        std::mutex mutex;
        std::string path;
        std::set<std::int32_t> seen;
    };
    static State& state() {
        static State shared;
        return shared;
    }
    static void ran(ESqlStatement id) {
        const auto number = static_cast<std::int32_t>(id);
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().seen.insert(number).second) {
            std::ofstream(state().path, std::ios::app) << number << '\n';
        }
    }
};

class MariaDbServer {
public:
    using Row = std::vector<std::string>;

    static constexpr const char* kServer = "/usr/sbin/mariadbd";
    static constexpr const char* kClient = "/usr/bin/mariadb";

    // The database of the schema template.
    static constexpr const char* kSchemaDatabase = "norvs";

    // What the server's data folder starts as: a fresh server's, or the schema template's.
    enum class DataFolder { fresh, schemaTemplate };

    explicit MariaDbServer(std::chrono::seconds startLimit = std::chrono::seconds(20))
        : MariaDbServer(DataFolder::fresh, startLimit) {}

    explicit MariaDbServer(DataFolder from,
                           std::chrono::seconds startLimit = std::chrono::seconds(20)) {
        for (const char* tool : {kServer, kClient}) {
            if (!std::filesystem::exists(tool)) {
                throw std::runtime_error(
                    fmt::format("{} is missing: install mariadb-server and mariadb-client "
                                "(scripts/install-deps.sh)",
                                tool));
            }
        }
        const auto& dir = folder_.path();
        const std::filesystem::path source =
            from == DataFolder::schemaTemplate ? mariaDbSchemaTemplateDir() : mariaDbBootstrapDir();
        if (std::filesystem::exists(source / "missing")) {
            throw std::runtime_error("no MariaDB data folder: " + readFile(source / "missing"));
        }
        std::filesystem::copy(source / "data", dir / "data",
                              std::filesystem::copy_options::recursive);
        StatementRunLog::start();
        start();
        const auto deadline = std::chrono::steady_clock::now() + startLimit;
        while (!answers()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("mariadbd ended at start: " + readFile(dir / "error.log"));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error(fmt::format("mariadbd did not answer within {} s: {}",
                                                     startLimit.count(),
                                                     readFile(dir / "error.log")));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    ~MariaDbServer() { stop(); }
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    std::filesystem::path socket() const { return folder_.path() / "mysqld.sock"; }

    // Root over the socket, with `database` as the current one (none when empty).
    dbc::mariadb::ConnectionOptions options(const std::string& database = {}) const {
        dbc::mariadb::ConnectionOptions options;
        options.unixSocket = socket().string();
        options.user = "root";
        options.database = database;
        options.connectTimeout = std::chrono::seconds(5);
        return options;
    }

    std::unique_ptr<dbc::mariadb::MariaDbConnection> connect(
        const std::string& database = {}) const {
        return std::make_unique<dbc::mariadb::MariaDbConnection>(options(database));
    }

    // Creates `database` when missing and runs every schema file of the project into it, in
    // name order, each in a session of the client.
    void applySchema(const std::string& database) const {
        run(fmt::format("CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4;", database));
        for (const auto& file : schemaFiles(sourcePath("server/sql/schema/mysql"))) {
            run(readFile(file), database);
        }
    }

    // A started server whose `database` holds the project's schema: a copy of the schema
    // template when `database` is its database and the template was made from the schema files
    // as they are now, else a fresh server that loads them.
    static std::unique_ptr<MariaDbServer> withSchema(const std::string& database) {
        if (database == kSchemaDatabase && schemaTemplateCurrent()) {
            return std::make_unique<MariaDbServer>(DataFolder::schemaTemplate);
        }
        auto server = std::make_unique<MariaDbServer>();
        server->applySchema(database);
        return server;
    }

    // A schema file edited since the build makes the template stale: the suites then load the
    // schema themselves rather than test the old one.
    static bool schemaTemplateCurrent() {
        static const bool current = schemaTemplateMatches(mariaDbSchemaTemplateDir(),
                                                          sourcePath("server/sql/schema/mysql"));
        return current;
    }

    // Whether the template in `folder` was made from the schema files in `schema` as they are:
    // its schema.sql holds each file after a line with its name, in name order.
    static bool schemaTemplateMatches(const std::filesystem::path& folder,
                                      const std::filesystem::path& schema) {
        if (!std::filesystem::exists(folder / "data") ||
            !std::filesystem::exists(folder / "schema.sql")) {
            return false;
        }
        std::string files;
        for (const auto& file : schemaFiles(schema)) {
            files += "-- " + file.filename().string() + "\n" + readFile(file);
        }
        return files == readFile(folder / "schema.sql");
    }

    // Runs `script` in one session of the client with `database` as the current database
    // (none when empty). Throws with the client's messages when any statement fails.
    std::vector<Row> run(const std::string& script, const std::string& database = {}) const {
        TempDir scratch;
        writeFile(scratch.path() / "script.sql", script);
        const std::string command = fmt::format(
            "timeout 60 {} --no-defaults --socket='{}' --user=root --batch --skip-column-names "
            "--raw --default-character-set=utf8mb4 {} < '{}' > '{}' 2> '{}'",
            kClient, socket().string(), database, (scratch.path() / "script.sql").string(),
            (scratch.path() / "out.txt").string(), (scratch.path() / "err.txt").string());
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("mariadb failed: " + readFile(scratch.path() / "err.txt"));
        }
        std::vector<Row> rows;
        for (const std::string& line : splitLines(readFile(scratch.path() / "out.txt"))) {
            Row row;
            std::size_t start = 0;
            for (std::size_t tab = line.find('\t'); tab != std::string::npos;
                 start = tab + 1, tab = line.find('\t', start)) {
                row.push_back(line.substr(start, tab - start));
            }
            row.push_back(line.substr(start));
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    static std::vector<std::filesystem::path> schemaFiles(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (entry.path().extension() == ".sql") {
                    files.push_back(entry.path());
                }
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    void start() {
        const auto& dir = folder_.path();
        const std::vector<std::string> args{kServer,
                                            "--no-defaults",
                                            "--user=root",
                                            "--datadir=" + (dir / "data").string(),
                                            "--socket=" + socket().string(),
                                            "--pid-file=" + (dir / "mariadbd.pid").string(),
                                            "--log-error=" + (dir / "error.log").string(),
                                            "--tmpdir=" + dir.string(),
                                            "--skip-networking",
                                            "--skip-log-bin",
                                            "--innodb-buffer-pool-size=16M",
                                            "--innodb-log-file-size=4M",
                                            "--log-bin-trust-function-creators=1"};
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // What the server prints before its error log is open stays out of the test's
            // output.
            const int output =
                ::open((dir / "server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (output >= 0) {
                ::dup2(output, STDOUT_FILENO);
                ::dup2(output, STDERR_FILENO);
                ::close(output);
            }
            std::vector<char*> argv;
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    bool answers() const {
        if (!std::filesystem::exists(socket())) {
            return false;
        }
        try {
            auto probe = options();
            probe.connectTimeout = std::chrono::seconds(1);
            dbc::mariadb::MariaDbConnection connection(probe);
            return true;
        } catch (const dbc::SQLException&) {
            return false;
        }
    }

    // SIGTERM, then SIGKILL when it has not ended within ten seconds.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid_ = -1;
    }

    TempDir folder_;
    pid_t pid_ = -1;
};

// One script that empties the tables, for one run(): each run is a client session of its own,
// and a session per table cost a case of thirty-five tables about a second.
inline std::string deleteRowsScript(std::initializer_list<const char*> tables) {
    std::string script;
    for (const char* table : tables) {
        script += fmt::format("DELETE FROM {};\n", table);
    }
    return script;
}

}  // namespace test_support
