#pragma once
// All rules of an engine converted for the server database in one batch: per rule its
// conversion (restrict it, then buildRuleSqlStatements) with the texts the server lists with
// its results.
//
// A batch is in one mode: when any rule or enabled exclusion of the engine has operations,
// every rule selects events; otherwise every rule selects processes first. A rule the
// translation refuses (UnsupportedRuleSyntax, also for a condition without an SQL form) ends
// the whole batch with that exception.

#include <cstdint>
#include <string>
#include <vector>

#include "rules/sql/RuleSqlConversion.h"

namespace rules {

class IEngine;

struct RuleSqlRecord {
    std::int32_t id = 0;
    RuleSqlConversion conversion;
    std::wstring name;
    std::int32_t severity = 0;
    // One of the rule's operation types is applied again to later events of a process.
    bool repeatable = false;
};

struct RuleSqlConversions {
    std::vector<RuleSqlRecord> rules;
    // No rule and no exclusion has operations; false for an empty batch.
    bool processOnly = false;
};

RuleSqlConversions convertToSql(IEngine& engine, ISqlTranslationContext& context);

}  // namespace rules
