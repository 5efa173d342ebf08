// The advanced search's statements against a real MariaDB with the project's schema: what each
// search writes into the search buffer for a text full of LIKE's own characters, among rows
// made to match only when the text is not taken literally. Then, on the recording connection,
// the parameter layout of every search shape in both dialects.

#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localisation/Language.h"
#include "server/MySQLException.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/ForwardingConnection.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"

namespace {

constexpr const char* kAdvancedSearchDatabase = test_support::MariaDbServer::kSchemaDatabase;
// The search set of the cases: the search task whose computers the searches may read.
constexpr int kSearchSet = 6;
// LIKE's wildcards and its escape character, in one text.
constexpr const char* kHostileSearchText = "100%_x";

class DataAccessAdvancedSearchOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAdvancedSearchDatabase, ""); }

    void SetUp() override {
        if (!prepare(kAdvancedSearchDatabase,
                     {"search_buffer", "background_task_search_access", "computer_groups",
                      "clients", "modules", "modules_file", "modules_directory", "module_paths",
                      "rules", "rule_descriptions", "alarms", "events", "directories", "files"})) {
            return;
        }
        // The task may read computers 1 to 9; computer 12 is someone else's.
        run(
            fmt::format("INSERT INTO background_task_search_access VALUES ({0}, 1), ({0}, 2), "
                        "({0}, 3), ({0}, 4), ({0}, 5), ({0}, 6), ({0}, 7), ({0}, 8), ({0}, 9)",
                        kSearchSet));
    }

    // The object ids the buffer holds for the search set, ascending, each once.
    std::string found(int objectType) {
        return observed(
            fmt::format("SELECT COALESCE(GROUP_CONCAT(DISTINCT objectId ORDER BY objectId), '') "
                        "FROM search_buffer WHERE searchSetId = {} AND objectType = {}",
                        kSearchSet, objectType));
    }
};

// Names that match "100%_x" only when its "%" and "_" are read as wildcards, or when "@" or
// "\" escape: none of them may be found.
constexpr const char* kHostileSearchNames[] = {"1000_x", "100%ax", "100@%@_x", "100\\\\%_x",
                                               "100_%x"};

TEST_F(DataAccessAdvancedSearchOnMariaDb, ComputersMatchTheTextLiterally) {
    // 1 exact, 2 a longer name with the text as its prefix, 3 the text inside (in the row range
    // of the contains pattern), 4 to 8 hostile, 9 its console name with the prefix but outside
    // the range, 10 the text inside but outside the range, 12 exact on a computer the task may
    // not read.
    std::vector<std::string> names = {"100%_x", "100%_xZ", "a100%_xb"};
    names.insert(names.end(), std::begin(kHostileSearchNames), std::end(kHostileSearchNames));
    names.push_back("pc9");
    names.push_back("b100%_x");
    for (std::size_t i = 0; i < names.size(); ++i) {
        run(fmt::format("INSERT INTO computer_groups (groupId, name, isGroup) VALUES ({}, '{}', 0)",
                        i + 1, names[i]));
        run(fmt::format("INSERT INTO clients (groupId) VALUES ({})", i + 1));
    }
    EXPECT_EQ(observed("SELECT name FROM computer_groups WHERE groupId = 7"), "100\\%_x");
    run("UPDATE clients SET displayName = '100%_x-console' WHERE groupId = 9");
    run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (12, '100%_x', 0)");
    run("INSERT INTO clients (groupId) VALUES (12)");

    // Rows 1 to 8 are in the contains range.
    access_->searchObjects(ESqlStatement::SEARCH_COMPUTERS_BY_NAME, {2}, kSearchSet, 1,
                           kHostileSearchText, 8);
    EXPECT_EQ(found(3), "1,2,3,9");
}

TEST_F(DataAccessAdvancedSearchOnMariaDb, ExecutablesMatchByTheirOwnNameAndByTheirPaths) {
    // Own names: 1 exact, 2 inside and in range, 3 hostile, 7 inside but out of range. Paths:
    // 4 a directory with the text inside (in range), 5 a file name with the text as prefix (out
    // of range), 6 a hostile directory.
    run("INSERT INTO modules_file (mfId, mfName) VALUES (1, '100%_x'), (2, 'x100%_x.exe'), "
        "(3, '1000_x'), (4, 'tool'), (7, 'z100%_x'), (50, '100%_xq'), (51, 'run')");
    run("INSERT INTO modules (moduleId, mfId) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 4), "
        "(6, 4), (7, 7)");
    run("INSERT INTO modules_directory (mdId, mdName) VALUES (1, '/opt/100%_x/bin'), "
        "(2, '/opt'), (3, '/100@%@_x')");
    run("INSERT INTO module_paths (moduleId, knownPathId, mdId, mfId) VALUES (4, 0, 1, 51), "
        "(5, 0, 2, 50), (6, 0, 3, 51)");
    // Rows 1 to 4 are in the contains range.
    access_->searchObjects(ESqlStatement::SEARCH_EXECUTABLES_BY_NAME, {1, 2}, kSearchSet, 1,
                           kHostileSearchText, 4);
    EXPECT_EQ(found(0), "1,2,4,5");
}

TEST_F(DataAccessAdvancedSearchOnMariaDb, AlarmsMatchTheRuleNameInTheDataAccessLanguage) {
    // Rule 3 bears the text as its English name, rule 5 as its Polish one.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid) VALUES "
        "(3, 30, 0x03000000000000000000000000000000), (5, 50, 0x05000000000000000000000000000000)");
    run("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
        "(0x03000000000000000000000000000000, 0, 4, '100%_x'), "
        "(0x03000000000000000000000000000000, 1, 4, 'inne'), "
        "(0x03000000000000000000000000000000, 0, 0, '100%_x described'), "
        "(0x05000000000000000000000000000000, 0, 4, '1000_x'), "
        "(0x05000000000000000000000000000000, 1, 4, 'a 100%_x b')");
    // Alarm 102 is on a computer the task may not read.
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId) VALUES (100, 1, 8, 3), "
        "(101, 2, 8, 5), (102, 3, 12, 3)");
    access_->searchObjects(ESqlStatement::SEARCH_ALARMS_BY_RULENAME, {1}, kSearchSet, 0,
                           kHostileSearchText, 1000);
    EXPECT_EQ(found(1), "100");
    run("DELETE FROM search_buffer");
    access_->setLanguage(Language::PL_PL);
    access_->searchObjects(ESqlStatement::SEARCH_ALARMS_BY_RULENAME, {1}, kSearchSet, 0,
                           kHostileSearchText, 1000);
    EXPECT_EQ(found(1), "101");
}

TEST_F(DataAccessAdvancedSearchOnMariaDb, ActionsMatchTheirJoinedPathInTheEventRange) {
    // Known folder 64 (the root, named '') and 77 ('%VOLUMES%/'), as the schema names them.
    run("INSERT INTO directories (dirId, dirName) VALUES (1, '/Users/a'), (2, '/Users/b')");
    run("INSERT INTO files (fileId, fileName) VALUES (1, 'run.sh'), (2, 'notes')");
    // Event 11 is of another kind, 12 on a computer the task may not read, 50 past the range.
    run("INSERT INTO events (eventId, timestamp, client, opcode, process, mountpoint, dirId, "
        "fileId) VALUES "
        "(10, '2024-01-01', 8, 4, 510, 64, 1, 1), (11, '2024-01-01', 8, 5, 511, 64, 1, 1), "
        "(12, '2024-01-01', 12, 4, 512, 64, 1, 1), (13, '2024-01-01', 9, 4, 513, 77, 1, 1), "
        "(14, '2024-01-01', 9, 4, 514, 77, 2, 2), (50, '2024-01-01', 8, 4, 550, 64, 1, 1)");
    struct PathCase {
        const char* label;
        std::function<bool()> search;
        const char* processes;
    };
    const std::vector<PathCase> cases = {
        {"directory and file",
         [&] {
             return access_->searchActionsByJoinedDirectoryFile(kSearchSet, 4, 0, 50, "/Users/a",
                                                                "run.sh", 100);
         },
         "510,513"},
        {"the row limit",
         [&] {
             return access_->searchActionsByJoinedDirectoryFile(kSearchSet, 4, 0, 50, "/Users/a",
                                                                "run.sh", 1);
         },
         "510"},
        {"mount point, directory and file",
         [&] {
             return access_->searchActionsByJoinedMountPointDirectoryFile(
                 kSearchSet, 4, 0, 51, "%VOLUMES%/", "/Users/_", "%", 100);
         },
         "513,514"},
        {"mount point and directory",
         [&] {
             return access_->searchActionsByJoinedMountPointDirectory(kSearchSet, 4, 0, 51, "",
                                                                      "/Users/a", 100);
         },
         "510,550"},
        {"any action of the kind, by the plain form",
         [&] {
             return access_->searchActions(
                 ESqlStatement::SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY, kSearchSet, 4, 0, 51,
                 "%", 2, 100);
         },
         "510,513,514,550"},
    };
    for (const PathCase& c : cases) {
        run("DELETE FROM search_buffer");
        EXPECT_TRUE(c.search()) << c.label;
        EXPECT_EQ(found(4), c.processes) << c.label;
    }
}

// A statements file of the test's own: each search a short text in both dialects, formatted
// with the escape character.
const char* const kSearchLayoutStatements = R"json({
  "macros": {},
  "statements": {
    "SEARCH_SET_ID": {"MySQL": "SET ?", "MicrosoftSQL": "SET ?"},
    "SEARCH_COMPUTERS_BY_NAME": {"MySQL": "COMPUTERS {0}", "MicrosoftSQL": "COMPUTERS {0}"},
    "SEARCH_ALARMS_BY_RULENAME": {"MySQL": "ALARMS {0}", "MicrosoftSQL": "ALARMS {0}"},
    "SEARCH_ACTIONS_BY_JOINED_DIRECTORY_FILE": {"MySQL": "DF {0}", "MicrosoftSQL": "DF {0}"},
    "SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY_FILE": {"MySQL": "MDF {0}", "MicrosoftSQL": "MDF {0}"},
    "SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY": {"MySQL": "MD {0}", "MicrosoftSQL": "MD {0}"}
  }
})json";

struct SearchLayoutCase {
    const char* label;
    EDbmsType dialect;
    std::function<void(DataAccess&)> search;
    // The statement's text once formatted, and its bindings at its one run, from index 0 on.
    const char* text;
    std::vector<std::string> bindings;
};

// The values the cases bind: search set 6, row range 10 to 15 (or event range 100 to 200),
// scope 4, trailing value 50, language 1 for the rule names.
const std::string kSearchExact = "setString(100@%@_x)";
const std::string kSearchPrefix = "setString(100@%@_x%_)";
const std::string kSearchContains = "setString(%100@%@_x%)";
const std::string kSearchSetBinding = "setInt(6)";
const std::string kSearchLanguage = "setInt(1)";
const std::string kSearchTrailing = "setInt(50)";
const std::string kSearchScope = "setInt(4)";
const std::string kSearchLower = "setInt64(100)";
const std::string kSearchUpper = "setInt64(200)";

std::vector<std::string> joinSearchBindings(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<SearchLayoutCase> searchLayoutCases() {
    const auto computers = [](DataAccess& access) {
        access.searchObjects(ESqlStatement::SEARCH_COMPUTERS_BY_NAME, {1, 2}, 6, 10,
                             kHostileSearchText, 5);
    };
    const std::vector<std::string> computerPatterns = {
        kSearchExact,   kSearchPrefix,   "setInt64(10)", "setInt64(15)", kSearchContains,
        kSearchExact,   kSearchExact,    kSearchPrefix,  kSearchPrefix,  "setInt64(10)",
        "setInt64(15)", kSearchContains, kSearchContains};
    const auto alarms = [](DataAccess& access) {
        access.setLanguage(Language::PL_PL);
        access.searchObjects(ESqlStatement::SEARCH_ALARMS_BY_RULENAME, {1}, 6, 10,
                             kHostileSearchText, 5);
    };
    const std::vector<std::string> alarmPatterns = {
        kSearchLanguage, kSearchExact,   kSearchLanguage, kSearchPrefix,
        "setInt64(10)",  "setInt64(15)", kSearchLanguage, kSearchContains};
    // The action searches bind their texts as given: "a_b" stays unescaped.
    const auto actions = [](int textCount) {
        return [textCount](DataAccess& access) {
            EXPECT_TRUE(access.searchActions(ESqlStatement::SEARCH_ACTIONS_BY_JOINED_DIRECTORY_FILE,
                                             6, 4, 100, 200, "a_b", textCount, 50));
        };
    };
    const auto directoryFile = [](DataAccess& access) {
        EXPECT_TRUE(access.searchActionsByJoinedDirectoryFile(6, 4, 100, 200, "/d", "f", 50));
    };
    const auto mountPointDirectoryFile = [](DataAccess& access) {
        EXPECT_TRUE(access.searchActionsByJoinedMountPointDirectoryFile(6, 4, 100, 200, "/m", "/d",
                                                                        "f", 50));
    };
    const auto mountPointDirectory = [](DataAccess& access) {
        EXPECT_TRUE(
            access.searchActionsByJoinedMountPointDirectory(6, 4, 100, 200, "/m", "/d", 50));
    };
    const std::vector<std::string> bounds = {kSearchScope, kSearchLower, kSearchUpper};
    const std::vector<std::string> directoryFileTexts = {"setString(/d)", "setString(f)"};
    const std::vector<std::string> mountPointLast = {"setString(/d)", "setString(f)",
                                                     "setString(/m)"};
    const std::vector<std::string> directoryMountPoint = {"setString(/d)", "setString(/m)"};
    const EDbmsType my = EDbmsType::MySql;
    const EDbmsType ms = EDbmsType::MsSql;
    return {
        {"computers", my, computers, "COMPUTERS @", computerPatterns},
        {"computers", ms, computers, "COMPUTERS @",
         joinSearchBindings({{kSearchSetBinding}, computerPatterns})},
        {"alarms", my, alarms, "ALARMS @", alarmPatterns},
        {"alarms", ms, alarms, "ALARMS @",
         joinSearchBindings({{kSearchSetBinding}, alarmPatterns})},
        {"actions", my, actions(2), "DF @",
         joinSearchBindings({bounds, {"setString(a_b)", "setString(a_b)", kSearchTrailing}})},
        {"actions without text", my, actions(0), "DF @",
         joinSearchBindings({bounds, {kSearchTrailing}})},
        {"actions", ms, actions(2), "DF @",
         joinSearchBindings(
             {{kSearchSetBinding, kSearchTrailing}, bounds, {"setString(a_b)", "setString(a_b)"}})},
        {"directory and file", my, directoryFile, "DF @",
         joinSearchBindings({bounds, directoryFileTexts, {kSearchTrailing}})},
        {"directory and file", ms, directoryFile, "DF @",
         joinSearchBindings({{kSearchSetBinding, kSearchTrailing}, bounds, directoryFileTexts})},
        {"mount point, directory and file", my, mountPointDirectoryFile, "MDF @",
         joinSearchBindings({bounds, mountPointLast, {kSearchTrailing}})},
        {"mount point, directory and file", ms, mountPointDirectoryFile, "MDF @",
         joinSearchBindings({{kSearchSetBinding, kSearchTrailing}, bounds, mountPointLast})},
        {"mount point and directory", my, mountPointDirectory, "MD @",
         joinSearchBindings({bounds, directoryMountPoint, {kSearchTrailing}})},
        {"mount point and directory", ms, mountPointDirectory, "MD @",
         joinSearchBindings({{kSearchSetBinding, kSearchTrailing}, bounds, directoryMountPoint})},
    };
}

std::string searchBindingText(const test_support::RecordingConnection::Binding& binding) {
    return binding.setter + "(" + binding.value + ")";
}

class SearchLayouts : public ::testing::Test {
protected:
    SearchLayouts() {
        test_support::writeFile(scratch_.path() / "sql_statements.json", kSearchLayoutStatements);
    }
    std::unique_ptr<SqlStatementsHandler> statements(EDbmsType dialect) const {
        return std::make_unique<SqlStatementsHandler>(dialect, scratch_.path().string());
    }
    test_support::TempDir scratch_;
};

TEST_F(SearchLayouts, BindEachValueAtItsIndexInBothDialects) {
    for (const SearchLayoutCase& c : searchLayoutCases()) {
        const bool mySql = c.dialect == EDbmsType::MySql;
        const std::string label = fmt::format("{} on {}", c.label, mySql ? "MySQL" : "SQL Server");
        const auto handler = statements(c.dialect);
        test_support::RecordingConnections connections;
        DataAccess access(nullptr, &connections, nullptr, handler.get(), nullptr, 1);
        c.search(access);

        std::map<std::string, test_support::RecordingConnection::Bindings> runs;
        for (const auto& prepared : connections.log->prepared) {
            ASSERT_EQ(prepared->runs.size(), 1U) << label << ": " << prepared->statement.text;
            runs[prepared->statement.text] = prepared->runs[0];
        }
        // MySQL takes the set id through its own statement; SQL Server runs the search alone.
        ASSERT_EQ(runs.size(), mySql ? 2U : 1U) << label;
        if (mySql) {
            ASSERT_EQ(runs.count("SET ?"), 1U) << label;
            EXPECT_EQ(searchBindingText(runs["SET ?"].at(0)), kSearchSetBinding) << label;
        }
        ASSERT_EQ(runs.count(c.text), 1U) << label;
        std::vector<std::string> bound;
        int expectedIndex = 0;
        for (const auto& [index, binding] : runs[c.text]) {
            EXPECT_EQ(index, expectedIndex++) << label;
            bound.push_back(searchBindingText(binding));
        }
        EXPECT_EQ(bound, c.bindings) << label;
    }
}

TEST_F(SearchLayouts, AMissingBinderThrowsAndObjectSearchErrorsReachTheCaller) {
    const auto handler = statements(EDbmsType::MySql);
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, handler.get(), nullptr, 1);
    EXPECT_THROW(
        access.searchActionsByJoinedPath(ESqlStatement::SEARCH_ACTIONS_BY_JOINED_DIRECTORY_FILE, 6,
                                         4, 100, 200, 50, DataAccess::SearchTextBinder{}),
        std::bad_function_call);
    EXPECT_TRUE(connections.log->prepared.empty());

    connections.log->failOn = "COMPUTERS";
    EXPECT_THROW(access.searchObjects(ESqlStatement::SEARCH_COMPUTERS_BY_NAME, {1}, 6, 0,
                                      kHostileSearchText, 5),
                 dbc::my_sql::MySQLException);
}

}  // namespace
