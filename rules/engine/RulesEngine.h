#pragma once
// Creating an engine, loading a filter-rules document into one, and what an engine hands a
// new evaluator.

#include <memory>
#include <vector>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "rules/engine/ConditionEvaluationCtx.h"
#include "rules/engine/ExpressionParserSiteHelper.h"
#include "rules/engine/IEngine.h"
#include "rules/engine/Rule.h"

class IModuleInfoCache;
namespace telemetry {
class ITelemetryClient;
}

namespace rules {

// Everything an evaluator is built from: its own providers and conditions (with the
// engine's pool indices), the engine's rules, and an evaluation context over the copies.
// The context points at `conditions`, which therefore lives on the heap.
struct EvaluatorSetup {
    IReporting* reporting = nullptr;
    telemetry::ITelemetryClient* telemetry = nullptr;
    IModuleInfoCache* moduleInfoCache = nullptr;
    std::vector<RuleEntry> rules;     // the rules the evaluator applies
    std::vector<RuleEntry> allRules;  // what a rule filter chooses from
    std::unique_ptr<ConditionList> conditions;
    ProvidersMap providers;
    IEventsConsumer* downstream = nullptr;
    std::unique_ptr<EvaluationCtx> context;
    machine_data::OsFamily os = 3;
    std::shared_ptr<INode> computer;
    ApplicationKind applicationKind = ApplicationKind::Agent;
};

// An evaluator's context over `conditions`, holding at most "Common.MaxProcessesInRuleEngineCache"
// processes (200 without a configuration).
std::unique_ptr<EvaluationCtx> makeEvaluationContext(IReporting* reporting,
                                                     ConfigurationManager* configuration,
                                                     ConditionList* conditions,
                                                     const std::shared_ptr<INode>& computer);

// Providers whose names compare equal with ASCII letters folded: the first stays. The
// vector is left empty. The pointers are borrowed and handed to every evaluator; a null
// configuration gives every setting its default.
std::unique_ptr<IEngine> createRulesEngine(
    IReporting* reporting, ConfigurationManager* configuration,
    telemetry::ITelemetryClient* telemetry, IModuleInfoCache* moduleInfoCache,
    std::vector<std::unique_ptr<IPropertiesProvider>>&& providers);

// Loads a filter-rules document: a `rule` root, or the `rule` children of the root, with
// ids -1, -2, ... in document order. Stops at the first rule that fails.
bool addRulesFromXml(IEngine& engine, const pugi::xml_node& root, utils::ErrorInfo& error);

}  // namespace rules
