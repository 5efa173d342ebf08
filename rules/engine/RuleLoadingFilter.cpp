/*
 * Weighs a rule's action mask, its enabled state and the event families kept out of storage to
 * decide whether the rule is loaded; the factory reads both settings once.
 */
#include "rules/engine/RuleLoadingFilter.h"

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

namespace rules {

bool RuleLoadingFilter::shouldLoadRule(RuleActionTypes actions, bool enabled) const {
    if (eventFilter.filtersOut(EventFilterFlags::kAllFamilies)) {
        // This is equality and not a bit test, so a rule that has another action besides dropping
        // goes on to the checks below.
        if (actions == action::DropEvent) {
            return false;
        }
        if (enabled) {
            return true;
        }
        return (actions & action::StoreEvent) != 0 && storeEventsForDisabledRules;
    }
    return (enabled && actions != action::StoreEvent) || eventFilter.value() != 0;
}

std::unique_ptr<IRuleLoadingFilter> createRuleLoadingFilter(
    const ConfigurationManager& configuration) {
    const EventFilterFlags eventFilter(
        configuration.getUnsigned(L"Server.filterOutDatabaseEvents", 0));
    const bool storeForDisabled =
        configuration.getBool(L"Server.StoreEventsForDisabledRules", true);
    return std::make_unique<RuleLoadingFilter>(eventFilter, storeForDisabled);
}

}  // namespace rules
