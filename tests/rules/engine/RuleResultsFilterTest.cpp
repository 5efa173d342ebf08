#include "rules/engine/RuleResultsFilter.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"

namespace {

// The classes whose events are results of a rule.
const std::set<std::string>& ruleResultClassNames() {
    static const std::set<std::string> names = {"RuleActivatedAlarmEvent",
                                                "ScriptExecutedEvent",
                                                "HideCommandLineEvent",
                                                "DropEvent",
                                                "StoreEvent",
                                                "RuleHitCount",
                                                "BlockProcessExecutableEvent",
                                                "BlockModuleEvent",
                                                "IsolationByRuleEvent",
                                                "MarkAsCompromisedEvent",
                                                "MarkAsResolvedEvent",
                                                "KillProcessEvent",
                                                "ShutdownEvent",
                                                "LogOutEvent",
                                                "RebootEvent",
                                                "SubmitToSandvexEvent",
                                                "ReportIncidentEvent",
                                                "RuleMarkedSuspiciousModuleEvent",
                                                "BlockProcessSuspiciousModulesEvent",
                                                "DiagnosticEvent",
                                                "RuleMatchedSequenceStepEvent",
                                                "RuleMatchedThresholdHitEvent",
                                                "RiskScoreIncreasedEvent"};
    return names;
}

template <class Class>
void setSampleRuleId(Class& event, std::int32_t ruleId) {
    if constexpr (std::is_same_v<Class, RuleHitCount>) {
        event.key.ruleId = ruleId;
    } else if constexpr (requires { event.ruleId; }) {
        event.ruleId = ruleId;
    }
}

TEST(RuleEngineResultsFilter, DecidesOnRuleResultsOnly) {
    RuleEngineResultsFilter acceptAll(0, {});
    RuleEngineResultsFilter rejectAll(1, {});
    RuleEngineResultsFilter rejectSeven(0, {7});
    const auto process = event_samples::makeProcessRecord();
    int results = 0;
#define NORVS_EVENT_CLASS(Class)                                                      \
    {                                                                                 \
        auto event = event_samples::makeSample<Class>(process, event_samples::kTime); \
        const bool isResult = ruleResultClassNames().contains(#Class);                \
        results += isResult ? 1 : 0;                                                  \
        EXPECT_TRUE(event->accept(acceptAll)) << #Class;                              \
        EXPECT_EQ(event->accept(rejectAll), !isResult) << #Class;                     \
        setSampleRuleId(*event, 7);                                                   \
        EXPECT_EQ(event->accept(rejectSeven), !isResult) << #Class;                   \
        setSampleRuleId(*event, 8);                                                   \
        EXPECT_TRUE(event->accept(rejectSeven)) << #Class;                            \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
    EXPECT_EQ(results, 23);
}

}  // namespace
