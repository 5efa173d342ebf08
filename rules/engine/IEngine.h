#pragma once
// The rules engine as its users see it, and the evaluators it hands out.
//
// An engine holds one loaded rule set: the property providers, the pool of compiled
// conditions, the compiled rules in load order and the exclusions attached to them. It is
// filled once (rules, then exclusions, then their attachment) and afterwards only read:
// evaluators are created from it, each with its own copies of the providers and conditions
// and shared references to the rules, so evaluators run without any engine lock. A changed
// rule set is loaded into a new engine. Users share an engine through
// RuleEngineSyncWrapper, which serialises every call.
//
// Rule-language errors are never thrown: they come back as a false result with the message
// and its position in the caller's utils::ErrorInfo.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleMetadata.h"
#include "rules/engine/RuleSqlSource.h"

namespace pugi {
class xml_node;
}
class ConfigurationManager;
class INode;
class IReporting;
class ITargetsForRulesAndExclusionsHandler;

namespace rules {

class IPropertiesProvider;
class Rule;

// Chooses which of an engine's rules an evaluator applies, and which of their exclusions.
struct RulesFilter {
    std::function<bool(const std::shared_ptr<Rule>&)> ruleFilter;
    std::function<bool(const std::shared_ptr<Rule>&)> exclusionFilter;
};

// GUIDs of the rules whose evaluation is explained.
using RuleGuidSet = std::unordered_set<boost::uuids::uuid, boost::hash<boost::uuids::uuid>>;

// Evaluates every event it consumes against the rules it was created with and passes its
// findings downstream. One thread at a time.
class IRuleEvaluator : public IEventsConsumer {
public:
    virtual void resetCache() {}
    virtual void init(IReporting*, ConfigurationManager*, const std::shared_ptr<INode>&,
                      machine_data::OsFamily, IEventsConsumer*) {}
    virtual void releaseCache() {}
    // Applies the rules (and exclusions) that every filter accepts, out of all the engine
    // had when the evaluator was created; no filter restores them all.
    virtual void updateRuleSet(const std::vector<RulesFilter>&) {}
    virtual void reportMemoryUsage(IReporting*) {}
};

// Evaluates no rule.
class DummyIRuleEvaluator : public IRuleEvaluator {
public:
    bool consume(BaseEvent*) override { return true; }
};

class IEngine {
public:
    virtual ~IEngine() = default;

    // Compiles a `definition` element and throws the result away; its conditions stay in
    // the pool.
    virtual bool parseFilter(RuleMetadata& metadata, const pugi::xml_node& definition,
                             utils::ErrorInfo& error) = 0;
    // Compiles a rule whose metadata the caller has already read, keeping nothing but pool
    // conditions.
    virtual bool checkRule(RuleMetadata& metadata, const pugi::xml_node& rule,
                           utils::ErrorInfo& error, bool enabled,
                           const std::optional<RuleActionTypes>& userActions,
                           const std::optional<DiagnosticTask>& diagnostic) = 0;
    // Reads the rule's header into `metadata`, compiles it (one rule per detection of a
    // sequence or threshold) and appends it to the rule list; nothing is appended when any
    // part fails.
    virtual bool addRuleFromXml(RuleMetadata& metadata, const pugi::xml_node& rule, std::int32_t id,
                                std::int32_t familyId, const RuleGuidSet& explainSet,
                                utils::ErrorInfo& error, bool enabled,
                                const std::optional<RuleActionTypes>& userActions,
                                const std::optional<DiagnosticTask>& diagnostic) = 0;
    // The first exclusion with an id stays; a later one with the same id is dropped.
    virtual bool addExclusionFromXml(RuleMetadata& metadata, const pugi::xml_node& rule,
                                     std::int32_t id, utils::ErrorInfo& error, bool enabled) = 0;
    // Attaches to the first rule with `ruleId` every listed exclusion that exists; false when
    // the rule or any exclusion is missing.
    virtual bool attachExclusions(std::int32_t ruleId,
                                  const std::vector<std::int32_t>& exclusionIds) = 0;
    // Rules added afterwards are not seen by the evaluator.
    virtual std::unique_ptr<IRuleEvaluator> createEvaluator(std::shared_ptr<INode>&& computerNode,
                                                            machine_data::OsFamily os,
                                                            IEventsConsumer* downstream) = 0;
    // An evaluator that applies only the rules, and of their exclusions only those, aimed at
    // a group of the computer's node chain (none without a node: then all of them). The
    // target lists are read again at each updateRuleSet, init and releaseCache, so changed
    // targets apply from the next of these. `targets` is borrowed and must outlive the
    // evaluator; null throws std::invalid_argument.
    virtual std::unique_ptr<IRuleEvaluator> createEvaluatorWithTargets(
        ITargetsForRulesAndExclusionsHandler* targets, std::shared_ptr<INode>&& computerNode,
        machine_data::OsFamily os, IEventsConsumer* downstream) = 0;
    // In the order of the providers' names, ASCII letters folded.
    virtual void forEachProvider(const std::function<void(IPropertiesProvider*)>& function) = 0;
    // (pool conditions, of them property comparisons)
    virtual std::pair<std::uint64_t, std::uint64_t> conditionsCount() = 0;
    // Lends `function` the rules as the SQL translation reads them (rules::convertToSql in
    // rules/sql); the records point into the engine and are valid only during the call.
    // Whatever `function` throws reaches the caller.
    virtual void withSqlSources(const std::function<void(const RuleSqlSources&)>& function) = 0;
};

}  // namespace rules
