// The SQL programs of translated rules run on a real MariaDB: each chain the statements send
// (temporary tables, ancestor functions, the final SELECT, and the clean-up when they end) is
// recorded, then fed to one session, as one pinned connection would run it, over a small
// process tree. The condition fragments of the string types run there too, with values that
// are special in SQL literals and LIKE patterns.

#include <algorithm>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "rules/conditions/PropertyTypeSql.h"
#include "rules/sql/RuleSqlTestSupport.h"
#include "support/MariaDbServer.h"

namespace rules {
namespace {

// Process tree of client 1: 1 launchd -> 2 bash -> 3 curl, 2 bash -> 4 python -> 5 python
// (the same module) -> 6 curl. Client 2: 1 launchd -> 7 curl.
constexpr const char* kRuleSqlSchema = R"(
CREATE DATABASE norvs;
USE norvs;
CREATE TABLE processes (processId BIGINT PRIMARY KEY, clientId INT, parentId BIGINT,
  moduleId BIGINT, name VARCHAR(64));
CREATE TABLE events (eventId BIGINT PRIMARY KEY, process BIGINT, opcode INT,
  timestamp DATETIME, client INT, KEY process_complex_idx (process, eventId));
CREATE TABLE clients (groupId INT, removed INT);
INSERT INTO processes VALUES (1, 1, NULL, 100, 'launchd'), (2, 1, 1, 200, 'bash'),
  (3, 1, 2, 300, 'curl'), (4, 1, 2, 400, 'python'), (5, 1, 4, 400, 'python'),
  (6, 1, 5, 300, 'curl'), (7, 2, 1, 300, 'curl');
INSERT INTO events VALUES (10, 3, 25, '2024-01-01 10:00:00', 1), (11, 3, 21, '2024-01-01 10:00:01', 1),
  (12, 4, 25, '2024-01-01 10:00:02', 1), (13, 6, 25, '2024-01-01 10:00:03', 1),
  (14, 7, 25, '2024-01-01 10:00:04', 2), (15, 6, 1, '2024-01-01 10:00:05', 1),
  (16, 3, 25, '2024-01-01 10:00:06', 1);
INSERT INTO clients VALUES (1, 0), (2, 1);
)";

class RuleSqlOnMariaDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            server_ = std::make_unique<test_support::MariaDbServer>();
            server_->run(kRuleSqlSchema);
        } catch (const std::exception& error) {
            server_.reset();
            startError_ = error.what();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) {
            FAIL() << "MariaDB did not start: " << startError_;
        }
    }

    // Builds the rule's statements, executes them `runs` times on the recording data layer,
    // ends them, and runs the whole chain in one session; the event ids of every final SELECT,
    // in the order printed.
    std::vector<std::string> eventIdsOf(RuleSqlConversion& conversion, int runs = 1) {
        rules_test::RecordingDataLayer data;
        auto statements = buildRuleSqlStatements(conversion, context);
        EXPECT_TRUE(statements);
        if (!statements) {
            return {};
        }
        std::vector<sql_common::BasicEventInfo> results;
        for (int run = 0; run < runs; ++run) {
            EXPECT_TRUE(statements->execute(&data.access, &results));
        }
        statements.reset();
        std::string script = "DELIMITER $$\n";
        for (const auto& text : data.log().texts()) {
            script += text + "\n$$\n";
        }
        std::vector<std::string> ids;
        for (const auto& row : server_->run(script, "norvs")) {
            ids.push_back(row.at(0));
        }
        return ids;
    }

    std::vector<std::string> sorted(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    void convert(const RuleSqlSource& rule, const std::vector<RuleSqlSource>& exclusions = {}) {
        conversion = RuleSqlConversion{};
        convertRuleToSql(conversion, rule, exclusions, context, nullptr, false);
    }

    RuleSqlSource curlWritingFiles() {
        RuleSqlSource rule = pool.source();
        rule.processCondition = pool.list[pool.add({"event_processes.name = 'curl'"})].get();
        rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
        return rule;
    }

    inline static std::unique_ptr<test_support::MariaDbServer> server_;
    inline static std::string startError_;
    rules_test::SqlConditionPool pool;
    rules_test::FakeSqlTranslationContext context;
    RuleSqlConversion conversion;
};

using Ids = std::vector<std::string>;

TEST_F(RuleSqlOnMariaDb, ARuleWithAParentCondition) {
    RuleSqlSource rule = curlWritingFiles();
    rule.conditionRefs.push_back(
        ConditionRef{pool.add({"parent_event_processes.name = 'bash'"}), 1, 0});
    convert(rule);
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "16"}));
}

TEST_F(RuleSqlOnMariaDb, AnExclusionWithAnAncestorCheck) {
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'python'"}), -1, 0});
    convert(curlWritingFiles(), {exclusion});
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "14", "16"}));
}

TEST_F(RuleSqlOnMariaDb, AnExclusionWithConditionsAndAnAncestorCheck) {
    RuleSqlSource exclusion = pool.source(2);
    exclusion.processCondition = pool.list[pool.add({"event_processes.clientId = 1"})].get();
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'bash'"}), -1, 0});
    convert(curlWritingFiles(), {exclusion});
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"14"}));
}

// Process 6's parent and grandparent run the same module; with the unique flag the grandparent
// does not count, so bash is within a depth of two.
TEST_F(RuleSqlOnMariaDb, TheAncestorDepthAndTheUniqueFlag) {
    for (const std::uint8_t flag : {0, 1}) {
        RuleSqlSource rule = curlWritingFiles();
        rule.conditionRefs.push_back(
            ConditionRef{pool.add({"event_processes.name = 'bash'"}), 2, flag});
        convert(rule);
        EXPECT_EQ(sorted(eventIdsOf(conversion)),
                  flag != 0 ? (Ids{"10", "13", "16"}) : (Ids{"10", "16"}))
            << "flag " << int(flag);
    }
}

TEST_F(RuleSqlOnMariaDb, GroupByProcessKeepsTheFirstEventOfEachProcess) {
    RuleSqlSource rule = pool.source();
    rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
    convert(rule);
    conversion.groupByProcess();
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "12", "13", "14"}));
    convert(rule);
    conversion.groupByProcess().excludeRemovedClients();
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "12", "13"}));
}

// A process-only rule reads processes first and the events table through its index; running
// the statements twice on one session recreates the tables and gives the same rows again.
TEST_F(RuleSqlOnMariaDb, AProcessOnlyRuleRunTwice) {
    RuleSqlSource rule = pool.source();
    rule.processCondition = pool.list[pool.add({"event_processes.name = 'curl'"})].get();
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'python'"}), -1, 0});
    convert(rule, {exclusion});
    ASSERT_EQ(conversion.mode, RuleSqlMode::Processes);
    conversion.excludeOpcodes().restrictToIdRange(1, 6);
    const Ids once{"10", "10", "11", "11", "16", "16"};
    EXPECT_EQ(sorted(eventIdsOf(conversion, 2)), once);
}

TEST_F(RuleSqlOnMariaDb, TimeRangeIsReadAsWritten) {
    convert(curlWritingFiles());
    conversion.restrictToTimeRange(utils::toTimePoint(1704103203000000),
                                   utils::toTimePoint(1704103206999999));
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"13", "14", "16"}));
}

// Every text over an alphabet of characters that are special in SQL literals or LIKE
// patterns, compared in MariaDB by the generated condition and in memory.
TEST_F(RuleSqlOnMariaDb, StringConditionsWithHostileValues) {
    const std::string alphabet = "a'\\%_@[";
    std::vector<std::string> values{""};
    for (std::size_t start = 0; start < values.size(); ++start) {
        if (values[start].size() < 2) {
            for (const char c : alphabet) {
                values.push_back(values[start] + c);
            }
        }
    }
    std::string script =
        "CREATE TEMPORARY TABLE vals (id INT, v VARCHAR(8) CHARACTER SET utf8mb4 COLLATE "
        "utf8mb4_bin);\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        script += fmt::format("INSERT INTO vals VALUES ({}, X'{}');\n", i,
                              test_support::hexOf(values[i]));
    }
    std::vector<std::string> expected;
    std::vector<std::string> sqlTexts;
    for (const auto op :
         {comparators::is, comparators::starts, comparators::contains, comparators::ends}) {
        for (std::size_t p = 1; p < values.size(); ++p) {
            const std::wstring pattern = test_support::wide(values[p]);
            const std::string sql = PropertyTypeStringBase::toSqlComparator(
                SQLPropertyAccessStatement(SqlStringColumn{"v", ""}, &context), op, pattern, true);
            script += fmt::format(
                "SELECT GROUP_CONCAT(IF(({}), '1', '0') ORDER BY id SEPARATOR '') FROM vals;\n",
                sql);
            sqlTexts.push_back(sql);
            std::string answers;
            for (const auto& value : values) {
                answers += PropertyType<PT_CaseSensitiveString>::compare(
                               op, test_support::wide(value), pattern)
                               ? '1'
                               : '0';
            }
            expected.push_back(answers);
        }
    }
    const auto rows = server_->run(script, "norvs");
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at(0), expected[i]) << sqlTexts[i];
    }
}

}  // namespace
}  // namespace rules
