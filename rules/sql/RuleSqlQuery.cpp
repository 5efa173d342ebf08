/*
 * Writes one SELECT as text: SelectBuilder lists the columns and the FROM table, then appendTail
 * adds the rest. The tail is separate because ancestor functions use it without a column list.
 */
#include "rules/sql/RuleSqlQuery.h"

#include <iterator>

#include <fmt/format.h>

namespace rules {

void SqlQueryParts::appendTail(std::string& out) const {
    auto sink = std::back_inserter(out);
    // MySQL reads the index hint as part of the table reference, so it has to stand before the
    // JOINs.
    if (!indexHint.empty()) {
        fmt::format_to(sink, " USE INDEX({})", indexHint);
    }
    std::vector<std::string_view> joinTexts;
    joinTexts.reserve(joins.size());
    for (const auto& join : joins) {
        joinTexts.emplace_back(join.text);
    }
    fmt::format_to(sink, " {}", fmt::join(joinTexts, " "));
    const std::string conjunction = conditions.toSqlConjunction();
    if (!conjunction.empty()) {
        // NOT binds tighter than AND: without the outer parentheses only the first condition would
        // be negated. An empty set writes no WHERE, whatever `negate` says.
        if (negate) {
            fmt::format_to(sink, " WHERE NOT ({})", conjunction);
        } else {
            fmt::format_to(sink, " WHERE {}", conjunction);
        }
    }
    if (!trailingClauses.empty()) {
        fmt::format_to(sink, " {}", fmt::join(trailingClauses, " "));
    }
}

bool hasAnyConditions(const SqlQueryParts& parts) {
    return parts.hasOperationConditions || parts.hasProcessConditions ||
           parts.hasParentConditions || parts.hasAncestorConditions;
}

// Only a reference to the query is kept, so the query must outlive the builder.
SelectBuilder::SelectBuilder(const SqlQuery& query) : query_(query), text_("SELECT") {}

SelectBuilder& SelectBuilder::addColumn(std::string_view name) {
    if (!first_) {
        text_ += ',';
    }
    first_ = false;
    auto sink = std::back_inserter(text_);
    if (name == query_.parts.selectAlias) {
        fmt::format_to(sink, " {} AS {}", query_.parts.selectExpression, name);
    } else {
        fmt::format_to(sink, " {}.{}",
                       query_.fromAlias.empty() ? query_.fromTable : query_.fromAlias, name);
    }
    return *this;
}

std::string SelectBuilder::finish() {
    auto sink = std::back_inserter(text_);
    fmt::format_to(sink, " FROM {}", query_.fromTable);
    if (!query_.fromAlias.empty()) {
        fmt::format_to(sink, " AS {}", query_.fromAlias);
    }
    query_.parts.appendTail(text_);
    // The text is moved out, so finish is the last call on a builder.
    return std::move(text_);
}

}  // namespace rules
