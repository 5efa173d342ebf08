/*
 * Chains the parts of a converted rule into steps and writes them out as statements.
 * buildRuleSqlStatements adds the steps in order, each narrowing the rows stored by the one
 * before, and finish turns them into function creations, table fills and the final SELECT. While
 * an exclusion is open, event steps take their names from a second base, so the main table keeps
 * its rows until closeExclusion's query reads it again. From the first events step on, the later
 * steps hold events too, which closeExclusion and the final SELECT rely on.
 */
#include "rules/sql/RuleSqlPlan.h"

#include <fmt/format.h>

#include "rules/providers/ProviderSqlTranslator.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/ESqlStatement.h"

namespace rules {

namespace {
constexpr std::string_view kEventsBaseName = "rule_sql_statement_events_temp_table";
constexpr std::string_view kProcessesBaseName = "rule_sql_statement_processes_temp_table";
constexpr std::string_view kExclusionBaseName = "rule_sql_statement_events_exclusion_temp_table";
constexpr std::string_view kPlanEventsTable = "events";
constexpr std::string_view kPlanProcessesTable = "processes";
constexpr std::string_view kPreviousEventsAlias = "temp_events";
constexpr std::string_view kProcessIndex = "process_complex_idx";

const std::string& planProcessAlias() {
    static const std::string alias = fmt::format("{}_processes", "event");
    return alias;
}

std::string selectEventIds(const SqlQuery& query) {
    return SelectBuilder(query).addColumn("eventId").finish();
}
}  // namespace

RuleSqlPlan::RuleSqlPlan(IReporting* reporting, const ISqlStatementsHandler* statements)
    : reporting_(reporting),
      statements_(statements),
      tempTables_(std::make_shared<TempTableManager>(reporting, statements)) {
    nameToggles_.max_load_factor(1.0F);
}

std::string RuleSqlPlan::makeTempTableName(const std::string& baseName) {
    // A new base starts at true, which gives 0, and each call flips the value: three calls for one
    // base give _0, _1, _0. Take names in step order, since an extra call for a base could give a
    // step the name of the table it reads.
    const auto [found, inserted] = nameToggles_.try_emplace(baseName, true);
    const bool value = found->second;
    found->second = !value;
    const std::string name = fmt::format("{}_{}", baseName, value ? 0 : 1);
    return formatStatement(statements_, ESqlStatement::TEMP_TABLE, name).text;
}

std::string RuleSqlPlan::eventsStepName() {
    return makeTempTableName(exclusion_ ? exclusion_->first : std::string(kEventsBaseName));
}

void RuleSqlPlan::addEventsStep(SqlQueryParts parts, bool negate) {
    if (!steps_.empty()) {
        const RuleSqlStep& previous = steps_.back();
        // The previous step's rows limit this one through an inner join, made by
        // makeProcessJoinStatement when they are processes and on eventId when they are events.
        // The FROM table is still events, so the conditions can test columns that the temporary
        // table does not store.
        if (previous.kind == RuleSqlStepKind::Processes) {
            appendUniqueJoin(parts.joins,
                             makeProcessJoinStatement(previous.tempTableName, InnerJoin));
        } else {
            appendUniqueJoin(parts.joins, JoinStatementBuilder(previous.tempTableName, InnerJoin)
                                              .as(std::string(kPreviousEventsAlias))
                                              .on("eventId", "events.eventId")
                                              .build());
        }
    }
    // Negation affects the WHERE clause and not the joins, so a negated step still takes its
    // candidates from the previous table.
    parts.negate = negate;
    RuleSqlStep step;
    step.kind = RuleSqlStepKind::Events;
    step.tempTableName = eventsStepName();
    step.query.parts = std::move(parts);
    step.query.fromTable = kPlanEventsTable;
    steps_.push_back(std::move(step));
}

void RuleSqlPlan::addProcessesStep(SqlQueryParts parts) {
    RuleSqlStep step;
    step.kind = RuleSqlStepKind::Processes;
    step.tempTableName = makeTempTableName(std::string(kProcessesBaseName));
    step.query.parts = std::move(parts);
    step.query.fromTable = kPlanProcessesTable;
    step.query.fromAlias = planProcessAlias();
    steps_.push_back(std::move(step));
}

void RuleSqlPlan::addAncestorStep(const AncestorChecks& checks, bool negate,
                                  const ISqlTranslationContext& context) {
    // An ancestor check reads the table of the step before it, so as a first step it adds nothing.
    if (steps_.empty()) {
        return;
    }
    const std::string previousTable = steps_.back().tempTableName;
    RuleSqlStep step;
    step.query.parts = checks.parts;
    step.query.parts.negate = negate;
    step.query.fromTable = previousTable;
    // A stored process row has processId, clientId and parentId, so its table can itself take the
    // alias event_processes that the checks refer to. A stored event row has only the process id,
    // so processes is joined under that alias to supply the row.
    if (steps_.back().kind == RuleSqlStepKind::Processes) {
        step.kind = RuleSqlStepKind::Processes;
        step.tempTableName = makeTempTableName(std::string(kProcessesBaseName));
        step.query.fromAlias = planProcessAlias();
    } else {
        step.kind = RuleSqlStepKind::Events;
        appendUniqueJoin(step.query.parts.joins,
                         JoinStatementBuilder(std::string(kPlanProcessesTable), InnerJoin)
                             .as(planProcessAlias())
                             .on("processId", fmt::format("{}.process", previousTable))
                             .build());
        step.tempTableName = eventsStepName();
    }
    step.functions = makeAncestorFunctions(checks.functions, context);
    steps_.push_back(std::move(step));
}

void RuleSqlPlan::beginExclusion(std::string mainTableName) {
    exclusion_.emplace(std::string(kExclusionBaseName), std::move(mainTableName));
}

void RuleSqlPlan::closeExclusion() {
    if (!exclusion_ || steps_.empty()) {
        exclusion_.reset();
        return;
    }
    // With the main rows in events table _0, the exclusion's conditions fill exclusion table _0,
    // and its ancestor check is the last step, named for exclusion table _1. Here that check
    // becomes the NOT IN subquery, and the step reads main table _0 instead and is renamed to _1
    // of the events base. Its functions stay on the step, so they are still created before the
    // subquery calls them.
    const std::string mainTable = exclusion_->second;
    RuleSqlStep& last = steps_.back();
    // The subquery has to be written out before last.query is replaced below.
    const std::string excluded = selectEventIds(last.query);
    SqlQuery query;
    query.parts.conditions.add(fmt::format("{}.eventId NOT IN ({})", mainTable, excluded));
    query.fromTable = mainTable;
    last.query = std::move(query);
    last.tempTableName = makeTempTableName(std::string(kEventsBaseName));
    exclusion_.reset();
}

std::unique_ptr<CreateTempTableSqlStatement> RuleSqlPlan::makeCreateTempTableStatement(
    const RuleSqlStep& step) const {
    SelectBuilder select(step.query);
    std::string_view columns;
    if (step.kind == RuleSqlStepKind::Processes) {
        columns = "processId BIGINT, clientId INT, parentId BIGINT";
        select.addColumn("processId").addColumn("clientId").addColumn("parentId");
    } else {
        columns = "eventId BIGINT, process BIGINT";
        select.addColumn("eventId").addColumn("process");
    }
    // The INSERT names no columns, so values are matched by position: the order of the addColumn
    // calls must agree with the column definitions.
    return std::make_unique<CreateTempTableSqlStatement>(
        fmt::format("INSERT INTO {} {}", step.tempTableName, select.finish()), std::string(columns),
        step.tempTableName, tempTables_);
}

std::unique_ptr<MultipleSqlStatements> RuleSqlPlan::finish() {
    auto statements = std::make_unique<MultipleSqlStatements>();
    for (std::size_t index = 0; index < steps_.size(); ++index) {
        RuleSqlStep& step = steps_[index];
        if (!step.functions.empty()) {
            // The definitions are moved out of the step, so a plan can be finished only once.
            statements->append(std::make_unique<CreateFunctionsSqlStatement>(
                reporting_, std::move(step.functions), statements_));
            step.functions.clear();
        }
        // The inner query yields just ids, so events is joined again to read the remaining
        // columns. For example, an Events rule without ancestor checks and with one exclusion that
        // has only conditions gives two statements: the fill of events table _0, and this SELECT
        // with the negated conditions inside.
        if (step.kind == RuleSqlStepKind::Events && index + 1 == steps_.size()) {
            statements->append(std::make_unique<BasicRuleSqlStatement>(fmt::format(
                "SELECT events.eventId, events.process, events.opcode, events.timestamp, "
                "events.client FROM events INNER JOIN ({}) AS foundEvents ON events.eventId = "
                "foundEvents.eventId",
                selectEventIds(step.query))));
        } else {
            statements->append(makeCreateTempTableStatement(step));
        }
    }
    return statements;
}

// CREATE_CHECK_ANCESTORS_FUNCTION gets the function name, the query tail (the JOINs and WHERE
// clause that test the row aliased event_processes), the depth and the unique flag. The
// function walks up from the process it is given (the parent, distance 1) and answers 1 as
// soon as one ancestor at a distance up to the depth meets the tail; depth 0 tests the parent
// only. With the flag, an ancestor running the same module as the process below it is passed
// over without counting, as the agent's own evaluation does. A missing or self-referencing
// parent ends the walk.
std::vector<SqlFunctionDefinition> makeAncestorFunctions(
    const std::vector<AncestorCheckFunction>& functions, const ISqlTranslationContext& context) {
    std::vector<SqlFunctionDefinition> definitions;
    definitions.reserve(functions.size());
    for (const auto& function : functions) {
        std::string tail;
        // The tail contains no SELECT or FROM; the function's statement has to supply them and
        // name the row event_processes.
        function.parts.appendTail(tail);
        const std::uint32_t depth = function.depth == -1
                                        ? context.maxProcessDepth()
                                        : static_cast<std::uint32_t>(function.depth);
        definitions.push_back(SqlFunctionDefinition{
            function.name,
            formatStatement(&context.statementsHandler(),
                            ESqlStatement::CREATE_CHECK_ANCESTORS_FUNCTION, function.name, tail,
                            depth, static_cast<std::int32_t>(function.flag))});
    }
    return definitions;
}

std::unique_ptr<MultipleSqlStatements> buildRuleSqlStatements(
    RuleSqlConversion& conversion, const ISqlTranslationContext& context) {
    const ISqlStatementsHandler& handler = context.statementsHandler();
    RuleSqlPlan plan(conversion.reporting, &handler);
    if (conversion.mode == RuleSqlMode::Processes) {
        // USE INDEX is MySQL syntax, so other databases get no hint. It must be set before
        // addEventsStep, which receives a copy of eventParts.
        if (handler.getDbmsType() == EDbmsType::MySql) {
            conversion.eventParts.indexHint = kProcessIndex;
        }
        plan.addProcessesStep(conversion.processParts);
        if (conversion.ancestorChecks) {
            plan.addAncestorStep(*conversion.ancestorChecks, false, context);
        }
        plan.addEventsStep(conversion.eventParts, false);
    } else if (conversion.mode == RuleSqlMode::Events) {
        // In this mode the event conditions come first, so the ancestor functions are called only
        // for processes of events that already match.
        plan.addEventsStep(conversion.eventParts, false);
        if (conversion.ancestorChecks) {
            plan.addAncestorStep(*conversion.ancestorChecks, false, context);
        }
    } else {
        return nullptr;
    }
    for (const auto& exclusion : conversion.exclusions) {
        // An event is excluded only when it meets the exclusion's conditions and its ancestor
        // checks together. Two negated steps in a row would also drop events that meet just one of
        // them, so the matches are collected first and then subtracted as a set. With only one of
        // the two, a single negated step is enough; with neither, no step is added.
        const bool hasConditions = hasAnyConditions(exclusion.parts);
        if (hasConditions && exclusion.ancestorChecks) {
            // Both modes have added an events step by now, so back() is valid. The name is passed
            // as a copy because adding steps can move the stored ones.
            plan.beginExclusion(plan.steps().back().tempTableName);
            plan.addEventsStep(exclusion.parts, false);
            plan.addAncestorStep(*exclusion.ancestorChecks, false, context);
            plan.closeExclusion();
        } else if (hasConditions) {
            plan.addEventsStep(exclusion.parts, true);
        } else if (exclusion.ancestorChecks) {
            plan.addAncestorStep(*exclusion.ancestorChecks, true, context);
        }
    }
    return plan.finish();
}

}  // namespace rules
