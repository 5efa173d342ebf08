/*
 * Supplies the SQL building blocks that the property groups' translators share. The JOIN builders
 * and the column texts agree on fixed aliases such as event_processes and event_target_processes,
 * so a column can be read only in a query that also carries the matching join.
 * operationModuleSource ties the two together by returning a join with the columns read through
 * it. The base translator answers both of its requests by throwing UnsupportedRuleSyntax, so a
 * derived translator overrides what it can express.
 */
#include "rules/providers/ProviderSqlTranslator.h"

#include <array>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace rules {

namespace {

constexpr std::string_view kNoProviderSqlMessage =
    "Provider does no support conversion to SQL statements";

// The position is the account type's number, so the order must not change. Entries must be lower
// case, because parseSidNameUse lowers only the text it looks up.
constexpr std::array<std::wstring_view, 12> kSidNameUseNames{
    L"",        L"user",           L"group",          L"domain",
    L"alias",   L"wellknowngroup", L"deletedaccount", L"invalid",
    L"unknown", L"computer",       L"label",          L"logonsession"};

}  // namespace

std::vector<JoinStatement> IRulesPropertiesProvidersSQLTranslator::getPropertyTableJoinStatement(
    std::uint32_t, EOperationType) {
    throw UnsupportedRuleSyntax(std::string(kNoProviderSqlMessage));
}

std::string IRulesPropertiesProvidersSQLTranslator::getPropertyConditionStatement(
    std::uint32_t, const ConditionCallback&, EOperationType) {
    throw UnsupportedRuleSyntax(std::string(kNoProviderSqlMessage));
}

std::string expandWithPrefix(const ISqlTranslationContext& context, std::string_view text,
                             std::string_view prefix) {
    const std::string expanded = context.prepareStatement(text);
    std::string filled;
    filled.reserve(expanded.size());
    // With the prefix event, "{0}_files" becomes "event_files". The scan runs over the expanded
    // text alone, so braces inside the prefix are not replaced again; any other brace, as in
    // "{1}", is copied unchanged.
    for (std::size_t at = 0; at < expanded.size();) {
        const std::string_view rest = std::string_view(expanded).substr(at);
        const std::size_t placeholder = rest.starts_with("{}")    ? 2
                                        : rest.starts_with("{0}") ? 3
                                                                  : 0;
        if (placeholder != 0) {
            filled += prefix;
            at += placeholder;
        } else {
            filled += expanded[at++];
        }
    }
    return filled;
}

JoinStatement makeProcessJoinStatement(std::string table, JoinType kind) {
    return JoinStatementBuilder(std::move(table), kind)
        .as(fmt::format("{}_processes", "event"))
        .on("processId", "events.process")
        .on("clientId", "events.client")
        .build();
}

const JoinStatement& parentProcessJoin() {
    // The parent id is read from event_processes, so the join made by makeProcessJoinStatement
    // must come earlier in the same query.
    static const JoinStatement join =
        JoinStatementBuilder("processes", LeftJoin)
            .as(fmt::format("{}_processes", "parent_event"))
            .on("processId", fmt::format("{}_processes.parentId", "event"))
            .build();
    return join;
}

const JoinStatement& eventTargetProcessJoin() {
    static const JoinStatement join = JoinStatementBuilder("processes", LeftJoin)
                                          .as(fmt::format("{}_processes", "event_target"))
                                          .on("processId", "events.targetProcess")
                                          .build();
    return join;
}

// The writer keeps the module that a module load, drop or driver event names in module_events.
const JoinStatement& additionalModuleJoin() {
    // No alias is given here, so the columns are read under the table's own name, as in
    // module_events.moduleId.
    static const JoinStatement join =
        JoinStatementBuilder("module_events", LeftJoin).on("eventId", "events.eventId").build();
    return join;
}

OperationModuleSource operationModuleSource(EOperationType operation) {
    switch (operation) {
        case ModuleDrop:
        case LoadDLL:
        case LoadDriver:
        case UnloadDriver:
            return {"event_additional_module", additionalModuleJoin(), "module_events.moduleId",
                    "events.client"};
        case CodeInjection:
        case WmiExecution:
            return {"event_target", eventTargetProcessJoin(), "event_target_processes.moduleId",
                    "event_target_processes.clientId"};
        default:
            return {"event", makeProcessJoinStatement("processes", LeftJoin),
                    "event_processes.moduleId", "event_processes.clientId"};
    }
}

bool parseSidNameUse(std::wstring_view text, std::uint64_t& value) {
    const std::wstring lowered = utils::toLower(std::wstring(text));
    // "Group" is lowered to "group" and found at index 2, so value becomes 2.
    for (std::size_t i = 0; i < kSidNameUseNames.size(); ++i) {
        if (lowered == kSidNameUseNames[i]) {
            value = i;
            return true;
        }
    }
    return false;
}

}  // namespace rules
