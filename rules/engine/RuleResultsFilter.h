#pragma once
// Small pieces the rules engine shares with its neighbours:
// - RuleEngineResultsFilter, a visitor that tells the results of rules (alarms, rule
//   actions, hit counts, sequence steps and threshold hits) from every other event and
//   decides on them, optionally per rule id; every other event is accepted;
// - the readers of a ReportIncident action's grouping attributes;
// - a one-part localized message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/events/Visitor.h"
#include "localisation/LocalizedString.h"
#include "rules/engine/RuleParameters.h"

namespace pugi {
class xml_node;
}

// Stateless after construction; one instance may visit from several threads at once.
class RuleEngineResultsFilter : public ConstVisitor {
public:
    // `rejectAll` not 0 rejects every rule result; otherwise the results of `ruleIds` are
    // rejected (none when the set is empty).
    RuleEngineResultsFilter(int rejectAll, const std::unordered_set<int>& ruleIds);

    // Every event that is no rule result.
    bool visitEvent(const BaseEvent* event) override;

#define NORVS_RULE_RESULT_CLASS(Class) bool visit##Class(const Class* event) override;
#include "rules/engine/RuleResultClasses.def"

protected:
    // The decision on a result of rule `ruleId`.
    bool acceptsRuleResult(std::int32_t ruleId) const;

    int rejectAll;
    std::unordered_set<int> rejectedRuleIds;
};

namespace rules {

// The default time window of a grouping by time.
inline constexpr std::chrono::microseconds kDefaultAggregationWindow{300'000'000};

// The grouping of the `aggregateOn` attribute of a ReportIncident action: nothing when the
// attribute is missing or empty. Throws utils::xml::ParsingError (229 for an unknown
// grouping, or that of parseAggregationParameter) at the element's position.
boost::optional<RuleParameters> parseAggregateOn(const pugi::xml_node& action);

// The time window of the `aggregationParameter` attribute: nothing when missing or empty.
// Throws utils::xml::ParsingError 230 for a text that is no duration and 236 for one below
// a second, at the element's position.
std::optional<std::chrono::microseconds> parseAggregationParameter(const pugi::xml_node& action);

// Message `messageId` with `text` as its only value.
LocalizedString makeLocalizedMessage(std::int32_t messageId, std::string text);

}  // namespace rules
