/*
 * Checks the chain of SQL statements built from a hand-filled conversion, by text alone; no
 * statement is run here. Each build case puts short conditions into a RuleSqlConversion, passes it
 * to buildRuleSqlStatements with a fake context, and turns the resulting chain into one string per
 * statement. Comparing the whole list checks the order as well as the text: a table has to be
 * filled before a later step reads it, and a function has to exist before a SELECT calls it.
 */
#include "rules/sql/RuleSqlPlan.h"

#include <gtest/gtest.h>

#include "rules/sql/RuleSqlTestSupport.h"

namespace rules {
namespace {

using ::testing::ElementsAre;

const std::string kEventsT0 = "rule_sql_statement_events_temp_table_0";
const std::string kEventsT1 = "rule_sql_statement_events_temp_table_1";
// The last step of a chain yields only event ids, so the final SELECT joins them back to events to
// read the five columns. The bracket opened here is closed by kFinalTail, and the SELECT placed
// between the two must expose a column named eventId.
const std::string kFinalHead =
    "SELECT events.eventId, events.process, events.opcode, events.timestamp, events.client FROM "
    "events INNER JOIN (";
const std::string kFinalTail = ") AS foundEvents ON events.eventId = foundEvents.eventId";

// A readable summary of one statement: its class and its main text.
std::string describeStatement(const IRuleSqlStatement& statement) {
    if (const auto* table = dynamic_cast<const CreateTempTableSqlStatement*>(&statement)) {
        return "table " + table->tableName() + ": " + table->insertText();
    }
    // Only the names are listed; a function's body has to be compared separately, as
    // EventsModeWithAncestorChecks does.
    if (const auto* functions = dynamic_cast<const CreateFunctionsSqlStatement*>(&statement)) {
        std::string names = "functions";
        for (const auto& function : functions->functions()) {
            names += " " + function.name;
        }
        return names;
    }
    if (const auto* select = dynamic_cast<const BasicRuleSqlStatement*>(&statement)) {
        return "select " + select->text();
    }
    // A class not handled above still takes its place in the list, so the comparison fails instead
    // of passing over the statement.
    return "?";
}

std::vector<std::string> describeAll(const MultipleSqlStatements& statements) {
    std::vector<std::string> out;
    for (const auto& statement : statements.statements()) {
        out.push_back(describeStatement(*statement));
    }
    return out;
}

// Builds two halves that must agree on the name: the condition that calls the function and the
// function's definition. For "f0" the condition is f0(event_processes.parentId) = 1, so the check
// starts at the parent and not at the event's own process.
AncestorChecks checkCalling(const std::string& name, const std::string& condition) {
    AncestorChecks checks;
    checks.parts.conditions.add(name + "(event_processes.parentId) = 1");
    checks.parts.hasAncestorConditions = true;
    AncestorCheckFunction function;
    function.name = name;
    function.parts.conditions.add(condition);
    // For this value the body expected in EventsModeWithAncestorChecks carries 8, the limit of the
    // fake context.
    function.depth = -1;
    checks.functions.push_back(std::move(function));
    return checks;
}

// The condition is pasted as it stands and only gains brackets, so a bare marker such as "main"
// will do and is easy to find in the expected text.
SqlQueryParts partsWith(const std::string& condition) {
    SqlQueryParts parts;
    parts.conditions.add(condition);
    // The flag alone brings no JOIN: it is also set for the plain event condition in
    // EventsModeWithAncestorChecks, whose first statement does not mention processes.
    parts.hasProcessConditions = true;
    return parts;
}

// A base name has two slots, 0 and 1, so a step can fill one table while it reads the one before.
// The third request for the events name returns to 0, and the processes name asked for in between
// does not disturb that count.
TEST(RuleSqlPlanNames, AlternatePerBaseName) {
    rules_test::FakeStatementsHandler handler;
    // The generated name replaces the {}, so this text puts a # before it. The build cases below
    // expect names without a prefix.
    handler.statements[ESqlStatement::TEMP_TABLE].text = "#{}";
    RuleSqlPlan plan(nullptr, &handler);
    EXPECT_EQ(plan.makeTempTableName("rule_sql_statement_events_temp_table"), "#" + kEventsT0);
    EXPECT_EQ(plan.makeTempTableName("rule_sql_statement_processes_temp_table"),
              "#rule_sql_statement_processes_temp_table_0");
    EXPECT_EQ(plan.makeTempTableName("rule_sql_statement_events_temp_table"), "#" + kEventsT1);
    EXPECT_EQ(plan.makeTempTableName("rule_sql_statement_events_temp_table"), "#" + kEventsT0);
}

TEST(RuleSqlPlanBuild, ProcessesModeReadsTheProcessTableFirstWithTheDialectsHint) {
    for (const auto dbms : {EDbmsType::MySql, EDbmsType::MsSql}) {
        rules_test::FakeSqlTranslationContext context;
        context.handler.dbms = dbms;
        RuleSqlConversion conversion;
        conversion.mode = RuleSqlMode::Processes;
        conversion.processParts = partsWith("event_processes.name = 'a'");
        const auto statements = buildRuleSqlStatements(conversion, context);
        ASSERT_TRUE(statements);
        // The hint follows the events table directly and brings its own leading blank, so the
        // other dialect leaves no gap where it would stand.
        const std::string hint = dbms == EDbmsType::MySql ? " USE INDEX(process_complex_idx)" : "";
        EXPECT_THAT(
            describeAll(*statements),
            ElementsAre(
                "table rule_sql_statement_processes_temp_table_0: INSERT INTO "
                "rule_sql_statement_processes_temp_table_0 SELECT event_processes.processId, "
                "event_processes.clientId, event_processes.parentId FROM processes AS "
                "event_processes  WHERE (event_processes.name = 'a')",
                "select " + kFinalHead + "SELECT events.eventId FROM events" + hint +
                    " INNER JOIN rule_sql_statement_processes_temp_table_0 AS event_processes ON "
                    "(event_processes.clientId = events.client) AND (event_processes.processId = "
                    "events.process)" +
                    kFinalTail));
    }
}

// The functions of a step are created directly before the step's own statement.
TEST(RuleSqlPlanBuild, EventsModeWithAncestorChecks) {
    rules_test::FakeSqlTranslationContext context;
    RuleSqlConversion conversion;
    conversion.eventParts = partsWith("events.opcode = 25");
    // The check is not merged into the first statement. It runs on the rows already stored in the
    // table, so f0 is called only for events that passed opcode = 25.
    conversion.ancestorChecks = checkCalling("f0", "event_processes.name = 'shell'");
    const auto statements = buildRuleSqlStatements(conversion, context);
    ASSERT_TRUE(statements);
    EXPECT_THAT(
        describeAll(*statements),
        ElementsAre("table " + kEventsT0 + ": INSERT INTO " + kEventsT0 +
                        " SELECT events.eventId, events.process FROM events  WHERE "
                        "(events.opcode = 25)",
                    "functions f0",
                    "select " + kFinalHead + "SELECT " + kEventsT0 + ".eventId FROM " + kEventsT0 +
                        " INNER JOIN processes AS event_processes ON "
                        "(event_processes.processId = " +
                        kEventsT0 + ".process) WHERE (f0(event_processes.parentId) = 1)" +
                        kFinalTail));
    // Index 1 is the functions statement between the table and the final SELECT. The reference
    // form of dynamic_cast throws if another class stands there, which fails the test.
    const auto& functions =
        dynamic_cast<const CreateFunctionsSqlStatement&>(*statements->statements()[1]).functions();
    ASSERT_EQ(functions.size(), 1U);
    // Depth -1 is the context's maximum; the tail starts with the blank of the JOIN list.
    EXPECT_EQ(functions[0].body,
              formatStatement(&context.handler, ESqlStatement::CREATE_CHECK_ANCESTORS_FUNCTION,
                              "f0", "  WHERE (event_processes.name = 'shell')", 8U, 0));
}

// An exclusion drops an event only when its conditions and its ancestor checks both hold. With one
// kind present, a single NOT is enough. With both, two negated steps in a row would also drop an
// event that meets "excluded" but fails g0, so the matches are collected first and then removed
// with NOT IN.
TEST(RuleSqlPlanBuild, TheFourKindsOfExclusion) {
    const std::string base = "SELECT events.eventId, events.process FROM events  WHERE (main)";
    struct Case {
        const char* title;
        bool conditions;
        bool ancestors;
        std::vector<std::string> expected;
    };
    // Carries the previous step's result into a step that reads events again: the inner join keeps
    // only events already found.
    const std::string tempJoin = " INNER JOIN " + kEventsT0 +
                                 " AS temp_events ON "
                                 "(temp_events.eventId = events.eventId)";
    // A base name of its own gives the exclusion table its own slots, so it cannot take the name
    // of the main table, which the final NOT IN step still reads.
    const std::string exclusionT0 = "rule_sql_statement_events_exclusion_temp_table_0";
    const Case cases[] = {
        {"neither",
         false,
         false,
         {"select " + kFinalHead + "SELECT events.eventId FROM events  WHERE (main)" + kFinalTail}},
        {"conditions only: one negated step through the previous table",
         true,
         false,
         {"table " + kEventsT0 + ": INSERT INTO " + kEventsT0 + " " + base,
          "select " + kFinalHead + "SELECT events.eventId FROM events" + tempJoin +
              " WHERE NOT ((excluded))" + kFinalTail}},
        {"ancestor checks only: one negated ancestor step",
         false,
         true,
         {"table " + kEventsT0 + ": INSERT INTO " + kEventsT0 + " " + base, "functions g0",
          "select " + kFinalHead + "SELECT " + kEventsT0 + ".eventId FROM " + kEventsT0 +
              " INNER JOIN processes AS event_processes ON (event_processes.processId = " +
              kEventsT0 + ".process) WHERE NOT ((g0(event_processes.parentId) = 1))" + kFinalTail}},
        {"both: an exclusion table, then NOT IN over the main table",
         true,
         true,
         {"table " + kEventsT0 + ": INSERT INTO " + kEventsT0 + " " + base,
          "table " + exclusionT0 + ": INSERT INTO " + exclusionT0 +
              " SELECT events.eventId, events.process FROM events" + tempJoin + " WHERE (excluded)",
          "functions g0",
          "select " + kFinalHead + "SELECT " + kEventsT0 + ".eventId FROM " + kEventsT0 +
              "  WHERE (" + kEventsT0 + ".eventId NOT IN (SELECT " + exclusionT0 +
              ".eventId FROM " + exclusionT0 +
              " INNER JOIN processes AS event_processes ON (event_processes.processId = " +
              exclusionT0 + ".process) WHERE (g0(event_processes.parentId) = 1)))" + kFinalTail}},
    };
    for (const Case& c : cases) {
        rules_test::FakeSqlTranslationContext context;
        RuleSqlConversion conversion;
        conversion.eventParts = partsWith("main");
        // In the "neither" case this stays as constructed and is still appended, which shows that
        // an empty exclusion adds no step and no table.
        ExclusionSqlParts exclusion;
        if (c.conditions) {
            exclusion.parts = partsWith("excluded");
        }
        if (c.ancestors) {
            exclusion.ancestorChecks = checkCalling("g0", "event_processes.name = 'x'");
        }
        conversion.exclusions.push_back(std::move(exclusion));
        const auto statements = buildRuleSqlStatements(conversion, context);
        ASSERT_TRUE(statements);
        EXPECT_EQ(describeAll(*statements), c.expected) << c.title;
    }
}

TEST(RuleSqlPlanBuild, AnotherModeValueGivesNoStatements) {
    rules_test::FakeSqlTranslationContext context;
    RuleSqlConversion conversion;
    // A value that is not a known mode gives a null pointer, not an empty chain, so a caller has
    // to test the result before using it.
    conversion.mode = static_cast<RuleSqlMode>(2);
    EXPECT_EQ(buildRuleSqlStatements(conversion, context), nullptr);
}

}  // namespace
}  // namespace rules
