#pragma once
// The data access of a benchmark over the benchmarks' MariaDB (BenchMariaDb.h), with bulk loads
// on: a scratch folder holding the bulk directory and the settings that name it, the MySQL
// statement file, and a pool whose connections load local files from that directory. A
// benchmark's fixture derives from it and is made once, after its database exists.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbServer.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace bench_support {

struct BenchDataAccess {
    BenchDataAccess(test_support::MariaDbServer& database, const std::string& name)
        : server(&database) {
        const std::string bulkDirectory = (scratch.path() / "bulk").string();
        configuration =
            std::make_unique<bulk_test::BulkConfiguration>(scratch.path(), bulkDirectory);
        statements = std::make_unique<SqlStatementsHandler>(EDbmsType::MySql,
                                                            test_support::sourcePath("server/sql"));
        DbmsConnectionSettings settings;
        settings.host = "localhost";
        settings.user = "root";
        settings.database = name;
        pool = std::make_unique<dbc::mariadb::MariaDbConnectionManager>(
            dummyReporting(), settings, server->socket().string(), bulkDirectory);
        access = std::make_unique<DataAccess>(dummyReporting(), pool.get(), configurationManager(),
                                              statements.get(), nullptr, 10);
    }

    // The data layer takes its settings mutable; nothing here changes them.
    ConfigurationManager* configurationManager() const {
        return const_cast<ConfigurationManager*>(configuration->get());
    }

    test_support::MariaDbServer* server = nullptr;
    test_support::TempDir scratch;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration;
    std::unique_ptr<SqlStatementsHandler> statements;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool;
    std::unique_ptr<DataAccess> access;
};

// The one fixture of a benchmark file, made on first use: `database` gets the project's schema
// in the shared server, then `prepare` fills the fixture. Null, with `error` set, when the
// server did not start or a step threw; the attempt is not repeated.
template <typename Fixture>
Fixture* sharedBenchDataAccess(const char* database, std::string& error,
                               const std::function<void(Fixture&)>& prepare) {
    static std::string startError;
    static const std::unique_ptr<Fixture> fixture = [&]() -> std::unique_ptr<Fixture> {
        try {
            BenchMariaDb& db = benchMariaDb();
            if (!db.server) {
                startError = db.error;
                return nullptr;
            }
            db.server->applySchema(database);
            auto made = std::make_unique<Fixture>(*db.server, database);
            prepare(*made);
            return made;
        } catch (const std::exception& failure) {
            startError = failure.what();
            return nullptr;
        }
    }();
    error = startError;
    return fixture.get();
}

}  // namespace bench_support
