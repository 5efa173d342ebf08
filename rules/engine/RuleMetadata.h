#pragma once
// The descriptive part of one rule as the loader reads it from the rule's document: texts,
// severity, GUID, actions with their parameters, malicious target, rule references and the
// extended incident definition. The engine builds its compiled rule from it. A plain value.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "rules/engine/ExtendedIncidentRules.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleParameters.h"

namespace rules {

struct RuleMetadata {
    std::wstring name;  // at most 256 characters
    std::wstring message;
    std::int32_t severity = kDefaultSeverity;  // 1 to 100
    std::wstring category;
    std::wstring explanation;
    boost::uuids::uuid guid{};          // nil when absent or invalid
    std::vector<std::string> mitreIds;  // UTF-8, sorted
    std::int32_t targetOs = kTargetOsAny;
    RuleActionTypes actions = 0;
    // Keyed by the action's bit; actions without parameters have no entry.
    std::unordered_map<RuleActionTypes, RuleParameters> actionParameters;
    std::int32_t maliciousTarget = kMaliciousTargetCurrent;
    // A computer's UUID that the server data layer resolves when it stores a rule; the
    // loader never writes it.
    boost::uuids::uuid machineUuid{};
    // Marks a rule that came from outside the server; nil for the server's own rules. The
    // loader never writes it.
    boost::uuids::uuid markerUuid{};
    bool isSilent = false;
    std::vector<boost::uuids::uuid> ruleRefs;
    hvr::ExtendedIncidentDefinition extendedIncidentDefinition;
};

}  // namespace rules
