// The connection pool over the MariaDB connection: what each caller holds, broken sessions
// replaced, a refused login, the client options chosen for a host, and what it logs.

#include "server/sql/mariadb/MariaDbConnectionManager.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/sql/MariaDbTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"

namespace {

using dbc::mariadb::ConnectionOptions;
using dbc::mariadb::MariaDbConnectionManager;
using server_test::errorOf;
using server_test::firstRowOf;
using server_test::runStatement;
using server_test::waitForSessions;

// TearDown searches the logged lines for this text, so it has to be one that does not turn up in a
// message by chance.
constexpr const char* kPoolPassword = "p00l-Secret-Text";

TEST(MariaDbConnectionOptions, OnlyLoopbackHostsMayTalkInClear) {
    for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) {
        EXPECT_TRUE(dbc::mariadb::isLoopbackHost(host)) << host;
    }
    // "localhost.example" must fail although it starts with a loopback name, and the empty host is
    // not taken for localhost.
    for (const char* host : {"dbhost", "128.0.0.1", "10.0.0.1", "::2", "localhost.example", ""}) {
        EXPECT_FALSE(dbc::mariadb::isLoopbackHost(host)) << host;
    }
    struct Case {
        const char* host;
        bool useSsl;
        const char* socket;
        ConnectionOptions::Tls tls;
    };
    // A socket path wins over host and useSsl and turns TLS off. Otherwise a host outside loopback
    // gets Verified even with useSsl false, so the setting cannot switch TLS off there. On
    // loopback useSsl decides between Unverified and Off.
    const std::vector<Case> cases{
        {"dbhost", false, "", ConnectionOptions::Tls::Verified},
        {"dbhost", true, "", ConnectionOptions::Tls::Verified},
        {"10.1.2.3", false, "", ConnectionOptions::Tls::Verified},
        {"localhost", false, "", ConnectionOptions::Tls::Off},
        {"127.0.0.1", true, "", ConnectionOptions::Tls::Unverified},
        {"dbhost", true, "/run/mysqld/mysqld.sock", ConnectionOptions::Tls::Off},
    };
    for (const Case& row : cases) {
        DbmsConnectionSettings settings;
        settings.host = row.host;
        settings.port = 3307;
        settings.useSsl = row.useSsl;
        settings.user = "hv";
        settings.password = "pw";
        settings.database = "hvdb";
        settings.pluginPath = "/opt/plugins";
        const ConnectionOptions options = dbc::mariadb::connectionOptionsOf(settings, row.socket);
        EXPECT_EQ(options.tls, row.tls) << row.host << " " << row.useSsl << " " << row.socket;
        EXPECT_EQ(options.host, row.host);
        EXPECT_EQ(options.port, 3307U);
        EXPECT_EQ(options.unixSocket, row.socket);
        EXPECT_EQ(options.pluginDir, "/opt/plugins");
        // settings.groupConcatMaxLen is left unset above, so this pins its default.
        EXPECT_EQ(options.groupConcatMaxLen, 256000U);
        EXPECT_EQ(options.user + options.password + options.database, "hvpwhvdb");
    }
}

class MariaDbConnectionManagerOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the suite, so the tests share the server, the database and the account. The
    // account is for 'localhost' because the server counts clients on its Unix socket as that
    // host.
    static void SetUpTestSuite() {
        startMariaDb(
            fmt::format("CREATE DATABASE pooled; CREATE USER 'pool'@'localhost' IDENTIFIED BY '{}';"
                        "GRANT ALL ON pooled.* TO 'pool'@'localhost';",
                        kPoolPassword));
    }

    // The host "dbhost" is not contacted: the socket path leads to the suite's server and, by the
    // rule tested above, also turns TLS off. 4096 differs from the default 256000, so a session
    // reporting it proves that the setting arrived.
    std::unique_ptr<MariaDbConnectionManager> manager(const std::string& password) {
        DbmsConnectionSettings settings;
        settings.host = "dbhost";
        settings.port = 3306;
        settings.user = "pool";
        settings.password = password;
        settings.database = "pooled";
        settings.groupConcatMaxLen = 4096;
        return std::make_unique<MariaDbConnectionManager>(&reporting, settings,
                                                          server_->socket().string());
    }

    // The server gives each open session its own id, so equal ids mean the same session and
    // different ids different ones.
    static std::string sessionOf(dbc::Connection& connection) {
        return firstRowOf(connection, "SELECT CONNECTION_ID()").at(0);
    }

    void TearDown() override {
        for (const std::string& line : reporting.messages()) {
            EXPECT_EQ(line.find(kPoolPassword), std::string::npos) << line;
            EXPECT_EQ(line.find("wr0ng-Secret"), std::string::npos) << line;
        }
    }

    RecordingReporting reporting;
};

TEST_F(MariaDbConnectionManagerOnMariaDb, EachCallerHoldsASessionOfItsOwn) {
    auto pool = manager(kPoolPassword);
    EXPECT_EQ(pool->getHost(), "dbhost");
    std::shared_ptr<dbc::Connection> first = pool->getConnection(10);
    std::shared_ptr<dbc::Connection> second = pool->getConnection(10);
    const std::string firstSession = sessionOf(*first);
    EXPECT_NE(firstSession, sessionOf(*second));
    EXPECT_EQ(firstRowOf(*second, "SELECT @@SESSION.group_concat_max_len, DATABASE()"),
              (std::vector<std::string>{"4096", "pooled"}));
    // A temporary table is its session's alone.
    runStatement(*first, "CREATE TEMPORARY TABLE mine (id INT)");
    EXPECT_THROW(runStatement(*second, "SELECT * FROM mine"), dbc::SQLException);

    // A released session serves the next caller, its temporary table with it.
    first.reset();
    // `second` is still held, so the session just released is the one idle session to hand out.
    const std::shared_ptr<dbc::Connection> third = pool->getConnection(10);
    EXPECT_EQ(sessionOf(*third), firstSession);
    // The pool does not clear session state on return: a caller that leaves a temporary table
    // behind passes it to the next holder, whose own table of that name would then collide with
    // it.
    EXPECT_NO_THROW(runStatement(*third, "SELECT * FROM mine"));

    // A session released after its pool is gone is closed.
    pool.reset();
    // `second` and `third` outlive the pool here, so giving a session back must work with no pool
    // to take it.
    second.reset();
}

// A burst of callers does not leave its peak open: the pool keeps a bounded number of idle
// sessions and closes the rest when they come back.
TEST_F(MariaDbConnectionManagerOnMariaDb, ABurstOfCallersLeavesABoundedNumberOfSessionsOpen) {
    const auto pool = manager(kPoolPassword);
    const auto observer = server_->connect();
    {
        // The vector keeps all 40 handles alive, so no session can be reused and the pool has to
        // open 40.
        std::vector<std::shared_ptr<dbc::Connection>> burst;
        for (int i = 0; i < 40; ++i) {
            burst.push_back(pool->getConnection(10));
        }
        ASSERT_TRUE(waitForSessions(*observer, "USER = 'pool'", 40));
    }
    // The server drops a closed session a moment after its client said goodbye.
    const auto open = [&] {
        return std::stoi(
            firstRowOf(*observer,
                       "SELECT COUNT(*) FROM information_schema.processlist WHERE USER = 'pool'")
                .at(0));
    };
    // The deadline makes a pool that keeps too many sessions fail at the check below instead of
    // looping forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open() > 16 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly 16 of the 40 stay, so 24 are closed; the equality also catches a pool that closes
    // too many.
    EXPECT_EQ(open(), 16);
    // The kept ones still serve.
    EXPECT_NO_THROW(runStatement(*pool->getConnection(10), "SELECT 1"));
}

TEST_F(MariaDbConnectionManagerOnMariaDb, AKilledSessionIsReplaced) {
    const auto pool = manager(kPoolPassword);
    std::shared_ptr<dbc::Connection> connection = pool->getConnection(10);
    const std::string killed = sessionOf(*connection);
    // Released before the kill, so the session dies while idle in the pool and the next
    // getConnection has to notice it.
    connection.reset();
    const auto observer = server_->connect();
    runStatement(*observer, "KILL " + killed);
    // KILL may return before the session is gone; without this wait the pool could hand it out
    // while it still answers.
    ASSERT_TRUE(waitForSessions(*observer, "ID = " + killed, 0));

    const std::shared_ptr<dbc::Connection> replacement = pool->getConnection(10);
    EXPECT_NE(sessionOf(*replacement), killed);
    // The replacement gets the pool's session settings again, not the server's default.
    EXPECT_EQ(firstRowOf(*replacement, "SELECT @@SESSION.group_concat_max_len").at(0), "4096");
    EXPECT_EQ(reporting.messagesAt(ReportingLevelInfo),
              (std::vector<std::string>{"MariaDbConnectionManager: dropped a database connection "
                                        "to " +
                                        server_->socket().string() + " that no longer answers"}));
}

TEST_F(MariaDbConnectionManagerOnMariaDb, AWrongPasswordIsRefusedAtOnce) {
    const auto pool = manager("wr0ng-Secret-Text");
    const dbc::my_sql::MySQLException error = errorOf([&] { pool->getConnection(10); });
    EXPECT_EQ(error.getErrorCode(), 1045);
    EXPECT_TRUE(error.isConnectionImmediateError());
    // TearDown looks only at logged lines, so the exception's own text is checked here.
    EXPECT_EQ(std::string(error.what()).find("wr0ng-Secret"), std::string::npos);
    // Retrying cannot cure a refused login: one try, one Error line.
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelInfo).empty());
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError).size(), 1U);
}

// A session that asks for TLS of a server without it fails rather than talk in clear.
TEST_F(MariaDbConnectionManagerOnMariaDb, TlsThatTheServerCannotGiveFailsTheConnection) {
    // A copy of the suite server's options with TLS alone changed. The connection is built
    // directly, since the pool's rules would choose Off for a socket.
    ConnectionOptions options = server_->options();
    options.tls = ConnectionOptions::Tls::Verified;
    const dbc::my_sql::MySQLException error =
        errorOf([&] { dbc::mariadb::MariaDbConnection connection(options); });
    // 2026 is the client library's code for a failed TLS connection, so the failure comes from TLS
    // and not from the login.
    EXPECT_EQ(error.getErrorCode(), 2026) << error.what();
}

}  // namespace
