/*
 * Narrows a finished conversion by adding text to its query parts, before buildRuleSqlStatements
 * copies those parts into steps. The id and client restrictions pick their column by mode, since a
 * process row is read as event_processes and an event row as events. The time, opcode and grouping
 * restrictions write to eventParts in both modes, so in Processes mode they take effect only when
 * the events of the selected processes are read.
 */
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "rules/sql/RuleSqlConversion.h"

namespace rules {

namespace {
// The alias of the process row, as the conversion writes it.
const std::string& filterProcessAlias() {
    static const std::string alias = fmt::format("{}_processes", "event");
    return alias;
}
}  // namespace

SqlQueryParts* RuleSqlConversion::mainParts() {
    switch (mode) {
        case RuleSqlMode::Processes:
            return &processParts;
        case RuleSqlMode::Events:
            return &eventParts;
    }
    return nullptr;
}

RuleSqlConversion& RuleSqlConversion::restrictToIdRange(std::int64_t from, std::int64_t to) {
    if (mode == RuleSqlMode::Processes) {
        // BETWEEN includes both ends: ranges 1 to 100 and 100 to 200 would both select process
        // 100.
        processParts.conditions.add(
            fmt::format("{}.processId BETWEEN {} AND {}", filterProcessAlias(), from, to));
        return *this;
    }
    if (mode == RuleSqlMode::Events) {
        return restrictToEventIdRange(from, to);
    }
    return *this;
}

RuleSqlConversion& RuleSqlConversion::restrictToEventIdRange(std::int64_t from, std::int64_t to) {
    eventParts.conditions.add(fmt::format("events.eventId BETWEEN {} AND {}", from, to));
    return *this;
}

RuleSqlConversion& RuleSqlConversion::restrictToTimeRange(utils::TimePoint from,
                                                          utils::TimePoint to) {
    // The template is made once; the times are written in UTC (fmt's own time-point format
    // would write local time).
    static const std::string timeTemplate =
        fmt::format("events.timestamp BETWEEN {0} AND {0}", "'{:%Y-%m-%d %H:%M:%S}'");
    // The template holds the quoted time specification twice. Text inserted by fmt is not parsed
    // again, so the braces survived the first formatting and act here as two automatic
    // placeholders: the first takes `from`, the second `to`.
    eventParts.conditions.add(fmt::format(fmt::runtime(timeTemplate),
                                          utils::time::NoSubsecondPrecision{from},
                                          utils::time::NoSubsecondPrecision{to}));
    return *this;
}

RuleSqlConversion& RuleSqlConversion::groupByProcess() {
    // With grouping, eventId has to be an aggregate: SelectBuilder::addColumn recognises the alias
    // and writes "MIN(events.eventId) AS eventId", while events.process stays a plain column
    // because it is the grouping key. Each call appends another GROUP BY, so call this at most
    // once per conversion.
    eventParts.trailingClauses.emplace_back("GROUP BY events.process");
    eventParts.selectAlias = "eventId";
    eventParts.selectExpression = "MIN(events.eventId)";
    return *this;
}

RuleSqlConversion& RuleSqlConversion::excludeOpcodes() {
    eventParts.conditions.add(fmt::format("events.opcode NOT IN ({}, {}, {}, {})", 1, 2, 3, 4));
    return *this;
}

RuleSqlConversion& RuleSqlConversion::restrictToSearchAccess(std::int32_t taskId) {
    SqlQueryParts* parts = mainParts();
    if (parts == nullptr) {
        return *this;
    }
    const std::string clientColumn = mode == RuleSqlMode::Processes
                                         ? fmt::format("{}.clientId", filterProcessAlias())
                                         : std::string("events.client");
    // The left join keeps rows without an access entry, with NULL in bgts_taskId. The condition
    // below is not true for NULL, so those rows drop out and only clients listed for the task
    // remain.
    appendUniqueJoin(parts->joins, JoinStatementBuilder("background_task_search_access", LeftJoin)
                                       .on("bgts_groupId", clientColumn)
                                       .build());
    parts->conditions.add(fmt::format("background_task_search_access.bgts_taskId = {}", taskId));
    return *this;
}

RuleSqlConversion& RuleSqlConversion::restrictToClient(std::int32_t clientId) {
    return addClientCondition(fmt::format("= {}", clientId));
}

RuleSqlConversion& RuleSqlConversion::restrictToGroupTable(std::string_view table) {
    return addClientCondition(fmt::format("IN (SELECT groupId FROM {})", table));
}

RuleSqlConversion& RuleSqlConversion::excludeRemovedClients() {
    return addClientCondition("NOT IN (SELECT groupId FROM clients WHERE removed = 1)");
}

RuleSqlConversion& RuleSqlConversion::addClientCondition(std::string_view test) {
    if (mode == RuleSqlMode::Processes) {
        processParts.conditions.add(fmt::format("{}.clientId {}", filterProcessAlias(), test));
    } else if (mode == RuleSqlMode::Events) {
        eventParts.conditions.add(fmt::format("events.client {}", test));
    }
    return *this;
}

}  // namespace rules
