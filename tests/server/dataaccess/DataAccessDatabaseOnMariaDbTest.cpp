// DataAccess's operations over the database server itself, its settings and the stored
// configuration, against a real MariaDB with the project's schema: what the server answers
// through the operations is compared with what an observer session reads directly.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

constexpr const char* kServerFactsDatabase = test_support::MariaDbServer::kSchemaDatabase;

class DataAccessDatabaseOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        // Events in two ranges, so that the partition readers have something to read.
        startMariaDbWithSchema(kServerFactsDatabase,
                               "ALTER TABLE events PARTITION BY RANGE (eventId) ("
                               "PARTITION p_low VALUES LESS THAN (100), "
                               "PARTITION p_rest VALUES LESS THAN MAXVALUE);");
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kServerFactsDatabase);
        for (const char* table : {"config_values", "policy_config_values", "events"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kServerFactsDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessDatabaseOnMariaDb, NamesVersionAndExistenceAreTheServers) {
    EXPECT_EQ(access_->getDatabaseName(), kServerFactsDatabase);
    EXPECT_EQ(access_->getDbmsVersion(false), observed("SELECT VERSION()"));
    EXPECT_EQ(access_->getDbmsVersion(true),
              observed("SELECT VERSION()") + " " + observed("SELECT @@version_comment"));

    // The apostrophe stays inside the literal: the statement asks for that very name.
    EXPECT_FALSE(access_->doesDatabaseExist("o'neil"));
    EXPECT_FALSE(access_->doesDatabaseExist("x' OR '1' = '1"));
    runStatement(*observer_, "CREATE DATABASE `o'neil`");
    EXPECT_TRUE(access_->doesDatabaseExist("o'neil"));
    EXPECT_TRUE(access_->doesDatabaseExist(kServerFactsDatabase));
    runStatement(*observer_, "DROP DATABASE `o'neil`");
}

TEST_F(DataAccessDatabaseOnMariaDb, SettingsAndSizesAreReadFromTheServer) {
    std::string value = "before";
    ASSERT_TRUE(access_->getDbSetting("local_infile", &value));
    EXPECT_EQ(value, firstRowOf(*observer_, "SHOW GLOBAL VARIABLES LIKE 'local_infile'").at(1));
    value = "before";
    EXPECT_FALSE(access_->getDbSetting("no_such_setting", &value));
    EXPECT_EQ(value, "before");
    EXPECT_FALSE(access_->getDbSetting("local_infile' OR '1' = '1", &value));
    EXPECT_EQ(value, "before");

    // The test server runs without bin logs: the server refuses to list them (1381), which
    // counts as none, and no expiry is known.
    EXPECT_EQ(observed("SELECT @@GLOBAL.log_bin"), "0");
    EXPECT_EQ(access_->getBinLogsSize(), 0);
    da::BinLogInfo binLog;
    EXPECT_FALSE(access_->getBinLogInfo(&binLog));
    EXPECT_FALSE(binLog.hasExpiryDays);

    // MariaDB's version reads as newer than 8.0.30, and it has no redo-log capacity setting.
    EXPECT_EQ(access_->getRedoLogSize(), 0);

    const auto [readable, temporary] = access_->getDbTemporarySize();
    EXPECT_TRUE(readable);
    EXPECT_EQ(temporary % (1024 * 1024), 0);
    EXPECT_GT(temporary, 0);

    // The server is on this machine: its folders are read from disk.
    std::string temporaryDirectory;
    std::string dataDirectory;
    ASSERT_TRUE(access_->getDbTemporaryDirectory(&temporaryDirectory, &dataDirectory));
    EXPECT_EQ(std::filesystem::path(dataDirectory),
              std::filesystem::canonical(observed("SELECT @@GLOBAL.datadir")));
    EXPECT_TRUE(access_->canGetDbDataSize());
    EXPECT_GT(access_->getDbDataSize(), 0);
    std::set<std::string> files;
    ASSERT_TRUE(access_->getDbFiles([&](const da::DbFile& file) { files.insert(file.name); }));
    // The server's own files, and those beside its data folder.
    EXPECT_EQ(files.count("ibdata1"), 1U) << ::testing::PrintToString(files);
    EXPECT_EQ(files.count("error.log"), 1U) << ::testing::PrintToString(files);
    // The folder's size moves while the server works; the sum holds the temporary space.
    EXPECT_GT(access_->getDatabaseTotalSize(), temporary);

    unsigned int step = 0;
    EXPECT_TRUE(access_->getGrowthStep("events", &step));
    EXPECT_EQ(step, 1U);
    EXPECT_FALSE(access_->getGrowthStep("no_such_table", &step));

    unsigned int processId = 0;
    if (access_->getSqlProcessId(&processId)) {
        std::ifstream pidFile(observed("SELECT @@GLOBAL.pid_file"));
        unsigned int expected = 0;
        pidFile >> expected;
        EXPECT_EQ(processId, expected);
        // The name is that of a program the server runs as.
        std::string name;
        ASSERT_TRUE(access_->getSqlProcessName(&name));
        EXPECT_EQ(std::filesystem::canonical(std::filesystem::path("/usr/sbin") / name),
                  std::filesystem::canonical(fmt::format("/proc/{}/exe", processId)));
    }
}

// A server on another machine is asked for its data size: its folder is not ours to read.
TEST_F(DataAccessDatabaseOnMariaDb, ARemoteServerTellsItsOwnDataSize) {
    DbmsConnectionSettings settings;
    settings.host = "db.example.org";
    settings.user = "root";
    settings.database = kServerFactsDatabase;
    dbc::mariadb::MariaDbConnectionManager remote(&reporting_, settings, server_->socket().string(),
                                                  "");
    DataAccess access(&reporting_, &remote, nullptr, &handler_, nullptr, 10);
    std::string temporaryDirectory;
    std::string dataDirectory;
    EXPECT_FALSE(access.getDbTemporaryDirectory(&temporaryDirectory, &dataDirectory));
    EXPECT_FALSE(access.canGetDbDataSize());
    EXPECT_EQ(std::to_string(access.getDbDataSize()),
              observed("SELECT SUM(data_length + index_length) FROM information_schema.TABLES "
                       "WHERE table_schema = DATABASE()"));
}

TEST_F(DataAccessDatabaseOnMariaDb, PartitionsAndTablesAreListed) {
    runStatement(*observer_,
                 "INSERT INTO events (eventId, timestamp, client, opcode) VALUES "
                 "(1, '2024-01-01', 1, 1), (200, '2024-01-01', 1, 1)");
    runStatement(*observer_, "ANALYZE TABLE events");
    std::vector<std::pair<std::string, std::string>> partitions;
    ASSERT_TRUE(access_->getPartitions([&](const da::Partition& partition) {
        partitions.emplace_back(partition.name, partition.description);
    }));
    EXPECT_EQ(partitions, (std::vector<std::pair<std::string, std::string>>{
                              {"p_low", "100"}, {"p_rest", "MAXVALUE"}}));

    // The caller's rows stay; the events table is partitioned, the processes table is not.
    da::PartitionedEventTables tables{{"kept", 9}};
    ASSERT_TRUE(access_->getPartitionedEventTables(&tables));
    EXPECT_EQ(tables, (da::PartitionedEventTables{{"kept", 9}, {"events", 2}, {"processes", 0}}));

    std::set<std::string> names;
    ASSERT_TRUE(access_->getDbTables([&](const da::DbTable& table) { names.insert(table.name); }));
    EXPECT_EQ(names.count("action_history"), 1U);
    EXPECT_EQ(names.count("events"), 1U);
}

TEST_F(DataAccessDatabaseOnMariaDb, ANamedLockIsSeenHeldOnlyWhileASessionHoldsIt) {
    bool locked = true;
    ASSERT_TRUE(access_->testDbLock(L"norvs.maintenance", &locked));
    EXPECT_FALSE(locked);
    EXPECT_EQ(observed("SELECT GET_LOCK('norvs.maintenance', 1)"), "1");
    ASSERT_TRUE(access_->testDbLock(L"norvs.maintenance", &locked));
    EXPECT_TRUE(locked);
    observed("SELECT RELEASE_LOCK('norvs.maintenance')");
    ASSERT_TRUE(access_->testDbLock(L"norvs.maintenance", &locked));
    EXPECT_FALSE(locked);
}

TEST_F(DataAccessDatabaseOnMariaDb, ConfigurationAndPolicyValuesRoundTripSeparately) {
    std::string value = "untouched";
    EXPECT_FALSE(access_->getConfigValue("isTestDatabase", &value));
    EXPECT_EQ(value, "untouched");

    EXPECT_TRUE(access_->setConfigValue("isTestDatabase", "1", false));
    // Setting the same value again still reports the row as set.
    EXPECT_TRUE(access_->setConfigValue("isTestDatabase", "1", false));
    EXPECT_TRUE(access_->setConfigValue("eventsAndProcessesStorageDays", "it's 30 \\ days", false));
    EXPECT_TRUE(access_->getConfigValue("eventsAndProcessesStorageDays", &value));
    EXPECT_EQ(value, "it's 30 \\ days");
    // Keys are compared exactly.
    EXPECT_FALSE(access_->getConfigValue("istestdatabase", &value));

    EXPECT_TRUE(access_->setPolicyConfigValue("Agent/LogToFile", "0"));
    EXPECT_TRUE(access_->setConfigValue("Agent/Level", "3", true));
    // A key already in the map keeps its value; policy and plain values do not mix.
    da::ConfigValues policy{{"Agent/Level", "caller's"}};
    ASSERT_TRUE(access_->getPolicyConfig(&policy));
    EXPECT_EQ(policy, (da::ConfigValues{{"Agent/Level", "caller's"}, {"Agent/LogToFile", "0"}}));

    EXPECT_TRUE(access_->removePolicyConfigValue("Agent/LogToFile"));
    EXPECT_FALSE(access_->removePolicyConfigValue("Agent/LogToFile"));
    EXPECT_FALSE(access_->removeConfigValue("Agent/Level", false));
    EXPECT_TRUE(access_->removeConfigValue("isTestDatabase", false));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name) FROM config_values"),
              "eventsAndProcessesStorageDays");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name) FROM policy_config_values"), "Agent/Level");
}

TEST_F(DataAccessDatabaseOnMariaDb, IdentityVersionLogAndIdRanges) {
    std::string id;
    ASSERT_TRUE(access_->getDatabaseId(&id));
    EXPECT_EQ(id, observed("SELECT databaseId FROM database_info"));

    runStatement(*observer_, "UPDATE database_info SET lastServerVersion = NULL");
    std::string version = "untouched";
    EXPECT_TRUE(access_->getLastCommittedServerVersion(&version));
    EXPECT_EQ(version, "untouched");
    EXPECT_TRUE(access_->commitLastServerVersion("4.1.7"));
    EXPECT_TRUE(access_->getLastCommittedServerVersion(&version));
    EXPECT_EQ(version, "4.1.7");

    EXPECT_TRUE(access_->addDbLogMessage("purge took 3 s", da::DbLogCategory{7}));
    EXPECT_EQ(observed("SELECT CONCAT(category, ':', message) FROM debug_messages "
                       "ORDER BY id DESC LIMIT 1"),
              "7:purge took 3 s");

    // Without rows the range is left as it was.
    da::IdRange range{-5, -6};
    EXPECT_TRUE(access_->getMinMax("events", "ignored", &range));
    EXPECT_EQ(range, (da::IdRange{-5, -6}));
    runStatement(*observer_,
                 "INSERT INTO events (eventId, timestamp, client, opcode) VALUES "
                 "(12, '2024-01-01', 1, 1), (340, '2024-01-01', 1, 1)");
    runStatement(*observer_, "DELETE FROM processes");
    runStatement(*observer_, "INSERT INTO processes (processId) VALUES (3), (8)");
    EXPECT_TRUE(access_->getMinMax("events", "ignored", &range));
    EXPECT_EQ(range, (da::IdRange{12, 340}));
    EXPECT_TRUE(access_->getMinMax("processes", "processId", &range));
    EXPECT_EQ(range, (da::IdRange{3, 8}));
    runStatement(*observer_, "DELETE FROM processes");
}

TEST_F(DataAccessDatabaseOnMariaDb, ARunningQueryIsEndedByItsSessionId) {
    auto sleeper = server_->connect(kServerFactsDatabase);
    const std::string sessionId = firstRowOf(*sleeper, "SELECT CONNECTION_ID()").at(0);
    std::string slept;
    std::thread query([&] {
        try {
            slept = firstRowOf(*sleeper, "SELECT SLEEP(30)").at(0);
        } catch (const dbc::SQLException& error) {
            slept = std::to_string(error.getErrorCode());
        }
    });
    // Not an assertion: the thread is joined either way.
    EXPECT_TRUE(server_test::waitForSessions(*observer_, "INFO = 'SELECT SLEEP(30)'"));
    int asked = 0;
    EXPECT_TRUE(access_->killConnection(boost::uuids::uuid{}, [&] {
        ++asked;
        return std::optional<unsigned long>(std::stoul(sessionId));
    }));
    query.join();
    // The query ends as interrupted (SLEEP may also answer 1); the session itself stays.
    EXPECT_TRUE(slept == "1317" || slept == "1") << slept;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(firstRowOf(*sleeper, "SELECT 5").at(0), "5");
    EXPECT_TRUE(access_->killConnection(boost::uuids::uuid{}, [] { return std::nullopt; }));
}

}  // namespace
