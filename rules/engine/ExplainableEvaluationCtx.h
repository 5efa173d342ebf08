#pragma once
// Evaluation with a record of what was evaluated: ExplainableEvaluationCtx wraps the
// evaluator's EvaluationCtx, forwards every operation to it, and records per site (the
// process, its parent, an ancestor, the operation) which conditions were evaluated, nested
// as the condition trees nest, with each result and the property value seen. The record
// becomes an indented text for logs and diagnostic dumps.
//
// One object per explained evaluation of a rule or exclusion; it borrows the wrapped
// context and serves one thread. Only the first top-level evaluation of a site is written,
// and a site without a process is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/conditions/ICondition.h"
#include "rules/engine/ConditionEvaluationCtx.h"

namespace rules {

struct ExplanationNode {
    std::uint64_t depth = 0;
    std::uint64_t id = 0;  // post-order number within the site
    std::uint32_t condition = 0;
    EvaluationResult result = EvaluationResult::Uninit;
    std::uint64_t firstChild = 0;
    std::uint64_t endChild = 0;
    std::optional<std::wstring> actualValue;
};

class ExplanationBuilder {
public:
    ExplanationBuilder(EvaluationCtx* inner, std::wstring* out) : inner_(inner), out_(out) {}

    // The index of the new node.
    std::size_t begin(std::uint32_t condition);
    void end(std::size_t node, EvaluationOutcome outcome);
    // Writes the current site (when it has a process and nodes) and starts `label`.
    void startSite(std::wstring label);
    void closeSite();

private:
    std::size_t printNode(std::size_t index);

    EvaluationCtx* inner_;
    std::wstring* out_;
    std::wstring label_;
    const ProcessInfo* process_ = nullptr;
    std::uint64_t depth_ = 1;
    std::uint64_t counter_ = 0;
    std::vector<ExplanationNode> nodes_;
};

class ExplainableEvaluationCtx final : public IConditionEvaluationCtx {
public:
    explicit ExplainableEvaluationCtx(EvaluationCtx* inner);

    EvaluationOutcome evaluateCondition(IConditionEvaluationCtx& outer,
                                        std::uint32_t conditionIndex) override;
    EvaluationOutcome evaluateProcessCondition(IConditionEvaluationCtx& outer,
                                               std::uint32_t conditionIndex) override;
    bool allowsShortCircuit() const override { return inner_->allowsShortCircuit(); }
    bool setProcess(const std::shared_ptr<ProcessInfo>* process) override;
    bool setParentProcess(const std::shared_ptr<ProcessInfo>* process) override;
    std::pair<bool, std::uint32_t> nextAncestor(bool unique) override;
    bool setupTargetProcessOperation(const std::shared_ptr<ProcessInfo>* process) override;
    const BaseEvent* getEvent() const override { return inner_->getEvent(); }
    EOperationType getOperationType() const override { return inner_->getOperationType(); }
    bool isNamedOperation() const override { return inner_->isNamedOperation(); }
    const std::shared_ptr<INode>& getComputer() const override { return inner_->getComputer(); }
    const ProcessInfo* getProcess() const override { return inner_->getProcess(); }
    std::uint32_t getProcessLevel() const override { return inner_->getProcessLevel(); }
    std::uint32_t getProcessDistance() const override { return inner_->getProcessDistance(); }
    ProcessPosition getProcessPosition() const override { return inner_->getProcessPosition(); }
    bool isProcessScope() const override { return inner_->isProcessScope(); }
    std::wstring describeCondition(std::uint32_t conditionIndex,
                                   const std::optional<std::wstring>& actualValue) const override {
        return inner_->describeCondition(conditionIndex, actualValue);
    }
    std::pair<std::uint64_t, bool> markStages(
        std::uint64_t stages, const std::shared_ptr<ProcessInfo>* process) override {
        return inner_->markStages(stages, process);
    }

    // Closes the last site and returns the whole explanation:
    // "<Rule|Exclusion>[name]: {\n<sites>} = <result>\n". The record is kept.
    std::string explanationText(bool isExclusion, const std::string& name, EvaluationResult result);

private:
    EvaluationCtx* inner_;
    std::wstring text_;
    ExplanationBuilder builder_;
};

}  // namespace rules
