#include "rules/conditions/SqlTranslation.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace rules {

namespace {
constexpr std::array<std::string_view, 2> kJoinTypeTexts{"LEFT JOIN", "INNER JOIN"};
}  // namespace

JoinStatementBuilder::JoinStatementBuilder(std::string table, JoinType kind)
    : text_(fmt::format("{} {}", kJoinTypeTexts.at(static_cast<std::size_t>(kind)), table)),
      alias_(std::move(table)) {}

JoinStatementBuilder& JoinStatementBuilder::as(std::string alias) {
    fmt::format_to(std::back_inserter(text_), " AS {}", alias);
    alias_ = std::move(alias);
    return *this;
}

JoinStatementBuilder& JoinStatementBuilder::on(std::string_view column,
                                               std::string_view expression) {
    conditions_.add(fmt::format("{}.{} = {}", alias_, column, expression));
    return *this;
}

JoinStatement JoinStatementBuilder::build() const {
    return JoinStatement{fmt::format("{} ON {}", text_, conditions_.toSqlConjunction())};
}

void appendUniqueJoin(std::vector<JoinStatement>& joins, const JoinStatement& join) {
    if (std::find(joins.begin(), joins.end(), join) == joins.end()) {
        joins.push_back(join);
    }
}

void appendUniqueJoins(std::vector<JoinStatement>& joins,
                       const ConditionSqlStatements& statements) {
    for (const auto& join : statements.joins) {
        appendUniqueJoin(joins, join);
    }
}

}  // namespace rules
