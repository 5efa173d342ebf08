/*
 * Checks how the NOT, AND, OR and TRUE nodes of a condition tree combine their operands, in
 * evaluation, in explanations, in equality and in SQL. A node names its operands by number. In
 * evaluation the fake context answers for a number from `conditionResults` and records it in
 * `evaluated`; for explanations and SQL the number is a position in a ConditionList, so the tests
 * add operands before the node that uses them. The leaves are stubs with fixed texts and joins,
 * which leaves the logical nodes to account for everything else in the expected output.
 */
#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/conditions/LogicalConditions.h"

namespace rules {
namespace {

using R = EvaluationResult;
using rules_test::FakeEvaluationContext;

// The flag is compared along with the result, so a node that gets the result right but loses the
// flag still fails its test.
constexpr EvaluationOutcome cached(R result) {
    return makeOutcome(result, true);
}
constexpr EvaluationOutcome uncached(R result) {
    return makeOutcome(result, false);
}

// A node whose SQL is fixed by the test; it throws when `refuse` is set.
class FixedSqlCondition final : public ConditionBaseCRT<FixedSqlCondition> {
public:
    // The texts are kept as separate entries, which lets a test hand a logical node several
    // conditions, or none, from one operand.
    FixedSqlCondition(std::vector<std::string> texts, std::vector<std::string> joins = {},
                      bool refuse = false)
        : texts_(std::move(texts)), joins_(std::move(joins)), refuse_(refuse) {}

    // The provider can be ignored because the stub reads no property.
    std::unique_ptr<ICondition> clone(IPropertiesProvider*) const override {
        return std::make_unique<FixedSqlCondition>(texts_, joins_, refuse_);
    }
    EvaluationOutcome evaluate(IConditionEvaluationCtx&, std::uint32_t) override {
        return cached(R::True);
    }
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    std::wstring describe(const std::optional<std::wstring>&) const override { return L"fixed"; }
    // Compares identity and not content, so two stubs with the same texts are unequal, and so are
    // a stub and its clone.
    bool equals(const ICondition& other) const override { return &other == this; }
    bool isPropertyComparison() const override { return true; }
    // The list, the operation and the context are all unused, which is why the tests can pass a
    // null context. A refusal comes before anything is built.
    ConditionSqlStatements convertToSqlStatements(const ConditionList&, EOperationType,
                                                  const ISqlTranslationContext*) const override {
        if (refuse_) {
            throw UnsupportedRuleSyntax("refused");
        }
        ConditionSqlStatements statements;
        for (const std::string& join : joins_) {
            statements.joins.push_back(JoinStatement{join});
        }
        statements.conditions = texts_;
        return statements;
    }
    // Follows the indentation of the real nodes: two spaces at depth 0, four at depth 1, eight at
    // depth 3.
    void explain(const ConditionList&, std::uint32_t depth, std::wstring& out) const override {
        out += std::wstring(2 * depth + 2, L' ') + L"fixed\n";
    }

private:
    std::vector<std::string> texts_;
    std::vector<std::string> joins_;
    bool refuse_;
};

TEST(LogicalNot, MapsResultsAndKeepsTheOperandsCacheableByte) {
    struct Case {
        EvaluationOutcome operand;
        EvaluationOutcome expected;
    };
    // Fail has no opposite and stays Fail, and an operand that was never initialized becomes Fail
    // too. The cacheable flag passes through unchanged in each case.
    const Case cases[] = {
        {cached(R::True), cached(R::False)},     {cached(R::False), cached(R::True)},
        {cached(R::Fail), cached(R::Fail)},      {cached(R::Uninit), cached(R::Fail)},
        {uncached(R::True), uncached(R::False)}, {uncached(R::Fail), uncached(R::Fail)},
    };
    for (const Case& c : cases) {
        FakeEvaluationContext context;
        context.conditionResults[4] = c.operand;
        LogicalNot node(4);
        // The 9 differs from operand number 4, so a node that looked up its evaluate argument
        // instead of its operand would be caught by the next check.
        EXPECT_EQ(node.evaluate(context, 9), c.expected) << c.operand;
        EXPECT_EQ(context.evaluated, std::vector<std::uint32_t>{4});
    }
    EXPECT_STREQ(evaluationResultName(R::Uninit), L"Uninit");
    // 7 stands for a value outside the enumeration, which must still give a printable name.
    EXPECT_STREQ(evaluationResultName(static_cast<R>(7)), L"Unknown");
}

// The two counts say how many children, from the first on, each operator may evaluate before it
// stops.
struct AndOrCase {
    const char* name;
    std::vector<EvaluationOutcome> children;
    bool shortCircuit;
    EvaluationOutcome expectedAnd;
    std::size_t evaluatedByAnd;
    EvaluationOutcome expectedOr;
    std::size_t evaluatedByOr;
};

TEST(LogicalAndOr, OutcomeCacheableByteAndChildrenEvaluated) {
    // For AND, False outranks Fail, which outranks True; for OR, True outranks Fail, which
    // outranks False. Uninit counts as Fail. Only the top-ranking result stops evaluation: in
    // "True Fail False", AND goes past the Fail and finds False at the third child, while OR stops
    // at the first. One uncacheable child makes the outcome uncacheable, but only if it was
    // evaluated, so "False then uncached True" stays cached for AND and not for OR.
    const AndOrCase cases[] = {
        {"no children", {}, true, cached(R::True), 0, cached(R::False), 0},
        {"True Fail False",
         {cached(R::True), cached(R::Fail), cached(R::False)},
         true,
         cached(R::False),
         3,
         cached(R::True),
         1},
        {"False True",
         {cached(R::False), cached(R::True)},
         true,
         cached(R::False),
         1,
         cached(R::True),
         2},
        {"uncached True then False",
         {uncached(R::True), cached(R::False)},
         true,
         uncached(R::False),
         2,
         uncached(R::True),
         1},
        {"False then uncached True",
         {cached(R::False), uncached(R::True)},
         true,
         cached(R::False),
         1,
         uncached(R::True),
         2},
        {"Fail False",
         {cached(R::Fail), cached(R::False)},
         true,
         cached(R::False),
         2,
         cached(R::Fail),
         2},
        {"False Uninit",
         {cached(R::False), cached(R::Uninit)},
         true,
         cached(R::False),
         1,
         cached(R::Fail),
         2},
        {"Fail True",
         {cached(R::Fail), cached(R::True)},
         true,
         cached(R::Fail),
         2,
         cached(R::True),
         2},
        {"Uninit True",
         {cached(R::Uninit), cached(R::True)},
         true,
         cached(R::Fail),
         2,
         cached(R::True),
         2},
        {"all True",
         {cached(R::True), cached(R::True)},
         true,
         cached(R::True),
         2,
         cached(R::True),
         1},
        {"all False",
         {cached(R::False), cached(R::False)},
         true,
         cached(R::False),
         1,
         cached(R::False),
         2},
        // Without short-circuit every child is evaluated and a later child cannot undo a
        // deciding one.
        {"full: False then Fail",
         {cached(R::False), uncached(R::Fail)},
         false,
         uncached(R::False),
         2,
         uncached(R::Fail),
         2},
        {"full: True then Fail",
         {cached(R::True), cached(R::Fail)},
         false,
         cached(R::Fail),
         2,
         cached(R::True),
         2},
    };
    for (const AndOrCase& c : cases) {
        std::vector<std::uint32_t> ids;
        FakeEvaluationContext andContext;
        andContext.shortCircuit = c.shortCircuit;
        for (std::uint32_t i = 0; i < c.children.size(); ++i) {
            // Numbers start at 10 so that a child's number never equals its position; a node that
            // mixed up the two would ask for the wrong entry.
            ids.push_back(10 + i);
            andContext.conditionResults[10 + i] = c.children[i];
        }
        // Copied before either node runs, so both start from the same results and an empty
        // `evaluated` record.
        FakeEvaluationContext orContext = andContext;
        LogicalAnd conjunction(ids);
        LogicalOr disjunction(ids);
        EXPECT_EQ(conjunction.evaluate(andContext, 0), c.expectedAnd) << c.name;
        // Compares the numbers themselves and not just how many there were, so the order of
        // evaluation is checked too. A count of 1 expects {10}.
        EXPECT_EQ(andContext.evaluated,
                  std::vector<std::uint32_t>(ids.begin(), ids.begin() + c.evaluatedByAnd))
            << c.name;
        EXPECT_EQ(disjunction.evaluate(orContext, 0), c.expectedOr) << c.name;
        EXPECT_EQ(orContext.evaluated,
                  std::vector<std::uint32_t>(ids.begin(), ids.begin() + c.evaluatedByOr))
            << c.name;
    }
    // The context holds no results, so True has to answer without asking for any operand.
    FakeEvaluationContext context;
    EXPECT_EQ(True().evaluate(context, 0), cached(R::True));
}

TEST(LogicalConditions, ExplainNestsTwoSpacesPerLevel) {
    ConditionList list;
    // The positions are 0 fixed, 1 TRUE, 2 NOT of 0, 3 OR of 1 and 2, and 4 AND of 0 and 3. Node 0
    // has two parents and is therefore printed twice.
    list.push_back(std::make_unique<FixedSqlCondition>(std::vector<std::string>{}));
    list.push_back(std::make_unique<True>());
    list.push_back(std::make_unique<LogicalNot>(0));
    list.push_back(std::make_unique<LogicalOr>(std::vector<std::uint32_t>{1, 2}));
    list.push_back(std::make_unique<LogicalAnd>(std::vector<std::uint32_t>{0, 3}));
    std::wstring text;
    // Starts at the root with depth 0. The inner "fixed" is three levels down and so gets 2 * 3 +
    // 2 = 8 spaces.
    list[4]->explain(list, 0, text);
    EXPECT_EQ(text,
              L"  AND {\n"
              L"    fixed\n"
              L"    OR {\n"
              L"      TRUE\n"
              L"      NOT {\n"
              L"        fixed\n"
              L"      }\n"
              L"    }\n"
              L"  }\n");
    // Logical nodes have no value of their own, so describe gives the bare keyword whether or not
    // it is handed a text.
    EXPECT_EQ(list[4]->describe(L"ignored"), L"AND");
    EXPECT_EQ(list[3]->describe(std::nullopt), L"OR");
    EXPECT_EQ(list[2]->describe(L"x"), L"NOT");
    EXPECT_EQ(list[1]->describe(std::nullopt), L"TRUE");
}

TEST(LogicalConditions, EqualityFollowsClassAndOperandOrder) {
    const LogicalAnd ab({1, 2});
    EXPECT_TRUE(ab.equals(LogicalAnd({1, 2})));
    // Swapped operands make a different node, even though the logical meaning is the same.
    EXPECT_FALSE(ab.equals(LogicalAnd({2, 1})));
    EXPECT_FALSE(ab.equals(LogicalOr({1, 2})));
    // The hash depends on the class and not on the operands: {1, 2} and {3} collide on purpose
    // here. Equal hashes therefore never prove equality, and equals() has to decide.
    EXPECT_EQ(ab.hash(), LogicalAnd({3}).hash());
    EXPECT_NE(ab.hash(), LogicalOr({1, 2}).hash());
    EXPECT_TRUE(LogicalNot(3).equals(LogicalNot(3)));
    EXPECT_FALSE(LogicalNot(3).equals(LogicalNot(4)));
    EXPECT_TRUE(True().equals(True()));
    EXPECT_FALSE(True().equals(LogicalNot(0)));
    // A logical node has no provider to rebind, so a null one is enough, and the clone keeps the
    // same operand numbers.
    EXPECT_TRUE(ab.clone(nullptr)->equals(ab));
    EXPECT_EQ(ab.provider(), nullptr);
    EXPECT_FALSE(ab.isPropertyComparison());
}

// Builds a tree bottom-up in `list`, then converts one node of it. A parent needs the numbers of
// its operands when it is constructed, so those must have been added first.
class LogicalSql : public ::testing::Test {
protected:
    // The returned position stays valid as an operand number because nodes are only appended.
    std::uint32_t add(std::unique_ptr<ICondition> node) {
        list.push_back(std::move(node));
        return static_cast<std::uint32_t>(list.size() - 1);
    }
    std::uint32_t fixed(std::vector<std::string> texts, std::vector<std::string> joins = {}) {
        return add(std::make_unique<FixedSqlCondition>(std::move(texts), std::move(joins)));
    }
    // The null context is enough since the stub leaves never read it.
    ConditionSqlStatements sql(std::uint32_t id) const {
        return list[id]->convertToSqlStatements(list, CreateProcess, nullptr);
    }
    static std::vector<std::string> joinTexts(const ConditionSqlStatements& statements) {
        std::vector<std::string> texts;
        for (const JoinStatement& join : statements.joins) {
            texts.push_back(join.text);
        }
        return texts;
    }

    ConditionList list;
};

TEST(ConditionOperatorSql, KeywordOfEachOperator) {
    // Values past the two known operators give an empty keyword instead of an error, up to the
    // largest 32-bit number.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "AND"}, {1, "OR"}, {2, ""}, {0xFFFFFFFFu, ""}};
    for (const auto& [value, keyword] : cases) {
        EXPECT_EQ(rules::conditionOperatorSql(value), keyword) << value;
    }
}

TEST_F(LogicalSql, OrSortsTextsBytewiseAndDropsRepeats) {
    const auto b = fixed({"b = 1"});
    const auto a = fixed({"a = 2"});
    // The operands are b, a, b: sorting puts "a = 2" first and the second "b = 1" is dropped. The
    // same set of conditions thus gives the same SQL in whatever order the rule lists them.
    const auto orNode = add(std::make_unique<LogicalOr>(std::vector<std::uint32_t>{b, a, b}));
    EXPECT_EQ(sql(orNode).conditions, std::vector<std::string>{"(a = 2) OR (b = 1)"});

    // The calls inside the braces run left to right and before the outer add(), so both operands
    // are in the list before their parent.
    const auto andNode =
        add(std::make_unique<LogicalAnd>(std::vector<std::uint32_t>{fixed({"a"}), fixed({"b"})}));
    // Each part is put in parentheses when it is combined, so a nested AND keeps its grouping
    // inside the OR.
    const auto nested =
        add(std::make_unique<LogicalOr>(std::vector<std::uint32_t>{andNode, fixed({"c"})}));
    EXPECT_EQ(sql(nested).conditions, std::vector<std::string>{"((a) AND (b)) OR (c)"});
    EXPECT_EQ(sql(add(std::make_unique<True>())).conditions, std::vector<std::string>{"1=1"});
}

TEST_F(LogicalSql, AndOfEmptyTextsKeepsEveryJoinInChildOrder) {
    // One child has an empty text and the other has no text at all; neither may leave a stray AND
    // or empty parentheses behind.
    const auto first = fixed({""}, {"JOIN x", "JOIN y"});
    const auto second = fixed({}, {"JOIN x"});
    const auto statements =
        sql(add(std::make_unique<LogicalAnd>(std::vector<std::uint32_t>{first, second})));
    // The result is one empty text and not an empty list. Unlike repeated conditions, the repeated
    // "JOIN x" is kept, and joins stay in child order instead of being sorted.
    EXPECT_EQ(statements.conditions, std::vector<std::string>{""});
    EXPECT_EQ(joinTexts(statements), (std::vector<std::string>{"JOIN x", "JOIN y", "JOIN x"}));
}

// NOT of "a and b must hold" is "not both", never "neither".
TEST_F(LogicalSql, NotNegatesTheConjunctionOfItsOperandsTexts) {
    // A row with a = 2 and b = 5 shows the difference: it meets NOT (a AND b), but would be lost
    // if each text were negated separately. The operand's join must survive, since the negated
    // condition may still refer to the joined table.
    const auto pair = fixed({"b = 1", "a = 2"}, {"JOIN p"});
    const auto negated = sql(add(std::make_unique<LogicalNot>(pair)));
    EXPECT_EQ(negated.conditions, std::vector<std::string>{"NOT ((a = 2) AND (b = 1))"});
    EXPECT_EQ(joinTexts(negated), std::vector<std::string>{"JOIN p"});

    // A single text gets one pair of parentheses and no AND. With no text there is nothing to
    // negate, so the node refuses rather than produce an incomplete NOT.
    EXPECT_EQ(sql(add(std::make_unique<LogicalNot>(fixed({"a = 2"})))).conditions,
              std::vector<std::string>{"NOT (a = 2)"});
    EXPECT_THROW(sql(add(std::make_unique<LogicalNot>(fixed({})))), UnsupportedRuleSyntax);
}

TEST_F(LogicalSql, AChildsRefusalRefusesTheWhole) {
    // The stub has a usable text, "x", so the exception can come only from its refuse flag.
    const auto refusing = add(std::make_unique<FixedSqlCondition>(
        std::vector<std::string>{"x"}, std::vector<std::string>{}, true));
    const auto andNode =
        add(std::make_unique<LogicalAnd>(std::vector<std::uint32_t>{fixed({"a"}), refusing}));
    // The refusal must pass through AND, and through a NOT around it, unchanged. Dropping the
    // refused child instead would give SQL that selects other rows than the rule does.
    EXPECT_THROW(sql(andNode), UnsupportedRuleSyntax);
    EXPECT_THROW(sql(add(std::make_unique<LogicalNot>(andNode))), UnsupportedRuleSyntax);
}

}  // namespace
}  // namespace rules
