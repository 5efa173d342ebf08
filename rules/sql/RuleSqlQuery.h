#pragma once
// The parts of one SELECT of a translated rule and how they are written as SQL text.
//
// SqlQueryParts holds everything but the column list and the FROM table; SqlQuery adds the
// table. The WHERE clause is the conjunction of the condition set, whose texts stand in
// byte order whatever order they were added in, so equal rules give equal SQL. Plain values,
// no locks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/conditions/SqlTranslation.h"
#include "server/SqlConditionSet.h"
#include "server/sql/SqlStatement.h"

namespace rules {

struct SqlQueryParts {
    SqlConditionSet conditions;
    // Negates the whole conjunction, not each condition.
    bool negate = false;
    // In the order first added, each once.
    std::vector<JoinStatement> joins;
    // After WHERE, for example "GROUP BY events.process".
    std::vector<std::string> trailingClauses;
    // An index the FROM table is read through, when not empty.
    std::string indexHint;
    // A column selected through `selectExpression` instead of read from the table.
    std::string selectAlias;
    std::string selectExpression;
    // Which condition groups were added; a group may have added no text.
    bool hasOperationConditions = false;
    bool hasProcessConditions = false;
    bool hasParentConditions = false;
    bool hasAncestorConditions = false;

    // Appends, in this order: " USE INDEX(hint)" when there is a hint; a blank and the JOINs
    // joined by blanks (a lone blank without JOINs); " WHERE (a) AND (b)" or, negated,
    // " WHERE NOT ((a) AND (b))" when there are conditions; a blank and the trailing clauses.
    void appendTail(std::string& out) const;
};

// True when any condition group was added.
bool hasAnyConditions(const SqlQueryParts& parts);

struct SqlQuery {
    SqlQueryParts parts;
    std::string fromTable;
    // Empty when the table is read under its own name.
    std::string fromAlias;
};

// "SELECT a, b FROM table [AS alias]" and the tail of the query's parts.
class SelectBuilder {
public:
    explicit SelectBuilder(const SqlQuery& query);
    // The column of the FROM table (or its alias), or the parts' select expression when the
    // name is their select alias.
    SelectBuilder& addColumn(std::string_view name);
    std::string finish();

private:
    const SqlQuery& query_;
    std::string text_;
    bool first_ = true;
};

// A function a rule's statements create before they use it: its name and the statement that
// creates it.
struct SqlFunctionDefinition {
    std::string name;
    SqlStatement body;
};

}  // namespace rules
