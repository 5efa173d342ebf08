/*
 * Turns one rule and its exclusions into SQL fragments: joins, conditions and ancestor check
 * functions. convertRuleToSql picks the mode, then has buildConditionParts collect process, parent
 * and operation conditions, and addAncestorChecks handle references at other depths than the
 * parent's. The translation context is shared by all steps and carries a current target, so each
 * step sets its target right before converting a condition. Syntax that cannot be expressed ends
 * the conversion with UnsupportedRuleSyntax.
 */
#include "rules/sql/RuleSqlConversion.h"

#include <algorithm>

#include <fmt/format.h>

#include "rules/engine/RuleDocumentQueries.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/ESqlStatement.h"

namespace rules {

namespace {

// Process, parent and ancestor conditions are converted with no operation of their own.
constexpr EOperationType kConversionNoOperation = NoOperation;

void addConditionSql(SqlQueryParts& parts, const ConditionSqlStatements& sql) {
    appendUniqueJoins(parts.joins, sql);
    for (const auto& condition : sql.conditions) {
        parts.conditions.add(condition);
    }
}

// An index past the end and an empty slot are refused alike: in a list of three, index 3 throws,
// and so does index 1 if that entry is null.
const ICondition& referencedCondition(const RuleSqlSource& source, std::uint32_t index) {
    const ConditionList& list = *source.conditions;
    if (index >= list.size() || !list[index]) {
        throw UnsupportedRuleSyntax(
            fmt::format("Condition {} is not in the condition list", index));
    }
    return *list[index];
}

}  // namespace

bool hasNoOperations(const RuleSqlSource& source) {
    return source.operations.empty();
}

// Without exclusions all_of is true, so the rule alone decides.
bool isProcessOnly(const RuleSqlSource& rule, const std::vector<RuleSqlSource>& exclusions) {
    return hasNoOperations(rule) && std::all_of(exclusions.begin(), exclusions.end(),
                                                [](const auto& e) { return hasNoOperations(e); });
}

// Expects a fresh result: exclusions are appended and existing ancestor checks extended, not
// cleared.
void convertRuleToSql(RuleSqlConversion& result, const RuleSqlSource& rule,
                      const std::vector<RuleSqlSource>& exclusions, ISqlTranslationContext& context,
                      IReporting* reporting, bool forceEvents) {
    result.reporting = reporting;
    // The conditional operator binds last, so forceEvents or a single operation anywhere selects
    // Events.
    result.mode = !forceEvents && isProcessOnly(rule, exclusions) ? RuleSqlMode::Processes
                                                                  : RuleSqlMode::Events;
    context.beginRule();
    SqlQueryParts parts = buildConditionParts(rule, context, result.mode);
    if (result.mode == RuleSqlMode::Processes) {
        result.processParts = std::move(parts);
    } else {
        result.eventParts = std::move(parts);
    }
    addAncestorChecks(result, rule, context, result.ancestorChecks);
    for (const auto& exclusion : exclusions) {
        ExclusionSqlParts converted;
        // Exclusions are built in event mode even when the rule selects processes, so their
        // process and parent conditions bring the join to "processes" along.
        converted.parts = buildConditionParts(exclusion, context, RuleSqlMode::Events);
        // Passing the same result keeps one function counter for the rule and its exclusions, so
        // their check functions get different names.
        addAncestorChecks(result, exclusion, context, converted.ancestorChecks);
        result.exclusions.push_back(std::move(converted));
    }
}

// An AND over a single operation is accepted, as it means the same as OR; two or more are refused.
SqlQueryParts buildConditionParts(const RuleSqlSource& source, ISqlTranslationContext& context,
                                  RuleSqlMode mode) {
    if (source.operationsConjunctive && source.operations.size() > 1) {
        throw UnsupportedRuleSyntax(
            "Rules with AND operator in <operations> tag are not supported");
    }
    if (source.operations.count(Detection) != 0) {
        throw UnsupportedRuleSyntax("Rules with detection conditons are not handled right now!");
    }
    SqlQueryParts parts;
    addProcessCondition(source, context, parts, mode);
    addParentConditions(source, context, parts, mode);
    addOperationConditions(source, context, parts);
    return parts;
}

void addProcessCondition(const RuleSqlSource& source, ISqlTranslationContext& context,
                         SqlQueryParts& parts, RuleSqlMode mode) {
    if (source.processCondition == nullptr) {
        return;
    }
    // In process mode no join to "processes" is added; events need it to reach the columns of
    // their process, and the left join keeps events without a matching row.
    if (mode == RuleSqlMode::Events) {
        appendUniqueJoin(parts.joins, makeProcessJoinStatement("processes", LeftJoin));
    }
    context.setConditionTarget(SqlConditionTarget::Process);
    addConditionSql(parts, source.processCondition->convertToSqlStatements(
                               *source.conditions, kConversionNoOperation, &context));
    parts.hasProcessConditions = true;
}

void addParentConditions(const RuleSqlSource& source, ISqlTranslationContext& context,
                         SqlQueryParts& parts, RuleSqlMode mode) {
    for (const auto& ref : source.conditionRefs) {
        // Depth 1 is the parent, reached by a plain join. All other depths are left to
        // addAncestorChecks, which skips exactly this one.
        if (ref.depth != 1) {
            continue;
        }
        if (mode == RuleSqlMode::Events) {
            appendUniqueJoin(parts.joins, makeProcessJoinStatement("processes", LeftJoin));
        }
        appendUniqueJoin(parts.joins, parentProcessJoin());
        context.setConditionTarget(SqlConditionTarget::ParentProcess);
        addConditionSql(parts, referencedCondition(source, ref.conditionIndex)
                                   .convertToSqlStatements(*source.conditions,
                                                           kConversionNoOperation, &context));
        parts.hasParentConditions = true;
    }
}

void addOperationConditions(const RuleSqlSource& source, ISqlTranslationContext& context,
                            SqlQueryParts& parts) {
    // Returning early keeps an empty set from adding a condition and leaves hasOperationConditions
    // untouched.
    if (source.operations.empty()) {
        return;
    }
    SqlConditionSet entries;
    for (const auto& [type, condition] : source.operations) {
        context.setConditionTarget(SqlConditionTarget::Operation);
        ConditionSqlStatements sql;
        // An operation without a condition is legal and is then tested by its opcodes alone.
        if (condition != nullptr) {
            sql = condition->convertToSqlStatements(*source.conditions, type, &context);
        }
        appendUniqueJoins(parts.joins, sql);
        SqlConditionSet opcodes;
        for (const auto opcode : opcodesOfOperationTypes({type})) {
            opcodes.add(fmt::format("events.opcode = {}", opcode));
        }
        // One entry ties the opcodes of an operation to that operation's own conditions, so a
        // condition never applies to events of another operation in the rule.
        SqlConditionSet entry;
        entry.add(opcodes.toSql());
        for (auto& text : sql.conditions) {
            entry.add(std::move(text));
        }
        entries.add(entry.toSqlConjunction());
    }
    parts.conditions.add(entries.toSql());
    parts.hasOperationConditions = true;
}

// Each reference yields two things: a call that goes into the conditions of the query, and a
// function description whose parts hold the converted condition itself.
void addAncestorChecks(RuleSqlConversion& result, const RuleSqlSource& source,
                       ISqlTranslationContext& context, std::optional<AncestorChecks>& checks) {
    for (const auto& ref : source.conditionRefs) {
        if (ref.depth == 1) {
            continue;
        }
        // The sign is tested before the cast, since -1 would become 4294967295 and exceed the
        // limit. Negative depths therefore pass; with a maximum of 5, depth 5 passes and 6 throws.
        if (ref.depth >= 0 && static_cast<std::uint32_t>(ref.depth) > context.maxProcessDepth()) {
            throw UnsupportedRuleSyntax(
                fmt::format("Process depth cannot be greater than {}", context.maxProcessDepth()));
        }
        context.setConditionTarget(SqlConditionTarget::Process);
        const ConditionSqlStatements sql =
            referencedCondition(source, ref.conditionIndex)
                .convertToSqlStatements(*source.conditions, kConversionNoOperation, &context);
        // Created on first need, so a source without such references leaves the optional empty.
        if (!checks) {
            checks.emplace();
        }
        // With the tag "7" and the counter at 2 the name is "check_ancestors_7_cond_2". The
        // counter then advances, so a second reference to the same condition still gets its own
        // function.
        std::string name = fmt::format("check_ancestors_{}_cond_{}", context.functionNameTag(),
                                       result.functionCounter);
        ++result.functionCounter;
        const SqlStatement call =
            formatStatement(&context.statementsHandler(), ESqlStatement::FUNCTION_CALL, name);
        checks->parts.conditions.add(
            fmt::format("{}({}) = 1", call.text, "event_processes.parentId"));
        checks->parts.hasAncestorConditions = true;

        AncestorCheckFunction function;
        // Moved only now, because the call above was formatted from the same name; the two must
        // match.
        function.name = std::move(name);
        addConditionSql(function.parts, sql);
        function.depth = ref.depth;
        function.flag = ref.flag;
        checks->functions.push_back(std::move(function));
    }
}

}  // namespace rules
