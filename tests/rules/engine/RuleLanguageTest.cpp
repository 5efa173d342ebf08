/*
 * Pins the fixed vocabulary of the rule language: the lookups that turn names of elements,
 * actions, malicious targets, severities and condition operators into bits, numbers or table
 * entries, and the action groups built from those bits. The tests call free functions with literal
 * input and share no state, so their order does not matter. Several expectations spell a bit
 * position as a number, so a renumbered enumerator fails here even when its name still makes the
 * round trip.
 */
#include "rules/engine/RuleLanguage.h"

#include <gtest/gtest.h>

#include "rules/engine/RuleMetadata.h"

namespace {

using namespace rules;

// Elements fill the bits from 0 to kRuleElementCount - 1 without gaps. For i = 3 the bit is 8, and
// its name has to lead back to 8 and its index to 3.
TEST(RuleVocabulary, ElementNamesRoundTripThroughTheirBits) {
    for (int i = 0; i < kRuleElementCount; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const std::string_view name = elementName(bit);
        ASSERT_FALSE(name.empty()) << i;
        EXPECT_EQ(static_cast<std::uint64_t>(elementFromName(name)), bit) << name;
        EXPECT_EQ(elementIndex(bit), i);
    }
    // Misses come back as an empty name or index -1, so a caller must test the index before using
    // it as a subscript.
    EXPECT_EQ(elementName(ERuleElement::unknown), "");
    EXPECT_EQ(elementIndex(0), -1);
    // The lowest set bit names a combination.
    EXPECT_EQ(elementName(static_cast<std::uint64_t>(ERuleElement::guid) |
                          static_cast<std::uint64_t>(ERuleElement::rule)),
              "rule");
}

TEST(RuleVocabulary, ElementNamesIgnoreAsciiCaseOnly) {
    EXPECT_EQ(elementFromName("Description"), ERuleElement::description);
    EXPECT_EQ(elementFromName("MITREATTACKID"), ERuleElement::mitreattackid);
    // Bit 34 lies beyond 32 bits, so element masks need a 64-bit type; shifting a plain int 1 this
    // far would be undefined.
    EXPECT_EQ(static_cast<std::uint64_t>(elementFromName("RULE-REF")), std::uint64_t{1} << 34);
    EXPECT_EQ(static_cast<std::uint64_t>(elementFromName("rules")), std::uint64_t{1} << 35);
    // The tag is spelled like a C++ keyword, which is why the enumerator has another name.
    EXPECT_EQ(elementFromName("operator"), ERuleElement::logicalOperator);
    EXPECT_EQ(static_cast<std::uint64_t>(ERuleElement::maliciousTarget), std::uint64_t{1} << 25);
}

TEST(RuleVocabulary, AttributeNamesByIndex) {
    const char* expected[] = {"operator", "type",     "component", "property", "condition",
                              "value",    "distance", "unique",    "name",     "process"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(attributeName(i), expected[i]);
    }
    // One past the last name and a negative index both yield empty text instead of an out-of-range
    // read.
    EXPECT_EQ(attributeName(10), "");
    EXPECT_EQ(attributeName(-1), "");
}

TEST(RuleVocabulary, ActionNames) {
    // Blanks around an action name and its case are ignored, but a blank inside it makes the name
    // unknown. Unknown and empty names both give 0, the mask without any action.
    EXPECT_EQ(actionFromName(L"  killprocess\t"), action::KillProcess);
    EXPECT_EQ(action::KillProcess, 1u << 10);
    EXPECT_EQ(actionFromName(L"Kill Process"), 0u);
    EXPECT_EQ(actionFromName(L""), 0u);
    // 0x1400 has bits 10 and 12 set, and the lower one, KillProcess, supplies the name.
    EXPECT_EQ(actionName(0x1400), L"KillProcess");
    EXPECT_EQ(actionName(0), L"");
    EXPECT_EQ(actionNameUtf8(1u << 29), "KillParentProcessDueToHighRiskScore");
    EXPECT_EQ(action::ReportIncident, 1u << 18);
    EXPECT_EQ(action::IncreaseParentRiskScore, 1u << 27);
    // A gap in the numbering would fail here: a bit without a name gives empty text, which reads
    // back as 0.
    for (int i = 0; i < kRuleActionCount; ++i) {
        EXPECT_EQ(actionFromName(actionName(1u << i)), 1u << i);
    }
    EXPECT_EQ(actionName(1u << 30), L"");
}

// The fixed groups, spelled as their members.
TEST(RuleVocabulary, ActionGroupsHoldTheirMembers) {
    using namespace rules::action;
    // Compared for equality, so adding an action to a group or dropping one fails until this list
    // is changed too.
    EXPECT_EQ(kExpirableActions,
              BlockProcessExecutable | CleanAndBlockProcessExecutable |
                  BlockParentProcessExecutable | CleanAndBlockParentProcessExecutable |
                  IsolateFromNetwork | KillProcess | KillParentProcess | Shutdown | Reboot |
                  SubmitToSandvex | SubmitParentToSandvex | LogOutUser | BlockModule |
                  CleanAndBlockModule | BlockProcessSuspiciousModules |
                  CleanAndBlockProcessSuspiciousModules | SubmitModuleToSandvex);
    // The expirable actions without the three Submit ones.
    EXPECT_EQ(kUserSelectableActions,
              BlockProcessExecutable | CleanAndBlockProcessExecutable |
                  BlockParentProcessExecutable | CleanAndBlockParentProcessExecutable |
                  IsolateFromNetwork | KillProcess | KillParentProcess | Shutdown | Reboot |
                  LogOutUser | BlockModule | CleanAndBlockModule | BlockProcessSuspiciousModules |
                  CleanAndBlockProcessSuspiciousModules);
    EXPECT_EQ(kRiskScoreKillActions,
              KillProcessDueToHighRiskScore | KillParentProcessDueToHighRiskScore);
    EXPECT_EQ(kEventMarkingActions, MarkAsScript | HideCommandLine | DropEvent);
    EXPECT_EQ(kSilentRuleActions, TriggerDetection | StoreEvent);

    EXPECT_TRUE(isExpirableAction(KillProcess));
    EXPECT_FALSE(isExpirableAction(TriggerDetection | MarkAsCompromised));
    EXPECT_TRUE(hasRiskScoreKill(KillParentProcessDueToHighRiskScore));
    // With false, neither a risk score kill nor an incident report makes the mask effective; with
    // true the same mask is.
    EXPECT_FALSE(hasEffectiveActions(KillProcessDueToHighRiskScore | ReportIncident, false));
    EXPECT_TRUE(hasEffectiveActions(KillProcessDueToHighRiskScore | ReportIncident, true));
    EXPECT_TRUE(hasEffectiveActions(TriggerDetection, false));
    // TriggerDetection beside ReportIncident does not stop a mask from being incident-only.
    EXPECT_TRUE(reportsIncidentOnly(ReportIncident | TriggerDetection, false));
    EXPECT_FALSE(reportsIncidentOnly(ReportIncident, true));
    EXPECT_TRUE(marksEvent(DropEvent));
    EXPECT_FALSE(marksEvent(StoreEvent));
}

TEST(RuleVocabulary, MaliciousTargetsAndSeverities) {
    EXPECT_EQ(maliciousTargetFromName(L" Parent "), kMaliciousTargetParent);
    EXPECT_EQ(maliciousTargetFromName(L"NONE"), kMaliciousTargetNone);
    // An unknown target is kept apart from none, which is a valid choice.
    EXPECT_EQ(maliciousTargetFromName(L"child"), kMaliciousTargetInvalid);
    EXPECT_EQ(maliciousTargetName(kMaliciousTargetInvalid), L"");
    EXPECT_EQ(maliciousTargetName(kMaliciousTargetModule), L"module");
    EXPECT_EQ(severityScoreFromName(L"information"), 20);
    EXPECT_EQ(severityScoreFromName(L"WARNING"), 55);
    EXPECT_EQ(severityScoreFromName(L"Threat"), 85);
    // Target names are trimmed by their lookup, severity names are not, so the caller has to trim
    // them first.
    EXPECT_EQ(severityScoreFromName(L"Threat "), std::nullopt);
}

TEST(RuleVocabulary, ConditionOperatorsPairWithTheirNegations) {
    // Starts as true, so the first lookup passes only if it really writes false.
    bool negated = true;
    const ConditionOperator* op = findConditionOperator("is", &negated);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(negated);
    op = findConditionOperator("greaterorequal", &negated);
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(negated);
    // An operator and its negation share one entry: a >= b is the negation of a < b, so the entry
    // found is "less" with the flag set.
    EXPECT_EQ(op->name, "less");
    op = findConditionOperator("isnotset", &negated);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(op->needsValue);
    // Unlike element names, operator names are matched with their case.
    EXPECT_EQ(findConditionOperator("IS", &negated), nullptr);
}

TEST(RuleMetadata, DefaultRecord) {
    const RuleMetadata metadata;
    // The default severity equals the score of Warning, and the default target OS, 3, combines the
    // loader's values for osx (1) and linux (2).
    EXPECT_EQ(metadata.severity, 55);
    EXPECT_EQ(metadata.targetOs, 3);
    EXPECT_EQ(metadata.actions, 0u);
    EXPECT_EQ(metadata.maliciousTarget, 0);
    EXPECT_TRUE(metadata.guid.is_nil());
    EXPECT_EQ(metadata.extendedIncidentDefinition.which(), 0);
}

}  // namespace
