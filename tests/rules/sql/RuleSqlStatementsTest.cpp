/*
 * Checks the parts a rule chain is made of: the text SelectBuilder renders, and what the
 * statements send to the connection when they run. The run cases use a data layer that logs each
 * statement in order, so the expected lists show creation, filling, the final SELECT and the
 * cleanup. Cleanup happens at the start of a repeated run and again on destruction, which is why
 * some cases close an inner scope before they read the log.
 */
#include "rules/sql/RuleSqlStatements.h"

#include <gtest/gtest.h>

#include "rules/sql/RuleSqlTestSupport.h"
#include "support/MockReporting.h"

namespace rules {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;

TEST(RuleSqlSelect, RendersTheQueryByteForByte) {
    SqlQuery query;
    query.fromTable = "events";
    // The hint is rendered right after the table name, ahead of the joins.
    query.parts.indexHint = "process_complex_idx";
    query.parts.joins.push_back(makeProcessJoinStatement("processes", LeftJoin));
    // The rendered text does not follow the order of the add calls: the BETWEEN condition is added
    // second and comes out first. The NOT row in TailForms shows the same with "b = 2" and "a =
    // 1".
    query.parts.conditions.add("events.opcode NOT IN (1, 2, 3, 4)");
    query.parts.conditions.add("events.eventId BETWEEN 1 AND 9");
    // Columns are given by bare name, and the builder puts the name of the FROM table before each.
    EXPECT_EQ(SelectBuilder(query).addColumn("eventId").addColumn("process").finish(),
              "SELECT events.eventId, events.process FROM events USE INDEX(process_complex_idx) "
              "LEFT JOIN processes AS event_processes ON (event_processes.clientId = "
              "events.client) AND (event_processes.processId = events.process) WHERE "
              "(events.eventId BETWEEN 1 AND 9) AND (events.opcode NOT IN (1, 2, 3, 4))");
}

TEST(RuleSqlSelect, TailForms) {
    struct Case {
        const char* title;
        std::vector<std::string> conditions;
        bool negate;
        bool groupByProcess;
        const char* alias;
        const char* expected;
    };
    // The blank after the table name belongs to the JOIN list and stays when that list is empty;
    // WHERE and GROUP BY bring their own, hence two. A negated query without conditions must drop
    // the WHERE altogether, because NOT around nothing is not valid SQL.
    const Case cases[] = {
        {"no JOIN leaves two blanks before WHERE",
         {"a = 1"},
         false,
         false,
         "",
         "SELECT events.eventId FROM events  WHERE (a = 1)"},
        {"NOT covers the whole conjunction",
         {"b = 2", "a = 1"},
         true,
         false,
         "",
         "SELECT events.eventId FROM events  WHERE NOT ((a = 1) AND (b = 2))"},
        {"no condition, no WHERE even when negated",
         {},
         true,
         false,
         "",
         "SELECT events.eventId FROM events "},
        {"the select alias and the trailing clause",
         {},
         false,
         true,
         "",
         "SELECT MIN(events.eventId) AS eventId FROM events  GROUP BY events.process"},
        {"a FROM alias names the columns",
         {"a = 1"},
         false,
         false,
         "event_processes",
         "SELECT event_processes.eventId FROM events AS event_processes  WHERE (a = 1)"},
    };
    for (const Case& c : cases) {
        SqlQuery query;
        query.fromTable = "events";
        // An empty alias means none, as in four of the five rows; the columns then carry the
        // table's own name.
        query.fromAlias = c.alias;
        for (const auto& condition : c.conditions) {
            query.parts.conditions.add(condition);
        }
        query.parts.negate = c.negate;
        // The expression replaces the plain column, and its alias keeps the name eventId, so a
        // query wrapped around this one can still join on that column.
        if (c.groupByProcess) {
            query.parts.trailingClauses.push_back("GROUP BY events.process");
            query.parts.selectAlias = "eventId";
            query.parts.selectExpression = "MIN(events.eventId)";
        }
        EXPECT_EQ(SelectBuilder(query).addColumn("eventId").finish(), c.expected) << c.title;
    }
}

// Members of a list are run through executeOn, so mocking it fixes each member's result without
// any SQL.
class MockRuleSqlStatement : public IRuleSqlStatement {
public:
    MOCK_METHOD(bool, executeOn, (RuleSqlRun & run), (override));
};

TEST(RuleSqlStatementList, EmptyIsFalseAndTheFirstFalseStopsTheRun) {
    rules_test::RecordingDataLayer data;
    std::vector<sql_common::BasicEventInfo> results;
    // A list with no statements reports failure, so it cannot pass for a rule that ran and matched
    // nothing.
    MultipleSqlStatements empty;
    EXPECT_FALSE(empty.execute(&data.access, &results));

    MultipleSqlStatements list;
    auto first = std::make_unique<MockRuleSqlStatement>();
    auto second = std::make_unique<MockRuleSqlStatement>();
    auto third = std::make_unique<MockRuleSqlStatement>();
    EXPECT_CALL(*first, executeOn(_)).WillOnce(Return(true));
    EXPECT_CALL(*second, executeOn(_)).WillOnce(Return(false));
    // This is what proves the stop: a list that ran all three and combined their results would
    // return false as well.
    EXPECT_CALL(*third, executeOn(_)).Times(0);
    // The expectations have to be set before this point, since the pointers are null once they are
    // moved into the list.
    list.append(std::move(first));
    list.append(std::move(second));
    list.append(std::move(third));
    EXPECT_FALSE(list.execute(&data.access, &results));
}

// Temporary tables and functions exist only on the connection that made them, so one run
// must put the tables, the functions and the final SELECT on one connection.
TEST(RuleSqlStatementList, OneRunPinsOneConnectionForEveryStatement) {
    rules_test::RecordingDataLayer data;
    data.answer.push_back(sql_common::BasicEventInfo{7, 3, 11, {}, 2});
    rules_test::FakeStatementsHandler handler;
    // The null argument is the reporter, which receives errors raised while a table is emptied;
    // this case provokes none.
    auto tables = std::make_shared<TempTableManager>(nullptr, &handler);
    MultipleSqlStatements list;
    list.append(std::make_unique<CreateTempTableSqlStatement>(
        "INSERT INTO t0 SELECT 1, 2", "eventId BIGINT, process BIGINT", "t0", tables));
    list.append(std::make_unique<CreateFunctionsSqlStatement>(
        nullptr,
        std::vector<SqlFunctionDefinition>{{"f0", SqlStatement{ESqlStatement::MISC, "CREATE f0"}}},
        &handler));
    list.append(std::make_unique<BasicRuleSqlStatement>("SELECT final"));

    EXPECT_CALL(data.access, getConnection()).Times(1);
    // The two-argument form takes no connection, so it could not tie the SELECT to the one holding
    // t0 and f0.
    EXPECT_CALL(data.access, getEventsMatchingQuery(_, _)).Times(0);
    std::vector<sql_common::BasicEventInfo> results;
    EXPECT_TRUE(list.execute(&data.access, &results));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].eventId, 7);
    EXPECT_THAT(data.selectConnections, ElementsAre(data.connection.get()));
    // The log is read while the list is still alive, so the closing DELETE and DROP are not in it.
    // The DROP before CREATE is sent on a first run too, so that a function already present under
    // that name does not make the CREATE fail.
    EXPECT_THAT(data.log().texts(),
                ElementsAre("CREATE TEMPORARY TABLE IF NOT EXISTS t0 (eventId BIGINT, process "
                            "BIGINT)",
                            "INSERT INTO t0 SELECT 1, 2", "DROP FUNCTION IF EXISTS f0", "CREATE f0",
                            "SELECT final"));
}

TEST(RuleSqlStatementList, NoConnectionIsAnSqlError) {
    rules_test::RecordingDataLayer data;
    // A later ON_CALL takes precedence over the default set in RecordingDataLayer. The missing
    // connection surfaces as an exception and not as false, which keeps it apart from a run that a
    // statement stopped.
    ON_CALL(data.access, getConnection()).WillByDefault(Return(nullptr));
    BasicRuleSqlStatement select("SELECT 1");
    std::vector<sql_common::BasicEventInfo> results;
    EXPECT_THROW(select.execute(&data.access, &results), dbc::SQLException);
}

TEST(RuleSqlTempTable, RunningTwiceEmptiesAndRecreatesAndTheLastOwnerEmptiesAtTheEnd) {
    rules_test::RecordingDataLayer data;
    rules_test::FakeStatementsHandler handler;
    std::vector<sql_common::BasicEventInfo> results;
    {
        auto statement = std::make_unique<CreateTempTableSqlStatement>(
            "INSERT INTO t0 SELECT 1", "eventId BIGINT", "t0",
            std::make_shared<TempTableManager>(nullptr, &handler));
        EXPECT_TRUE(statement->execute(&data.access, &results));
        // The second run has to send DELETE first: CREATE with IF NOT EXISTS leaves an existing
        // table and its rows in place, so the new rows would be added to the old ones.
        EXPECT_TRUE(statement->execute(&data.access, &results));
    }
    // Two statements come from the first run and three from the second. The sixth, the last
    // DELETE, is sent when the statement goes out of scope and takes the only reference to its
    // table manager with it.
    EXPECT_THAT(data.log().texts(),
                ElementsAre("CREATE TEMPORARY TABLE IF NOT EXISTS t0 (eventId BIGINT)",
                            "INSERT INTO t0 SELECT 1", "DELETE FROM t0",
                            "CREATE TEMPORARY TABLE IF NOT EXISTS t0 (eventId BIGINT)",
                            "INSERT INTO t0 SELECT 1", "DELETE FROM t0"));
}

TEST(RuleSqlFunctions, ARunDropsThePreviousFunctionsAndTheEndDropsTheLast) {
    rules_test::RecordingDataLayer data;
    rules_test::FakeStatementsHandler handler;
    std::vector<sql_common::BasicEventInfo> results;
    {
        CreateFunctionsSqlStatement functions(
            nullptr,
            {{"f0", SqlStatement{ESqlStatement::MISC, "CREATE f0"}},
             {"f1", SqlStatement{ESqlStatement::MISC, "CREATE f1"}}},
            &handler);
        EXPECT_TRUE(functions.execute(&data.access, &results));
        // Empties the log so that the next comparison holds the second run alone.
        data.connection->log->statements.clear();
        EXPECT_TRUE(functions.execute(&data.access, &results));
        // The first two drops clean up after the earlier run, last created first. Each function is
        // then dropped once more directly before its CREATE, so f0 and f1 both appear in two
        // drops.
        EXPECT_THAT(data.log().texts(),
                    ElementsAre("DROP FUNCTION IF EXISTS f1", "DROP FUNCTION IF EXISTS f0",
                                "DROP FUNCTION IF EXISTS f0", "CREATE f0",
                                "DROP FUNCTION IF EXISTS f1", "CREATE f1"));
        data.connection->log->statements.clear();
    }
    EXPECT_THAT(data.log().texts(),
                ElementsAre("DROP FUNCTION IF EXISTS f1", "DROP FUNCTION IF EXISTS f0"));
}

TEST(RuleSqlStatementList, AnSqlErrorPassesThroughAndStopsTheRun) {
    rules_test::RecordingDataLayer data;
    // Lets the CREATE pass and fails the INSERT, so the error arises in the middle of the first
    // statement's work.
    data.connection->log->failOn = "INSERT INTO t0";
    rules_test::FakeStatementsHandler handler;
    MultipleSqlStatements list;
    list.append(std::make_unique<CreateTempTableSqlStatement>(
        "INSERT INTO t0 SELECT 1", "eventId BIGINT", "t0",
        std::make_shared<TempTableManager>(nullptr, &handler)));
    list.append(std::make_unique<BasicRuleSqlStatement>("SELECT final"));
    std::vector<sql_common::BasicEventInfo> results;
    EXPECT_THROW(list.execute(&data.access, &results), dbc::SQLException);
    // The final SELECT would have noted its connection here, so an empty list shows that it was
    // not reached.
    EXPECT_TRUE(data.selectConnections.empty());
}

// An error while a table is emptied at the end is reported, never thrown out of a destructor.
TEST(RuleSqlTempTable, AnErrorWhileEmptyingIsReportedAndSwallowed) {
    rules_test::RecordingDataLayer data;
    rules_test::FakeStatementsHandler handler;
    // Declared outside the inner scope because the table manager holds a plain pointer to it and
    // uses it during destruction.
    RecordingReporting reporting;
    std::vector<sql_common::BasicEventInfo> results;
    {
        CreateTempTableSqlStatement statement(
            "INSERT INTO t0 SELECT 1", "eventId BIGINT", "t0",
            std::make_shared<TempTableManager>(&reporting, &handler));
        EXPECT_TRUE(statement.execute(&data.access, &results));
        // Set only after the run has succeeded, so the failure hits the DELETE sent at the end of
        // the scope.
        data.connection->log->failOn = "DELETE FROM t0";
    }
    ASSERT_EQ(reporting.lines.size(), 1U);
    EXPECT_EQ(reporting.lines[0].first, ReportingLevelError);
    // The report has to contain the failed SQL, which tells the reader of the log which table was
    // not emptied.
    EXPECT_NE(reporting.lines[0].second.find("DELETE FROM t0"), std::string::npos);
}

}  // namespace
}  // namespace rules
