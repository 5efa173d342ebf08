#pragma once
// Whether the server's rule loader loads a rule at all, given which event families the
// server does not store. A filter keeps the settings it was built with; shouldLoadRule
// only reads them, so one filter may answer several threads at once.

#include <memory>

#include "rules/engine/RuleLanguage.h"
#include "server/eventwriter/EventFilterFlags.h"

class ConfigurationManager;

namespace rules {

class IRuleLoadingFilter {
public:
    virtual ~IRuleLoadingFilter() = default;
    virtual bool shouldLoadRule(RuleActionTypes actions, bool enabled) const = 0;
};

class RuleLoadingFilter : public IRuleLoadingFilter {
public:
    RuleLoadingFilter(EventFilterFlags eventFilter, bool storeEventsForDisabledRules)
        : eventFilter(eventFilter), storeEventsForDisabledRules(storeEventsForDisabledRules) {}

    bool shouldLoadRule(RuleActionTypes actions, bool enabled) const override;

private:
    EventFilterFlags eventFilter;
    bool storeEventsForDisabledRules;
};

// From "Server.filterOutDatabaseEvents" (default 0; an unsupported mask throws
// std::runtime_error) and "Server.StoreEventsForDisabledRules" (default true).
std::unique_ptr<IRuleLoadingFilter> createRuleLoadingFilter(
    const ConfigurationManager& configuration);

}  // namespace rules
