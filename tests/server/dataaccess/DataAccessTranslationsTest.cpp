// The translations' SQL Server branch and their answers without rows, on recording
// connections: the bulk data file that SQL Server's connection loads (read while it is
// loaded, since the loader removes it afterwards), and the statements that run around it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/TranslationResource.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/DataFileKeepingConnections.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

TEST(DataAccessTranslations, SqlServerLoadsTheLanguageAsOneByte) {
    test_support::TempDir scratch;
    const bulk_test::BulkConfiguration configuration(scratch.path(),
                                                     (scratch.path() / "bulk").string());
    const SqlStatementsHandler statements(EDbmsType::MsSql, test_support::sourcePath("server/sql"));
    bulk_test::DataFileKeepingConnections connections;
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections,
                      const_cast<ConfigurationManager*>(configuration.get()), &statements, nullptr,
                      10);
    ASSERT_TRUE(access.updateTranslations({{0x0102030405060708, 5, "A"}, {-1, 3, ""}}));
    ASSERT_EQ(connections.files().size(), 1u);
    const std::string& file = connections.files().front();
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
    EXPECT_EQ(connections.files().size(), 2u);
    EXPECT_TRUE(connections.files().back().empty());
}

TEST(DataAccessTranslations, NoLanguageCountIsNoNewLanguage) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    bulk_test::DataFileKeepingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    EXPECT_FALSE(access.wasNewLanguageAdded());
}

}  // namespace
