/*
 * Evaluates, prints and converts to SQL the inner nodes of a condition tree. Evaluation asks the
 * context for each operand's result by id, while SQL conversion and explanation look the operand
 * up in the condition list passed in and recurse into it. That list must be the one the ids were
 * made for, or a clone with the same indexes. Cloning, comparing and hashing work on the ids alone
 * and do not visit the operands.
 */
#include "rules/conditions/LogicalConditions.h"

#include <iterator>

#include <boost/container_hash/hash.hpp>

#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "server/SqlConditionSet.h"

namespace rules {

namespace {

// Depth 0 indents by 2 spaces and depth 1 by 4. The width pads an empty text placed before the
// line, so the line itself is not padded.
void appendIndented(std::wstring& out, std::uint32_t depth, std::wstring_view line) {
    fmt::format_to(std::back_inserter(out), L"{:{}}{}\n", L"", 2 * std::size_t{depth} + 2, line);
}

// An id outside the list throws std::out_of_range. An operand without an SQL form throws
// UnsupportedRuleSyntax, which no node here catches.
ConditionSqlStatements operandSql(const ConditionList& conditions, std::uint32_t operand,
                                  EOperationType operation, const ISqlTranslationContext* context) {
    return conditions.at(operand)->convertToSqlStatements(conditions, operation, context);
}

}  // namespace

std::unique_ptr<ICondition> LogicalNot::clone(IPropertiesProvider*) const {
    return std::make_unique<LogicalNot>(operand_);
}

// A cacheable True (0x101) turns into a cacheable False (0x100), and an uncacheable Uninit (0x003)
// into an uncacheable Fail (0x002).
EvaluationOutcome LogicalNot::evaluate(IConditionEvaluationCtx& context, std::uint32_t) {
    return negatedOutcome(context.evaluateCondition(context, operand_));
}

std::wstring LogicalNot::describe(const std::optional<std::wstring>&) const {
    return L"NOT";
}

bool LogicalNot::equals(const ICondition& other) const {
    const auto* same = dynamic_cast<const LogicalNot*>(&other);
    return same != nullptr && same->operand_ == operand_;
}

// Mixes in exactly what equals compares, so equal nodes hash equally.
std::size_t LogicalNot::contentHash() const {
    std::size_t seed = hash();
    boost::hash_combine(seed, operand_);
    return seed;
}

ConditionSqlStatements LogicalNot::convertToSqlStatements(
    const ConditionList& conditions, EOperationType operation,
    const ISqlTranslationContext* context) const {
    ConditionSqlStatements statements = operandSql(conditions, operand_, operation, context);
    SqlConditionSet texts;
    for (std::string& text : statements.conditions) {
        texts.add(std::move(text));
    }
    // Negating nothing would either widen the query or produce "NOT ()".
    if (texts.empty()) {
        throw UnsupportedRuleSyntax("NOT over a condition without SQL text is not supported");
    }
    // A lone text needs no grouping of its own, as the parentheses of NOT enclose it: a=1 gives
    // NOT (a=1).
    const std::string operandText =
        texts.size() == 1 ? *texts.conditions().begin() : texts.toSqlConjunction();
    // Replaces the texts moved out above; the operand's joins stay as they were returned.
    statements.conditions.assign(1, fmt::format("NOT ({})", operandText));
    return statements;
}

void LogicalNot::explain(const ConditionList& conditions, std::uint32_t depth,
                         std::wstring& out) const {
    appendIndented(out, depth, L"NOT {");
    conditions.at(operand_)->explain(conditions, depth + 1, out);
    appendIndented(out, depth, L"}");
}

template <class Derived>
std::unique_ptr<ICondition> LogicalOperandList<Derived>::clone(IPropertiesProvider*) const {
    return std::make_unique<Derived>(operands_);
}

// The decisive result beats Fail, and Fail beats the neutral one. AND over True, Fail, False goes
// True, Fail, False and ends False; OR over False, Fail ends Fail. An empty list gives the neutral
// result, cacheable: True for AND, False for OR.
template <class Derived>
EvaluationOutcome LogicalOperandList<Derived>::evaluate(IConditionEvaluationCtx& context,
                                                        std::uint32_t) {
    return combinedOutcome(
        Derived::kDecisive, context.allowsShortCircuit(), operands_.size(),
        [&](std::size_t i) { return context.evaluateCondition(context, operands_[i]); });
}

template <class Derived>
std::wstring LogicalOperandList<Derived>::describe(const std::optional<std::wstring>&) const {
    return Derived::kKeyword;
}

template <class Derived>
bool LogicalOperandList<Derived>::equals(const ICondition& other) const {
    const auto* same = dynamic_cast<const Derived*>(&other);
    return same != nullptr && same->operands() == operands_;
}

// The range hash depends on order, as equals does: operands (1, 2) and (2, 1) are different nodes.
template <class Derived>
std::size_t LogicalOperandList<Derived>::contentHash() const {
    std::size_t seed = this->hash();
    boost::hash_range(seed, operands_.begin(), operands_.end());
    return seed;
}

template <class Derived>
ConditionSqlStatements LogicalOperandList<Derived>::convertToSqlStatements(
    const ConditionList& conditions, EOperationType operation,
    const ISqlTranslationContext* context) const {
    ConditionSqlStatements result;
    SqlConditionSet texts;
    for (const std::uint32_t operand : operands_) {
        ConditionSqlStatements part = operandSql(conditions, operand, operation, context);
        result.joins.insert(result.joins.end(), std::make_move_iterator(part.joins.begin()),
                            std::make_move_iterator(part.joins.end()));
        // The texts of all operands go flat into one set, so OR relies on each operand returning a
        // single text, as the nodes here do.
        for (std::string& text : part.conditions) {
            texts.add(std::move(text));
        }
    }
    // One text for the whole group lets the node above treat it as a single condition.
    result.conditions.push_back(texts.joinedWith(conditionOperatorSql(Derived::kOperator)));
    return result;
}

template <class Derived>
void LogicalOperandList<Derived>::explain(const ConditionList& conditions, std::uint32_t depth,
                                          std::wstring& out) const {
    appendIndented(out, depth, fmt::format(L"{} {{", Derived::kKeyword));
    for (const std::uint32_t operand : operands_) {
        conditions.at(operand)->explain(conditions, depth + 1, out);
    }
    appendIndented(out, depth, L"}");
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// another derived class needs its own line or it will not link.
template class LogicalOperandList<LogicalAnd>;
template class LogicalOperandList<LogicalOr>;

std::unique_ptr<ICondition> True::clone(IPropertiesProvider*) const {
    return std::make_unique<True>();
}

EvaluationOutcome True::evaluate(IConditionEvaluationCtx&, std::uint32_t) {
    return makeOutcome(EvaluationResult::True, true);
}

std::wstring True::describe(const std::optional<std::wstring>&) const {
    return L"TRUE";
}

bool True::equals(const ICondition& other) const {
    return dynamic_cast<const True*>(&other) != nullptr;
}

// A real text rather than an empty list: NOT above it can then form NOT (1=1) instead of throwing.
ConditionSqlStatements True::convertToSqlStatements(const ConditionList&, EOperationType,
                                                    const ISqlTranslationContext*) const {
    return ConditionSqlStatements{{}, {"1=1"}};
}

void True::explain(const ConditionList&, std::uint32_t depth, std::wstring& out) const {
    appendIndented(out, depth, L"TRUE");
}

}  // namespace rules
