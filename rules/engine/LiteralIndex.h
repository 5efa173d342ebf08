#pragma once
// Many conditions over plain string properties decided from one read of each property.
//
// Built over some roots of an evaluator's condition pool. A root is indexed when its tree holds
// nothing but AND, OR, NOT, the constant True and comparisons of a plain string property with a
// literal (ICondition::literalTest); any other root is left out and evaluated as usual. At a
// position of the context, evaluate() binds each provider the leaves read and reads each of
// their properties once, as the leaves' comparators would, and finds every literal of one
// property in its value in a single pass over the text (Aho-Corasick over wide characters).
// After it, until the next evaluate():
//   - outcome(root) is what evaluating the root through the context at that position gives:
//     its result and cacheable flag, AND and OR stopping at their first decisive operand as the
//     context allows;
//   - possiblyTrue() lists the roots whose outcome may be True: those with a leaf whose literal
//     was found where its operator looks for it, and those whose trees can hold without one
//     (NOT, isset, isempty, an empty literal, True). Every other indexed root is False or Fail.
//
// The index keeps pointers to the pool's providers: it serves the evaluator that owns that pool,
// one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rules/conditions/ICondition.h"

namespace rules {

class LiteralIndex {
public:
    LiteralIndex();
    LiteralIndex(const ConditionList& conditions, const std::vector<std::uint32_t>& roots);
    LiteralIndex(LiteralIndex&&) noexcept;
    LiteralIndex& operator=(LiteralIndex&&) noexcept;
    ~LiteralIndex();

    // No root is indexed.
    bool empty() const;
    bool indexes(std::uint32_t root) const;
    void evaluate(IConditionEvaluationCtx& context);
    // Where the context keeps its operands' results for the event: a logical node takes an
    // operand from it when held, and an operand evaluated goes into it when cacheable.
    class OperandMemo {
    public:
        virtual std::optional<EvaluationResult> find(std::uint32_t condition) = 0;
        virtual void store(std::uint32_t condition, EvaluationResult result) = 0;

    protected:
        ~OperandMemo() = default;
    };
    // Only for an indexed root, after evaluate(). With `memo`, the operands are read and kept
    // as the context's evaluation of the root reads and keeps them.
    EvaluationOutcome outcome(std::uint32_t root, OperandMemo* memo = nullptr) const;
    const std::vector<std::uint32_t>& possiblyTrue() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rules
