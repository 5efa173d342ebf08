#pragma once
// The fixture of the data-access suites on a throwaway MariaDB: an observer session that puts
// rows in and reads what the operations left, and a DataAccess over a pool of the suite's
// database whose connections may bulk-load files (its configuration names their directory).
// A suite starts its server in SetUpTestSuite and calls prepare() from its SetUp.

#include <initializer_list>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace server_test {

class DataAccessSuite : public test_support::MariaDbSuite {
protected:
    // Empties `tables` of `database` and makes the data access; false without a server.
    bool prepare(const char* database, std::initializer_list<const char*> tables) {
        MariaDbSuite::SetUp();
        if (!server_) {
            return false;
        }
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(database);
        for (const char* table : tables) {
            run(fmt::format("DELETE FROM {}", table));
        }
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory);
        pool_ = makeLocalMariaDbPool(&reporting_, *server_, database, bulkDirectory);
        access_ = std::make_unique<DataAccess>(&reporting_, pool_.get(), configuration(), &handler_,
                                               nullptr, 10);
        return true;
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    ConfigurationManager* configuration() const {
        return const_cast<ConfigurationManager*>(configuration_->get());
    }
    void run(const std::string& text) { runStatement(*observer_, text); }
    // Column 0 of the first row of `query`.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }
    // objectId:objectType:operation:last byte of the user of every audit record, in the order
    // stored; empty for none.
    std::string auditTrail() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, ':', objectType, ':', operation, ':', "
            "HEX(RIGHT(userUuid, 1)) ORDER BY id), '') FROM action_history");
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

}  // namespace server_test
