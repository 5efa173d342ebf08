#pragma once
// The logical nodes of a condition tree: NOT, AND and OR over operand ids, and the constant
// True that stands for an empty list of operands. They ask the evaluation context for their
// operands' results, so that the context's result cache and explanation recorder see every
// node, and they carry no state of their own: any thread may use them with its own context.

#include <cstdint>
#include <string_view>
#include <vector>

#include "rules/conditions/ICondition.h"

namespace rules {

// The SQL keyword of a condition operator: 0 "AND", 1 "OR", any other value the empty text.
constexpr std::string_view conditionOperatorSql(std::uint32_t conditionOperator) {
    switch (conditionOperator) {
        case 0:
            return "AND";
        case 1:
            return "OR";
        default:
            return {};
    }
}

// How NOT turns its operand's outcome into its own: True and False swap; Fail and Uninit give
// Fail; the operand's cacheable byte stays.
inline EvaluationOutcome negatedOutcome(EvaluationOutcome inner) {
    EvaluationResult result = EvaluationResult::Fail;
    if (outcomeResult(inner) == EvaluationResult::True) {
        result = EvaluationResult::False;
    } else if (outcomeResult(inner) == EvaluationResult::False) {
        result = EvaluationResult::True;
    }
    return makeOutcome(result, outcomeCacheable(inner));
}

// How AND (`decisive` False) and OR (`decisive` True) combine their `count` operands' outcomes,
// asked in order from outcomeOf(i), stopping at the first decisive one when `shortCircuit`. The
// literal index combines as the nodes do through it.
template <class OutcomeOf>
EvaluationOutcome combinedOutcome(EvaluationResult decisive, bool shortCircuit, std::size_t count,
                                  OutcomeOf&& outcomeOf) {
    const EvaluationResult neutral =
        decisive == EvaluationResult::False ? EvaluationResult::True : EvaluationResult::False;
    EvaluationResult outcome = neutral;
    bool cacheable = true;
    for (std::size_t i = 0; i < count; ++i) {
        const EvaluationOutcome inner = outcomeOf(i);
        cacheable = cacheable && outcomeCacheable(inner);
        const EvaluationResult result = outcomeResult(inner);
        if (result == decisive) {
            if (shortCircuit) {
                return makeOutcome(decisive, cacheable);
            }
            outcome = decisive;
        } else if (outcome == neutral && result != neutral) {
            outcome = EvaluationResult::Fail;
        }
    }
    return makeOutcome(outcome, cacheable);
}

class LogicalNot final : public ConditionBaseCRT<LogicalNot> {
public:
    explicit LogicalNot(std::uint32_t operand) : operand_(operand) {}

    std::uint32_t operand() const { return operand_; }

    std::unique_ptr<ICondition> clone(IPropertiesProvider* provider) const override;
    // True and False swap; Fail and Uninit give Fail. The operand's cacheable byte stays.
    EvaluationOutcome evaluate(IConditionEvaluationCtx& context, std::uint32_t ownId) override;
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    std::wstring describe(const std::optional<std::wstring>& valueText) const override;
    bool equals(const ICondition& other) const override;
    std::size_t contentHash() const override;
    bool isPropertyComparison() const override { return false; }
    // The operand's conditions must all hold, so they are conjoined before they are
    // negated: NOT over (a, b) is NOT ((a) AND (b)), never NOT a AND NOT b.
    ConditionSqlStatements convertToSqlStatements(
        const ConditionList& conditions, EOperationType operation,
        const ISqlTranslationContext* context) const override;
    void explain(const ConditionList& conditions, std::uint32_t depth,
                 std::wstring& out) const override;

private:
    std::uint32_t operand_;
};

// AND and OR: operand ids in the order given (the builder sorts them), evaluated through
// the context, which may allow stopping at the first operand that decides the outcome
// (False for AND, True for OR). The cacheable byte is the AND of the bytes of the operands
// evaluated. In SQL the operands' joins are kept in operand order, repeats included, and
// their texts, once each in byte order, are joined with the keyword into one text.
template <class Derived>
class LogicalOperandList : public ConditionBaseCRT<Derived> {
public:
    explicit LogicalOperandList(std::vector<std::uint32_t> operands)
        : operands_(std::move(operands)) {}
    const std::vector<std::uint32_t>& operands() const { return operands_; }

    std::unique_ptr<ICondition> clone(IPropertiesProvider* provider) const override;
    EvaluationOutcome evaluate(IConditionEvaluationCtx& context, std::uint32_t ownId) override;
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    // The keyword, whatever the value.
    std::wstring describe(const std::optional<std::wstring>& valueText) const override;
    // Same class, same operands in the same order.
    bool equals(const ICondition& other) const override;
    std::size_t contentHash() const override;
    bool isPropertyComparison() const override { return false; }
    ConditionSqlStatements convertToSqlStatements(
        const ConditionList& conditions, EOperationType operation,
        const ISqlTranslationContext* context) const override;
    void explain(const ConditionList& conditions, std::uint32_t depth,
                 std::wstring& out) const override;

private:
    std::vector<std::uint32_t> operands_;
};

class LogicalAnd final : public LogicalOperandList<LogicalAnd> {
public:
    using LogicalOperandList::LogicalOperandList;
    static constexpr EvaluationResult kDecisive = EvaluationResult::False;
    static constexpr std::uint32_t kOperator = 0;
    static constexpr const wchar_t* kKeyword = L"AND";
};

class LogicalOr final : public LogicalOperandList<LogicalOr> {
public:
    using LogicalOperandList::LogicalOperandList;
    static constexpr EvaluationResult kDecisive = EvaluationResult::True;
    static constexpr std::uint32_t kOperator = 1;
    static constexpr const wchar_t* kKeyword = L"OR";
};

extern template class LogicalOperandList<LogicalAnd>;
extern template class LogicalOperandList<LogicalOr>;

class True final : public ConditionBaseCRT<True> {
public:
    std::unique_ptr<ICondition> clone(IPropertiesProvider* provider) const override;
    EvaluationOutcome evaluate(IConditionEvaluationCtx& context, std::uint32_t ownId) override;
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    std::wstring describe(const std::optional<std::wstring>& valueText) const override;
    bool equals(const ICondition& other) const override;
    bool isPropertyComparison() const override { return false; }
    ConditionSqlStatements convertToSqlStatements(
        const ConditionList& conditions, EOperationType operation,
        const ISqlTranslationContext* context) const override;
    void explain(const ConditionList& conditions, std::uint32_t depth,
                 std::wstring& out) const override;
};

}  // namespace rules
