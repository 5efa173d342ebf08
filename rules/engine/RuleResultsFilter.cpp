/*
 * Sorts rule results from other events by rule id, and reads the grouping attributes of an action
 * element. The visitor methods are stamped out from one class list and all end in
 * acceptsRuleResult, while visitEvent accepts what is no rule result. The attribute readers throw
 * with a message id and the element's offset, and treat an empty attribute as an absent one.
 */
#include "rules/engine/RuleResultsFilter.h"

#include <type_traits>
#include <utility>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/Events.h"

namespace {

template <class Class>
std::int32_t ruleIdOfResult(const Class* event) {
    // RuleHitCount holds its rule id inside its key; the other listed classes must have a ruleId
    // member of their own or this does not compile.
    if constexpr (std::is_same_v<Class, RuleHitCount>) {
        return event->key.ruleId;
    } else {
        return event->ruleId;
    }
}

}  // namespace

RuleEngineResultsFilter::RuleEngineResultsFilter(int rejectAll,
                                                 const std::unordered_set<int>& ruleIds)
    : rejectAll(rejectAll), rejectedRuleIds(ruleIds) {}

bool RuleEngineResultsFilter::visitEvent(const BaseEvent*) {
    return true;
}

bool RuleEngineResultsFilter::acceptsRuleResult(std::int32_t ruleId) const {
    if (rejectAll != 0) {
        return false;
    }
    return rejectedRuleIds.empty() || !rejectedRuleIds.contains(ruleId);
}

// The header declares the overrides from the same list, so a class added there gets both its
// declaration and this definition.
#define NORVS_RULE_RESULT_CLASS(Class)                               \
    bool RuleEngineResultsFilter::visit##Class(const Class* event) { \
        return acceptsRuleResult(ruleIdOfResult(event));             \
    }
#include "rules/engine/RuleResultClasses.def"

namespace rules {

namespace {

[[noreturn]] void throwAggregationError(std::int32_t messageId, const std::string& text,
                                        const pugi::xml_node& action) {
    throw utils::xml::ParsingError(makeLocalizedMessage(messageId, text),
                                   static_cast<std::uint64_t>(utils::xml::nodeOffset(action)));
}

}  // namespace

boost::optional<RuleParameters> parseAggregateOn(const pugi::xml_node& action) {
    const std::string grouping = action.attribute("aggregateOn").value();
    if (grouping.empty()) {
        return boost::none;
    }
    if (grouping == "Computers") {
        return RuleParameters(RuleParameters::GroupBy::Computers{});
    }
    if (grouping != "Time" && grouping != "TimeAndComputers") {
        throwAggregationError(229, grouping, action);
    }
    // Reached for the two time groupings alone: with "Computers" the parameter has not been looked
    // at, so a bad one raises no error there. Without a parameter the window is 300 seconds.
    const std::chrono::microseconds window =
        parseAggregationParameter(action).value_or(kDefaultAggregationWindow);
    if (grouping == "Time") {
        return RuleParameters(RuleParameters::GroupBy::Time{window});
    }
    return RuleParameters(RuleParameters::GroupBy::TimeAndComputers{window});
}

std::optional<std::chrono::microseconds> parseAggregationParameter(const pugi::xml_node& action) {
    const std::string text = action.attribute("aggregationParameter").value();
    if (text.empty()) {
        return std::nullopt;
    }
    utils::Duration window{};
    if (!utils::parseDuration(text, window)) {
        throwAggregationError(230, text, action);
    }
    // A window of exactly one second passes; 999,999 microseconds, zero or a negative value gives
    // 236.
    if (window < std::chrono::seconds(1)) {
        throwAggregationError(236, text, action);
    }
    return window;
}

LocalizedString makeLocalizedMessage(std::int32_t messageId, std::string text) {
    LocalizedString message;
    addLocalizedMessage(message, messageId, std::move(text));
    return message;
}

}  // namespace rules
