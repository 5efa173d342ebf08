/*
 * Builds the filter from two predicates: the first rejects null rules before reading their
 * definition, and the second accepts every exclusion without looking at it.
 */
#include "rules/engine/ExtendedIncidentRulesFilter.h"

#include "rules/engine/Rule.h"

namespace hvr {

rules::RulesFilter getExtendedIncidentRulesFilter() {
    return rules::RulesFilter{[](const std::shared_ptr<rules::Rule>& rule) {
                                  return rule &&
                                         isExtendedIncidentRule(rule->extendedIncidentDefinition());
                              },
                              [](const std::shared_ptr<rules::Rule>&) { return true; }};
}

}  // namespace hvr
