#include "rules/sql/RuleSqlConversion.h"

#include <gtest/gtest.h>

#include "rules/sql/RuleSqlTestSupport.h"

namespace rules {
namespace {

using ::testing::ElementsAre;
using Target = SqlConditionTarget;

const std::string kProcessJoin =
    "LEFT JOIN processes AS event_processes ON (event_processes.clientId = events.client) AND "
    "(event_processes.processId = events.process)";
const std::string kParentJoin =
    "LEFT JOIN processes AS parent_event_processes ON (parent_event_processes.processId = "
    "event_processes.parentId)";

std::vector<std::string> joinTexts(const SqlQueryParts& parts) {
    std::vector<std::string> texts;
    for (const auto& join : parts.joins) {
        texts.push_back(join.text);
    }
    return texts;
}

struct ConversionFixture : ::testing::Test {
    rules_test::SqlConditionPool pool;
    rules_test::FakeSqlTranslationContext context;
    RuleSqlConversion result;

    void convert(const RuleSqlSource& rule, const std::vector<RuleSqlSource>& exclusions = {},
                 bool forceEvents = false) {
        convertRuleToSql(result, rule, exclusions, context, nullptr, forceEvents);
    }
};

TEST_F(ConversionFixture, AProcessOnlyRuleReadsProcessesUnlessEventsAreForced) {
    RuleSqlSource rule = pool.source();
    const auto process = pool.add({"event_processes.name = 'a'"});
    rule.processCondition = pool.list[process].get();
    RuleSqlSource exclusion = pool.source(2);
    exclusion.processCondition = pool.list[pool.add({"event_processes.name = 'b'"})].get();

    convert(rule, {exclusion});
    EXPECT_EQ(result.mode, RuleSqlMode::Processes);
    EXPECT_EQ(context.rulesBegun, 1);
    EXPECT_TRUE(result.processParts.joins.empty());
    EXPECT_EQ(result.processParts.conditions.toSqlConjunction(), "(event_processes.name = 'a')");
    EXPECT_TRUE(result.processParts.hasProcessConditions);
    EXPECT_FALSE(hasAnyConditions(result.eventParts));
    // Exclusions are always converted for events.
    ASSERT_EQ(result.exclusions.size(), 1U);
    EXPECT_THAT(joinTexts(result.exclusions[0].parts), ElementsAre(kProcessJoin));

    RuleSqlConversion forced;
    convertRuleToSql(forced, rule, {exclusion}, context, nullptr, true);
    EXPECT_EQ(forced.mode, RuleSqlMode::Events);
    EXPECT_THAT(joinTexts(forced.eventParts), ElementsAre(kProcessJoin));
    EXPECT_FALSE(hasAnyConditions(forced.processParts));
}

TEST_F(ConversionFixture, EachGroupIsAnnouncedWithItsOperationValue) {
    RuleSqlSource rule = pool.source();
    const auto process = pool.add({"p"});
    const auto parent = pool.add({"q"}, {"LEFT JOIN extra"});
    const auto operation = pool.add({"x = 1"});
    rule.processCondition = pool.list[process].get();
    rule.conditionRefs.push_back(ConditionRef{parent, 1, 0});
    rule.operations.emplace(DeleteFile, pool.list[operation].get());
    convert(rule);

    ASSERT_EQ(pool.at(process).seen.size(), 1U);
    EXPECT_EQ(pool.at(process).seen[0].target, Target::Process);
    EXPECT_EQ(pool.at(process).seen[0].operation, NoOperation);
    EXPECT_EQ(pool.at(parent).seen[0].target, Target::ParentProcess);
    EXPECT_EQ(pool.at(parent).seen[0].operation, NoOperation);
    EXPECT_EQ(pool.at(operation).seen[0].target, Target::Operation);
    EXPECT_EQ(pool.at(operation).seen[0].operation, DeleteFile);

    EXPECT_EQ(result.mode, RuleSqlMode::Events);
    EXPECT_THAT(joinTexts(result.eventParts),
                ElementsAre(kProcessJoin, kParentJoin, "LEFT JOIN extra"));
    EXPECT_EQ(result.eventParts.conditions.toSqlConjunction(),
              "((((events.opcode = 21) OR (events.opcode = 28)) AND (x = 1))) AND (p) AND (q)");
    EXPECT_TRUE(result.eventParts.hasOperationConditions);
    EXPECT_TRUE(result.eventParts.hasParentConditions);
}

TEST_F(ConversionFixture, OperationEntriesFormOneDisjunction) {
    RuleSqlSource rule = pool.source();
    rule.operations.emplace(DeleteFile, pool.list[pool.add({"x = 1"})].get());
    rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
    // A kind without opcodes whose condition gives nothing adds no term.
    rule.operations.emplace(Unclassified, pool.list[pool.add({})].get());
    convert(rule);
    EXPECT_EQ(result.eventParts.conditions.toSqlConjunction(),
              "((((events.opcode = 21) OR (events.opcode = 28)) AND (x = 1)) OR "
              "(((events.opcode = 25))))");
}

TEST_F(ConversionFixture, AParentInProcessesModeAddsOnlyTheParentJoin) {
    RuleSqlSource rule = pool.source();
    rule.conditionRefs.push_back(ConditionRef{pool.add({"q"}), 1, 0});
    convert(rule);
    EXPECT_EQ(result.mode, RuleSqlMode::Processes);
    EXPECT_THAT(joinTexts(result.processParts), ElementsAre(kParentJoin));
}

TEST_F(ConversionFixture, AncestorFunctionsAreNumberedAcrossRuleAndExclusions) {
    RuleSqlSource rule = pool.source();
    rule.conditionRefs.push_back(ConditionRef{pool.add({"a"}, {"LEFT JOIN j"}), -1, 1});
    rule.conditionRefs.push_back(ConditionRef{pool.add({"b"}), 3, 0});
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(ConditionRef{pool.add({"c"}), 2, 0});
    convert(rule, {exclusion});

    ASSERT_TRUE(result.ancestorChecks);
    const auto& functions = result.ancestorChecks->functions;
    ASSERT_EQ(functions.size(), 2U);
    EXPECT_EQ(functions[0].name, "check_ancestors_test_cond_0");
    EXPECT_EQ(functions[1].name, "check_ancestors_test_cond_1");
    EXPECT_EQ(functions[0].depth, -1);
    EXPECT_EQ(functions[0].flag, 1);
    EXPECT_THAT(joinTexts(functions[0].parts), ElementsAre("LEFT JOIN j"));
    EXPECT_EQ(functions[0].parts.conditions.toSqlConjunction(), "(a)");
    EXPECT_EQ(result.ancestorChecks->parts.conditions.toSqlConjunction(),
              "(check_ancestors_test_cond_0(event_processes.parentId) = 1) AND "
              "(check_ancestors_test_cond_1(event_processes.parentId) = 1)");
    EXPECT_TRUE(result.ancestorChecks->parts.hasAncestorConditions);
    ASSERT_TRUE(result.exclusions.at(0).ancestorChecks);
    EXPECT_EQ(result.exclusions[0].ancestorChecks->functions.at(0).name,
              "check_ancestors_test_cond_2");
    EXPECT_EQ(result.functionCounter, 3U);
}

TEST_F(ConversionFixture, TheDepthLimitAndTheRefusals) {
    struct Case {
        const char* title;
        std::int32_t depth;
        int operations;
        bool conjunctive;
        bool detection;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"any depth", -1, 0, false, false, nullptr},
        {"the maximum depth", 8, 0, false, false, nullptr},
        {"one above the maximum", 9, 0, false, false, "Process depth cannot be greater than 8"},
        {"AND over one operation", 0, 1, true, false, nullptr},
        {"AND over two operations", 0, 2, true, false,
         "Rules with AND operator in <operations> tag are not supported"},
        {"a detection operation", 0, 1, false, true,
         "Rules with detection conditons are not handled right now!"},
    };
    for (const Case& c : cases) {
        RuleSqlSource rule = pool.source();
        if (c.depth != 0) {
            rule.conditionRefs.push_back(ConditionRef{pool.add({"a"}), c.depth, 0});
        }
        for (int i = 0; i < c.operations; ++i) {
            rule.operations.emplace(c.detection ? Detection : WriteFile,
                                    pool.list[pool.add({"o"})].get());
        }
        rule.operationsConjunctive = c.conjunctive;
        RuleSqlConversion conversion;
        try {
            convertRuleToSql(conversion, rule, {}, context, nullptr, false);
            EXPECT_EQ(c.refusal, nullptr) << c.title;
        } catch (const UnsupportedRuleSyntax& refusal) {
            ASSERT_NE(c.refusal, nullptr) << c.title << ": " << refusal.what();
            EXPECT_STREQ(refusal.what(), c.refusal) << c.title;
        }
    }
}

TEST_F(ConversionFixture, ARefusalOfAConditionPassesThrough) {
    RuleSqlSource rule = pool.source();
    pool.list.push_back(std::make_unique<rules_test::SqlTextCondition>(
        std::vector<std::string>{}, std::vector<std::string>{}, true));
    rule.processCondition = pool.list.back().get();
    EXPECT_THROW(convert(rule), UnsupportedRuleSyntax);
}

}  // namespace
}  // namespace rules
