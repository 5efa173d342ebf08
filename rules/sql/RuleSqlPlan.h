#pragma once
// Turns a converted rule into the program that runs it: a chain of steps, each a SELECT whose
// rows (ids only) go into a temporary table that the next step reads, so every step narrows
// the candidates further: the rule's conditions, its ancestor checks, then each exclusion.
// The last step is not stored; it becomes the inner query of the final SELECT, which alone
// reads whole event rows.
//
// Temporary table names alternate "_0" and "_1" per base name, so a step never writes the
// table it reads; every rule starts again at "_0". A plan lives only while the statements are
// built; the statements keep its TempTableManager.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rules/sql/RuleSqlConversion.h"
#include "rules/sql/RuleSqlStatements.h"

class IReporting;
class ISqlStatementsHandler;

namespace rules {

enum class RuleSqlStepKind : std::int32_t {
    // Rows are events: eventId and process.
    Events = 0,
    // Rows are processes: processId, clientId and parentId.
    Processes = 1,
};

struct RuleSqlStep {
    RuleSqlStepKind kind = RuleSqlStepKind::Events;
    // Already in the dialect's form.
    std::string tempTableName;
    SqlQuery query;
    // Created before the step runs.
    std::vector<SqlFunctionDefinition> functions;
};

class RuleSqlPlan {
public:
    RuleSqlPlan(IReporting* reporting, const ISqlStatementsHandler* statements);

    // The base name with "_0" or "_1", alternating per base, in the dialect's form.
    std::string makeTempTableName(const std::string& baseName);
    void addEventsStep(SqlQueryParts parts, bool negate);
    // Only as the first step.
    void addProcessesStep(SqlQueryParts parts);
    void addAncestorStep(const AncestorChecks& checks, bool negate,
                         const ISqlTranslationContext& context);
    // Engages the exclusion state: the following steps are named with the exclusion base
    // name until closeExclusion.
    void beginExclusion(std::string mainTableName);
    void closeExclusion();
    std::unique_ptr<MultipleSqlStatements> finish();
    std::unique_ptr<CreateTempTableSqlStatement> makeCreateTempTableStatement(
        const RuleSqlStep& step) const;

    const std::vector<RuleSqlStep>& steps() const { return steps_; }

private:
    std::string eventsStepName();

    IReporting* reporting_;
    std::vector<RuleSqlStep> steps_;
    const ISqlStatementsHandler* statements_;
    std::unordered_map<std::string, bool> nameToggles_;
    std::shared_ptr<TempTableManager> tempTables_;
    // The exclusion base name and the main table name.
    std::optional<std::pair<std::string, std::string>> exclusion_;
};

// The function definitions of one step's ancestor checks; a depth of -1 becomes the context's
// maximum.
std::vector<SqlFunctionDefinition> makeAncestorFunctions(
    const std::vector<AncestorCheckFunction>& functions, const ISqlTranslationContext& context);

// The statements of a converted rule (after any restrictions); null for a mode other than
// Events and Processes.
std::unique_ptr<MultipleSqlStatements> buildRuleSqlStatements(
    RuleSqlConversion& conversion, const ISqlTranslationContext& context);

}  // namespace rules
