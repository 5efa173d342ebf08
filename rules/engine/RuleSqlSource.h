#pragma once
// What the rule-to-SQL translation reads of an engine's rules: per rule and per enabled
// exclusion the pool indices of its conditions, regrouped the way the translation walks them,
// and per rule the texts a server lists with its results.
//
// The engine fills these records (IEngine::withSqlSources); the translation that turns them
// into statements lives above the engine (rules/sql). Every condition pointer and the
// condition list point into the engine's pool, so a record is valid only while the engine
// that made it is held, which is why the engine lends them to a function instead of
// returning them.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/conditions/ICondition.h"
#include "rules/engine/OperationType.h"

class IReporting;

namespace rules {

struct ConditionRef {
    std::uint32_t conditionIndex = 0;
    // 1: a parent-process condition; -1: an ancestor at any depth up to the context's maximum;
    // otherwise an ancestor up to that depth.
    std::int32_t depth = 0;
    // Carried unchanged into the ancestor check.
    std::uint8_t flag = 0;
};

using OperationConditions = std::unordered_multimap<EOperationType, const ICondition*>;

// What the translation reads of one rule or one exclusion.
struct RuleSqlSource {
    RuleSqlSource(std::uint32_t id, const ConditionList* conditions)
        : id(id), conditions(conditions) {
        operations.max_load_factor(1.0F);
    }

    std::uint32_t id;
    std::vector<ConditionRef> conditionRefs;
    OperationConditions operations;
    const ICondition* processCondition = nullptr;
    const ConditionList* conditions;
    // The operation entries are joined with AND.
    bool operationsConjunctive = false;
};

// One rule of an engine with its enabled exclusions, in attach order.
struct RuleSqlEntry {
    RuleSqlSource rule;
    std::vector<RuleSqlSource> exclusions;
    std::int32_t id = 0;
    std::wstring name;
    std::int32_t severity = 0;
    // One of the rule's operation types is applied again to later events of a process.
    bool repeatable = false;
};

struct RuleSqlSources {
    // The engine's reporting sink, for the statements built from these records.
    IReporting* reporting = nullptr;
    std::vector<RuleSqlEntry> rules;
};

}  // namespace rules
