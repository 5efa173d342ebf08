// The data folder that the build loads the project's schema into, against the schema loaded
// the slow way: every suite that starts from a copy of it tests the same database as one that
// loads the files itself, the build did make it, and a schema edited since is never taken for
// it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/MariaDbSuite.h"

namespace {

using test_support::MariaDbServer;

constexpr const char* kLoadedDatabase = "norvs_loaded";

class SchemaTemplateOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(MariaDbServer::kSchemaDatabase, "");
        if (server_) {
            server_->applySchema(kLoadedDatabase);
        }
    }

    // What the schema made in `database`, its name left out: tables, columns, keys,
    // partitions, routines with the session settings they keep, triggers, views, and the
    // checksum of every table's rows but the one row that is unique to each database.
    std::vector<MariaDbServer::Row> describe(const std::string& database) const {
        const std::string script = fmt::format(R"(
SELECT 'table', table_name, engine, table_collation, create_options, table_comment
  FROM information_schema.TABLES WHERE table_schema = '{0}' ORDER BY table_name;
SELECT 'column', table_name, column_name, ordinal_position, column_default, is_nullable,
       column_type, collation_name, extra, generation_expression
  FROM information_schema.COLUMNS WHERE table_schema = '{0}'
  ORDER BY table_name, ordinal_position;
SELECT 'key', table_name, index_name, seq_in_index, column_name, non_unique, sub_part
  FROM information_schema.STATISTICS WHERE table_schema = '{0}'
  ORDER BY table_name, index_name, seq_in_index;
SELECT 'partition', table_name, partition_name, partition_method, partition_expression,
       partition_description
  FROM information_schema.PARTITIONS WHERE table_schema = '{0}' AND partition_name IS NOT NULL
  ORDER BY table_name, partition_ordinal_position;
SELECT 'routine', routine_name, routine_type, REPLACE(routine_definition, '{0}', ''), sql_mode,
       character_set_client, collation_connection, database_collation
  FROM information_schema.ROUTINES WHERE routine_schema = '{0}' ORDER BY routine_name;
SELECT 'trigger', trigger_name, event_object_table, action_timing, event_manipulation,
       REPLACE(action_statement, '{0}', ''), sql_mode, character_set_client
  FROM information_schema.TRIGGERS WHERE trigger_schema = '{0}' ORDER BY trigger_name;
SELECT 'view', table_name, REPLACE(view_definition, '`{0}`', ''), character_set_client
  FROM information_schema.VIEWS WHERE table_schema = '{0}' ORDER BY table_name;
SELECT 'rows', COUNT(*), databaseId IS NOT NULL, lastServerVersion FROM database_info;
)",
                                               database);
        std::vector<MariaDbServer::Row> rows = server_->run(script, database);
        std::string tables;
        for (const auto& table :
             server_->run(fmt::format("SELECT table_name FROM information_schema.TABLES "
                                      "WHERE table_schema = '{}' AND table_type = 'BASE TABLE' "
                                      "AND table_name <> 'database_info' ORDER BY table_name",
                                      database))) {
            tables += (tables.empty() ? "`" : ", `") + table.at(0) + "`";
        }
        // One statement for all tables: a session per table would take seconds.
        for (auto checksum : server_->run("CHECKSUM TABLE " + tables, database)) {
            checksum.at(0).erase(0, database.size() + 1);
            rows.push_back({"checksum", checksum.at(0), checksum.at(1)});
        }
        return rows;
    }
};

TEST_F(SchemaTemplateOnMariaDb, TheBuildMadeItFromTheSchemaFilesOfTheTree) {
    EXPECT_TRUE(MariaDbServer::schemaTemplateCurrent())
        << test_support::readFile(test_support::mariaDbSchemaTemplateDir() + "/missing");
}

TEST_F(SchemaTemplateOnMariaDb, HoldsWhatLoadingTheSchemaFilesMakes) {
    const auto copied = describe(MariaDbServer::kSchemaDatabase);
    const auto loaded = describe(kLoadedDatabase);
    ASSERT_GT(copied.size(), 300U);
    EXPECT_EQ(copied, loaded);
}

// The build's template against a copy of the schema files changed as a developer might
// change them before the next build.
TEST(SchemaTemplateMatch, OnlyTheSchemaFilesItWasMadeFrom) {
    namespace fs = std::filesystem;
    struct Case {
        const char* change;
        std::function<void(const fs::path& schema, const fs::path& folder)> make;
        bool matches;
    };
    const auto adding = [](std::string name) {
        return [name](const fs::path& schema, const fs::path&) {
            test_support::writeFile(schema / name, "CREATE TABLE t (id INT);\n");
        };
    };
    const std::vector<Case> cases{
        {"none", [](const fs::path&, const fs::path&) {}, true},
        {"a notes file beside them", adding("NOTES.txt"), true},
        {"a file edited",
         [](const fs::path& schema, const fs::path&) {
             const fs::path file = schema / "001-action-history.sql";
             test_support::writeFile(file, test_support::readFile(file) + "-- x\n");
         },
         false},
        {"a file added", adding("999-more.sql"), false},
        {"a file renamed",
         [](const fs::path& schema, const fs::path&) {
             fs::rename(schema / "001-action-history.sql", schema / "000-action-history.sql");
         },
         false},
        {"no data folder",
         [](const fs::path&, const fs::path& folder) { fs::remove(folder / "data"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        test_support::TempDir scratch;
        const fs::path schema = scratch.path() / "schema";
        const fs::path folder = scratch.path() / "template";
        fs::copy(test_support::sourcePath("server/sql/schema/mysql"), schema);
        fs::create_directories(folder / "data");
        fs::copy(fs::path(test_support::mariaDbSchemaTemplateDir()) / "schema.sql",
                 folder / "schema.sql");
        c.make(schema, folder);
        EXPECT_EQ(MariaDbServer::schemaTemplateMatches(folder, schema), c.matches);
    }
}

}  // namespace
