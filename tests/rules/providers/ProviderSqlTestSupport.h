#pragma once
// Reading a translator's answers as text: its JOIN clauses, and the access statement it hands
// the comparator as "[kind texts]", so that a condition's structure is one line.

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rules/conditions/SqlTranslation.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules_test {

inline std::vector<std::string> joinTexts(const std::vector<rules::JoinStatement>& joins) {
    std::vector<std::string> texts;
    for (const rules::JoinStatement& join : joins) {
        texts.push_back(join.text);
    }
    return texts;
}

// "[<alternative index> <its texts, blank-separated, empty ones as ''>]".
inline std::string printedAccess(const rules::SQLPropertyAccessStatement& statement) {
    const auto shown = [](const std::string& text) { return text.empty() ? "''" : text; };
    std::string texts;
    std::visit(
        [&](const auto& access) {
            using Access = std::decay_t<decltype(access)>;
            if constexpr (std::is_same_v<Access, rules::SqlStringColumn> ||
                          std::is_same_v<Access, rules::SqlLowerCaseStringColumn>) {
                texts = " " + access.column + " " + shown(access.valuePattern);
            } else if constexpr (std::is_same_v<Access, rules::SqlPathColumns>) {
                texts = " " + access.knownPathIdColumn + " " + access.pathColumn + " " +
                        shown(access.fileNameColumn);
            } else if constexpr (std::is_same_v<Access, rules::SqlBooleanExpression>) {
                texts = " " + access.expression;
            } else if constexpr (std::is_same_v<Access, rules::SqlAlwaysTrue> ||
                                 std::is_same_v<Access, rules::SqlAlwaysFalse>) {
                texts = "";
            } else {
                texts = " " + access.column;
            }
        },
        statement.access);
    return fmt::format("[{}{}]", statement.access.index(), texts);
}

// The condition a translator builds, each access statement printed in place.
inline std::string printedCondition(rules::IRulesPropertiesProvidersSQLTranslator& translator,
                                    std::uint32_t id, rules::EOperationType operation) {
    return translator.getPropertyConditionStatement(
        id, [](rules::SQLPropertyAccessStatement statement) { return printedAccess(statement); },
        operation);
}

// The text of the UnsupportedRuleSyntax that `call` throws, or "no refusal".
template <class Call>
std::string refusal(const Call& call) {
    try {
        call();
    } catch (const rules::UnsupportedRuleSyntax& error) {
        return error.what();
    }
    return "no refusal";
}

}  // namespace rules_test
