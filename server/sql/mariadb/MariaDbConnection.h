#pragma once
// A dbc::Connection to a MySQL or MariaDB server through Debian's MariaDB client library.
//
// Every session speaks utf8mb4, keeps its times in UTC (time_zone '+00:00') and runs in the
// strict TRADITIONAL sql_mode, so that a value the column cannot hold is an error rather than
// a silent cut. Updates count the rows they changed, not the rows they matched. Prepared
// statements keep their rows on the client side (stored results), so another statement may
// run while a result set is read; whatever a statement returns beyond its first set of rows
// (the status of a procedure call) is read and dropped before the call returns.
//
// Every failure is a dbc::my_sql::MySQLException with the server's message, SQLSTATE, error
// number and the failing statement. The password is kept only to reconnect and is never part
// of a message.
//
// One thread at a time; the client library is initialised once per process, on first use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/sql/Connection.h"

struct st_mysql;

namespace dbc::mariadb {

struct ConnectionOptions {
    // A unix socket, when set, is used instead of host and port.
    std::string unixSocket;
    std::string host;
    unsigned int port = 0;
    std::string user;
    std::string password;
    // None when empty.
    std::string database;
    std::chrono::seconds connectTimeout{10};
    // Unverified TLS protects only against listeners; Verified also checks the server's
    // certificate against the system's trusted roots and its name against `host`. Either one
    // fails the connection rather than fall back to clear text.
    enum class Tls { Off, Unverified, Verified };
    Tls tls = Tls::Off;
    // The client's authentication plug-ins; the library's own folder when empty.
    std::string pluginDir;
    // The session's group_concat_max_len; the server's default for 0.
    std::uint32_t groupConcatMaxLen = 0;
    // LOAD DATA LOCAL INFILE (the bulk loads of MySQL) may send the server regular files
    // directly inside this directory (`Server.TemporaryBulksDirectory`) and nothing else; LOCAL
    // is off when empty.
    std::string localInfileDirectory;
};

// Told the id of each statement that the server ran without an error (MISC for a text of no
// statement), on the thread that ran it; the default, null, tells nothing. For a caller that
// keeps account of which statements of the file ran, such as the tests.
using StatementRunObserver = void (*)(ESqlStatement id);
void setStatementRunObserver(StatementRunObserver observer);

class MariaDbConnection final : public dbc::Connection {
public:
    // Opens the session; a MySQLException when it cannot.
    explicit MariaDbConnection(ConnectionOptions options);
    ~MariaDbConnection() override;
    MariaDbConnection(const MariaDbConnection&) = delete;
    MariaDbConnection& operator=(const MariaDbConnection&) = delete;

    void reconnect() override;
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override;
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override;
    std::unique_ptr<dbc::Statement> createStatement() override;
    // MySQL loads bulk files with its BULK_INSERT statement on a plain statement; this always
    // throws.
    bool bulkLoad(const std::string& table, const std::string& path,
                  const std::string& columns) override;
    // Backslash escapes (mysql_real_escape_string); `quote` is ' or ". Refused while the
    // session's sql_mode has NO_BACKSLASH_ESCAPES, under which those escapes would end the
    // literal instead.
    std::string quoteString(const std::string& value, char quote) override;
    // LAST_INSERT_ID() of the session: false for 0 (nothing inserted) and, for `int`, for an
    // id above its range.
    bool getLastInsertId(int* id) override;
    bool getLastInsertId(long long* id) override;
    void transactionStarted() override {}
    void transactionFinished(bool /*committed*/) override {}

    // The open session; a MySQLException 2006 (server gone) after a failed reconnect.
    st_mysql* handle();
    // Whether the session still answers (a round trip to the server); a session that was
    // killed or lost its link does not.
    bool ping();

private:
    void open();
    void close();

    ConnectionOptions options_;
    st_mysql* mysql_ = nullptr;
};

}  // namespace dbc::mariadb
