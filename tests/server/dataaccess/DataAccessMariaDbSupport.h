#pragma once
// The connection pool that DataAccess tests on a throwaway MariaDB take their connections from:
// root over the server's socket, `database` as the current one, "localhost" as the host that
// the data access judges (a database on this machine). With `bulkDirectory` its connections may
// bulk-load the files there.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "server/MySQLException.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbServer.h"

namespace server_test {

// A uuid whose 32 hex digits are all `digit` (0-15), and its SQL literal.
inline boost::uuids::uuid repeatedDigitUuid(int digit) {
    boost::uuids::uuid guid{};
    for (auto& byte : guid) {
        byte = static_cast<std::uint8_t>(digit * 0x11);
    }
    return guid;
}
inline std::string repeatedDigitUuidLiteral(int digit) {
    return "0x" + std::string(32, "0123456789abcdef"[digit]);
}

inline std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> makeLocalMariaDbPool(
    IReporting* reporting, const test_support::MariaDbServer& server, const std::string& database,
    const std::string& bulkDirectory = {}) {
    DbmsConnectionSettings settings;
    settings.host = "localhost";
    settings.user = "root";
    settings.database = database;
    return std::make_unique<dbc::mariadb::MariaDbConnectionManager>(
        reporting, settings, server.socket().string(), bulkDirectory);
}

// The start of a case: DataAccess's process-wide state reset, retries that do not pause, and
// the case's tables emptied through the observer session.
inline void startDataAccessCase(dbc::Connection& observer,
                                std::initializer_list<const char*> tables) {
    DataAccess::resetProcessStateForTesting();
    SqlRetryWait wait;
    wait.wait = [](std::int64_t) { return false; };
    DataAccess::setRetryWaitForTesting(wait);
    for (const char* table : tables) {
        observer.createStatement()->execute(
            SqlStatement{ESqlStatement{}, std::string("DELETE FROM ") + table});
    }
}

// The real pool's connections, each telling `beforePrepare` of every statement it prepares
// (which may throw in its place).
class StatementFaultConnection : public test_support::ForwardingConnection {
public:
    StatementFaultConnection(std::shared_ptr<dbc::Connection> real,
                             std::function<void(const SqlStatement&)> beforePrepare)
        : ForwardingConnection(std::move(real)), beforePrepare_(std::move(beforePrepare)) {}

    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        beforePrepare_(statement);
        return real().prepareStatement(statement);
    }

private:
    std::function<void(const SqlStatement&)> beforePrepare_;
};

// The real pool, whose connections fail the preparing of the statement `failing` with the SQL
// error `errorCode` (a lock wait time-out unless said otherwise, or a deadlock: errors the
// retry loop runs the operation again for) `failuresLeft` times, after letting `skip` pass.
class StatementFaultPool : public dbc::IConnectionManager {
public:
    explicit StatementFaultPool(dbc::IConnectionManager* real, ESqlStatement failing = {},
                                int failures = 0, int errorCode = 1205)
        : failing(failing), failuresLeft(failures), errorCode(errorCode), real_(real) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        return std::make_shared<StatementFaultConnection>(
            real_->getConnection(attempts), [this](const SqlStatement& statement) {
                if (statement.id != failing) {
                    return;
                }
                if (skip > 0) {
                    --skip;
                    return;
                }
                if (failuresLeft > 0) {
                    --failuresLeft;
                    const bool deadlock = errorCode == 1213;
                    throw dbc::my_sql::MySQLException(
                        deadlock ? "Deadlock found when trying to get lock"
                                 : "Lock wait timeout exceeded",
                        deadlock ? "40001" : "HY000", errorCode, statement.text);
                }
            });
    }
    const std::string& getHost() const override { return real_->getHost(); }

    ESqlStatement failing{};
    int skip = 0;
    int failuresLeft = 0;
    int errorCode = 1205;

private:
    dbc::IConnectionManager* real_;
};

}  // namespace server_test
