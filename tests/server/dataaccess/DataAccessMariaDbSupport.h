#pragma once
// The connection pool that DataAccess tests on a throwaway MariaDB take their connections from:
// root over the server's socket, `database` as the current one, "localhost" as the host that
// the data access judges (a database on this machine). With `bulkDirectory` its connections may
// bulk-load the files there.

#include <memory>
#include <string>

#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbServer.h"

namespace server_test {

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

}  // namespace server_test
