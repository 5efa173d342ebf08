#pragma once
// One rule, with its exclusions, converted into the query parts that select its candidate
// events or processes (RuleSqlConversion), and the restrictions that narrow a conversion to
// part of the server database before its statements are built (buildRuleSqlStatements in
// RuleSqlPlan.h).
//
// A rule has four kinds of condition: the process condition, parent-process conditions
// (references of depth 1), ancestor conditions (other depths; they become calls of functions
// created for the rule) and operation conditions (the `<operations>` entries). The SQL of each
// condition comes from the condition nodes; every group announces its target to the
// translation context first, since the providers' translators read it.
//
// Aliases fixed here: "events" (read under its own name), event_processes (the process of the
// event) and parent_event_processes (its parent).
//
// Refusals are UnsupportedRuleSyntax; a refused conversion is partly filled and must not be
// used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/conditions/ICondition.h"
#include "rules/engine/OperationType.h"
#include "rules/engine/RuleSqlSource.h"
#include "rules/sql/RuleSqlQuery.h"

class IReporting;

namespace rules {

enum class RuleSqlMode : std::int32_t {
    // The statements select events.
    Events = 0,
    // The statements select processes first, then their events.
    Processes = 1,
};

struct AncestorCheckFunction {
    std::string name;
    // The ancestor condition's JOINs and conditions over the row event_processes.
    SqlQueryParts parts;
    std::int32_t depth = 0;
    std::uint8_t flag = 0;
};

struct AncestorChecks {
    // Conditions that call the check functions.
    SqlQueryParts parts;
    std::vector<AncestorCheckFunction> functions;
};

struct ExclusionSqlParts {
    SqlQueryParts parts;
    std::optional<AncestorChecks> ancestorChecks;
};

struct RuleSqlConversion {
    IReporting* reporting = nullptr;
    RuleSqlMode mode = RuleSqlMode::Events;
    SqlQueryParts eventParts;
    std::optional<AncestorChecks> ancestorChecks;
    SqlQueryParts processParts;
    std::vector<ExclusionSqlParts> exclusions;
    // Ancestor-check functions made so far, for the rule and its exclusions together.
    std::uint32_t functionCounter = 0;

    // Restrictions of the main chain (processParts in Processes mode, eventParts in Events
    // mode; nothing for another mode value) or of eventParts in every mode. Each adds one
    // condition, and at most one JOIN; exclusions are left alone. They return the conversion.

    // Processes: the process ids; Events: the event ids.
    RuleSqlConversion& restrictToIdRange(std::int64_t from, std::int64_t to);
    RuleSqlConversion& restrictToEventIdRange(std::int64_t from, std::int64_t to);
    // Written as UTC "YYYY-MM-DD HH:MM:SS", the fraction of a second dropped.
    RuleSqlConversion& restrictToTimeRange(utils::TimePoint from, utils::TimePoint to);
    // One event per process, the one with the smallest id.
    RuleSqlConversion& groupByProcess();
    RuleSqlConversion& excludeOpcodes();
    RuleSqlConversion& restrictToSearchAccess(std::int32_t taskId);
    RuleSqlConversion& restrictToClient(std::int32_t clientId);
    // `table` is a name the server chose, never outside input: it goes into the SQL as it is.
    RuleSqlConversion& restrictToGroupTable(std::string_view table);
    RuleSqlConversion& excludeRemovedClients();

private:
    SqlQueryParts* mainParts();
    // The client column of the main parts followed by `test`.
    RuleSqlConversion& addClientCondition(std::string_view test);
};

// True when the source has no operation entries.
bool hasNoOperations(const RuleSqlSource& source);
// True when the rule and every exclusion have no operation entries.
bool isProcessOnly(const RuleSqlSource& rule, const std::vector<RuleSqlSource>& exclusions);

// Fills `result` from the rule and its exclusions. `forceEvents` keeps a process-only rule in
// Events mode (the engine converts a batch of rules in one mode).
void convertRuleToSql(RuleSqlConversion& result, const RuleSqlSource& rule,
                      const std::vector<RuleSqlSource>& exclusions, ISqlTranslationContext& context,
                      IReporting* reporting, bool forceEvents);

// The parts of the process, parent and operation conditions of one source.
SqlQueryParts buildConditionParts(const RuleSqlSource& source, ISqlTranslationContext& context,
                                  RuleSqlMode mode);
void addProcessCondition(const RuleSqlSource& source, ISqlTranslationContext& context,
                         SqlQueryParts& parts, RuleSqlMode mode);
void addParentConditions(const RuleSqlSource& source, ISqlTranslationContext& context,
                         SqlQueryParts& parts, RuleSqlMode mode);
void addOperationConditions(const RuleSqlSource& source, ISqlTranslationContext& context,
                            SqlQueryParts& parts);
void addAncestorChecks(RuleSqlConversion& result, const RuleSqlSource& source,
                       ISqlTranslationContext& context, std::optional<AncestorChecks>& checks);

}  // namespace rules
