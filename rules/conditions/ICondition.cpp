/*
 * Gives evaluation results their printable names and supplies the SQL conversion that a node
 * inherits when it defines none, which refuses by throwing.
 */
#include "rules/conditions/ICondition.h"

#include <array>

namespace rules {

namespace {
// Indexed by the enum's numeric value, so the order must follow EvaluationResult: 2 gives Fail, 4
// gives Unknown.
constexpr std::array<const wchar_t*, 4> kEvaluationResultNames{L"False", L"True", L"Fail",
                                                               L"Uninit"};
}  // namespace

const wchar_t* evaluationResultName(EvaluationResult result) {
    const auto index = static_cast<std::size_t>(result);
    return index < kEvaluationResultNames.size() ? kEvaluationResultNames[index] : L"Unknown";
}

ConditionSqlStatements ICondition::convertToSqlStatements(const ConditionList&, EOperationType,
                                                          const ISqlTranslationContext*) const {
    throw UnsupportedRuleSyntax("Condition does no support conversion to SQL statements");
}

}  // namespace rules
