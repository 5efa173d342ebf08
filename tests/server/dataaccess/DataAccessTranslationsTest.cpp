// The translations' SQL Server branch and their answers without rows, on recording
// connections: the bulk data file that SQL Server's connection loads (read while it is
// loaded, since the loader removes it afterwards), and the statements that run around it.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/TranslationResource.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// Keeps the bytes of every data file handed to the connection's own bulk load.
class DataFileKeepingConnection : public test_support::RecordingConnection {
public:
    bool bulkLoad(const std::string& table, const std::string& path,
                  const std::string& columns) override {
        std::ifstream input(path, std::ios::binary);
        loadedFiles->push_back(std::string(std::istreambuf_iterator<char>(input), {}));
        return RecordingConnection::bulkLoad(table, path, columns);
    }
    std::shared_ptr<std::vector<std::string>> loadedFiles =
        std::make_shared<std::vector<std::string>>();
};

class TranslationConnections : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        auto connection = std::make_shared<DataFileKeepingConnection>();
        connection->log = log;
        connection->loadedFiles = loadedFiles;
        return connection;
    }
    const std::string& getHost() const override { return host; }

    std::string host = "db.example";
    std::shared_ptr<test_support::RecordingConnection::Log> log =
        std::make_shared<test_support::RecordingConnection::Log>();
    std::shared_ptr<std::vector<std::string>> loadedFiles =
        std::make_shared<std::vector<std::string>>();
};

TEST(DataAccessTranslations, SqlServerLoadsTheLanguageAsOneByte) {
    test_support::TempDir scratch;
    const bulk_test::BulkConfiguration configuration(scratch.path(),
                                                     (scratch.path() / "bulk").string());
    const SqlStatementsHandler statements(EDbmsType::MsSql, test_support::sourcePath("server/sql"));
    TranslationConnections connections;
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections,
                      const_cast<ConfigurationManager*>(configuration.get()), &statements, nullptr,
                      10);
    ASSERT_TRUE(access.updateTranslations({{0x0102030405060708, 5, "A"}, {-1, 3, ""}}));
    ASSERT_EQ(connections.loadedFiles->size(), 1u);
    const std::string& file = connections.loadedFiles->front();
    ASSERT_GE(file.size(), 9u);
    // The id as 8 little-endian bytes, then the language in one byte.
    EXPECT_EQ(bulk_test::hexOf(file.substr(0, 9)), "080706050403020105");
    // Loaded outside the transaction, merged inside it.
    ASSERT_EQ(connections.log->notices.size(), 3u);
    EXPECT_EQ(connections.log->notices[0].rfind("bulk load translation_resources_new from ", 0),
              0u);
    EXPECT_EQ(connections.log->notices[1], "started");
    EXPECT_EQ(connections.log->notices[2], "committed");

    // An empty list still recreates the staging table, loads and merges.
    ASSERT_TRUE(access.updateTranslations({}));
    EXPECT_EQ(connections.loadedFiles->size(), 2u);
    EXPECT_TRUE(connections.loadedFiles->back().empty());
}

TEST(DataAccessTranslations, NoLanguageCountIsNoNewLanguage) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    TranslationConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    EXPECT_FALSE(access.wasNewLanguageAdded());
}

}  // namespace
