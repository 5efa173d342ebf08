#pragma once
// One downloaded change of a rule or an exclusion of the rules-evaluation data. An item
// with a body is added or replaces the stored one; an item without a body removes it.
// Bodies are in the XOR-masked base64 text form the server sends, not plain XML.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/events/RuleActionEvents.h"

namespace da {

struct ChangedRule {
    std::int32_t id = 0;
    std::int32_t familyId = 0;
    std::optional<std::string> body;
    bool enabled = false;
    // The action bits the console's users chose (the rules engine's RuleActionTypes).
    std::optional<std::uint32_t> usersActions;
    std::optional<DiagnosticTask> diagnosticTask;
    // A further value of the server's rules query; neither JSON form carries it.
    std::int32_t auxValue = 0;

    friend bool operator==(const ChangedRule&, const ChangedRule&) = default;
};

struct ChangedExclusion {
    std::int32_t id = 0;
    std::optional<std::string> body;
    bool enabled = false;
    std::vector<int> ruleFamilyIds;

    friend bool operator==(const ChangedExclusion&, const ChangedExclusion&) = default;
};

}  // namespace da
