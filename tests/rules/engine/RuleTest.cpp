#include "rules/engine/Rule.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace rules {
namespace {

struct RuleFields {
    std::wstring name = L"Sample";
    RuleActionTypes actions = action::TriggerDetection;
    bool explain = false;
    bool enabled = true;
    bool silent = false;
    machine_data::OsFamily os = 3;
    CompiledDefinition definition;
    hvr::ExtendedIncidentDefinition extended;
};

std::unique_ptr<Rule> makeCompiledRule(RuleFields fields) {
    ActionParameters parameters;
    return std::make_unique<Rule>(7, 8, boost::uuids::uuid{}, 55, std::move(fields.definition),
                                  fields.name, fields.actions, std::move(parameters), fields.os,
                                  fields.explain, fields.enabled, fields.silent, L"Cat", L"Why",
                                  std::move(fields.extended));
}

TEST(CompiledRule, ExplainLevels) {
    struct ExplainCase {
        std::wstring name;
        bool inExplainSet;
        std::uint32_t level;
        bool explainedWhenMatched;
        bool explainedOtherwise;
    };
    const std::vector<ExplainCase> cases = {
        {L"Plain", false, 0, false, false},
        {L"Rule (explain)", false, 1, true, false},
        {L"(explain) twice (explain)", false, 2, true, true},
        {L"(explain)(explain)(explain)", false, 3, true, true},
        {L"(explain) twice (explain)", true, 1, true, false},
        {L"(EXPLAIN)", false, 0, false, false},
    };
    for (const ExplainCase& c : cases) {
        RuleFields fields;
        fields.name = c.name;
        fields.explain = c.inExplainSet;
        const auto rule = makeCompiledRule(std::move(fields));
        EXPECT_EQ(rule->explainLevel(), c.level);
        EXPECT_EQ(rule->isExplained(), c.level != 0);
        EXPECT_EQ(rule->shouldExplain(true), c.explainedWhenMatched);
        EXPECT_EQ(rule->shouldExplain(false), c.explainedOtherwise);
    }
}

TEST(CompiledRule, SilentRulesOnlyDetectAndStore) {
    RuleFields fields;
    fields.actions = action::KillProcess | action::ReportIncident;
    fields.silent = true;
    fields.enabled = false;
    const auto rule = makeCompiledRule(std::move(fields));
    EXPECT_EQ(rule->actions(), 4097U);
    EXPECT_TRUE(rule->enabled());
    EXPECT_TRUE(rule->description()->isSilent);
    EXPECT_EQ(rule->name(), L"Sample");
    EXPECT_EQ(rule->category(), L"Cat");
    EXPECT_EQ(rule->description()->explanation, L"Why");

    RuleFields loud;
    loud.enabled = false;
    EXPECT_FALSE(makeCompiledRule(std::move(loud))->enabled());
}

TEST(CompiledRule, StageMask) {
    RuleFields operationsOnly;
    operationsOnly.definition.operationStages = 6;
    EXPECT_EQ(makeCompiledRule(std::move(operationsOnly))->stageMask(), 6U);

    RuleFields processOnly;
    processOnly.definition.processCondition = 4;
    const auto rule = makeCompiledRule(std::move(processOnly));
    EXPECT_EQ(rule->stageMask(), 1U);
    EXPECT_TRUE(rule->hasProcessCondition());
    EXPECT_FALSE(rule->hasAncestorConditions());

    RuleFields emptyAncestor;
    emptyAncestor.definition.ancestorConditions = {{-1, false, 1}};
    emptyAncestor.definition.operationStages = 2;
    EXPECT_EQ(makeCompiledRule(std::move(emptyAncestor))->stageMask(), 2U);

    RuleFields both;
    both.definition.ancestorConditions = {{-1, false, 1}, {3, true, -1}};
    both.definition.operationStages = 8;
    EXPECT_EQ(makeCompiledRule(std::move(both))->stageMask(), 9U);
}

TEST(CompiledRule, RepeatableActionsAndOperatingSystems) {
    RuleFields fields;
    fields.actions = action::ReportIncident | action::MarkModuleSuspicious | action::MarkAsResolved |
                   action::KillProcess;
    fields.os = 0;
    const auto plain = makeCompiledRule(fields);
    EXPECT_EQ(plain->repeatableActions(Detection), action::MarkAsResolved);
    EXPECT_EQ(plain->repeatableActions(LoadDLL),
              action::MarkAsResolved | action::MarkModuleSuspicious);
    EXPECT_EQ(plain->actionsWithoutProcess(), action::ReportIncident | action::MarkAsResolved);
    EXPECT_FALSE(plain->isAggregated());
    EXPECT_TRUE(plain->appliesToOs(3));
    EXPECT_TRUE(plain->appliesToOs(0));
    EXPECT_FALSE(plain->appliesToOs(1));

    fields.extended = hvr::sequence::SequenceRuleDefinition();
    fields.os = 3;
    const auto aggregated = makeCompiledRule(fields);
    EXPECT_TRUE(aggregated->isAggregated());
    EXPECT_EQ(aggregated->repeatableActions(Detection),
              action::MarkAsResolved | action::ReportIncident);
    EXPECT_EQ(aggregated->repeatableActions(WriteFile), action::MarkAsResolved);
    EXPECT_TRUE(aggregated->appliesToOs(1));
    EXPECT_FALSE(aggregated->actionParameter(action::KillProcess).has_value());

    aggregated->setDiagnostic(DiagnosticTask{5, true});
    EXPECT_EQ(aggregated->diagnostic(), (DiagnosticTask{5, true}));
}

}  // namespace
}  // namespace rules
