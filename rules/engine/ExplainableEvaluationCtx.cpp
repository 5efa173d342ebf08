/*
 * Brackets each condition evaluation with a begin and an end call on the builder, which keeps the
 * nodes of one site as a flat list with parents ahead of their children. Moving the wrapped
 * context to another process or operation writes the finished site to the shared text and starts a
 * new one. The wrapped context has to move first, because the new site takes its process from it.
 * explanationText writes the last site and adds the outer frame.
 */
#include "rules/engine/ExplainableEvaluationCtx.h"

#include <utility>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "rules/engine/IPropertiesProvider.h"

namespace rules {

namespace {

std::wstring indentBy(std::uint64_t count) {
    return std::wstring(static_cast<std::size_t>(count), L' ');
}

}  // namespace

// Appends the node before its evaluation runs, so a parent precedes its children in the list. Each
// call needs a matching end, which fills in the node and restores the depth.
std::size_t ExplanationBuilder::begin(std::uint32_t condition) {
    ExplanationNode node;
    node.depth = depth_;
    node.condition = condition;
    nodes_.push_back(std::move(node));
    ++depth_;
    return nodes_.size() - 1;
}

void ExplanationBuilder::end(std::size_t index, EvaluationOutcome outcome) {
    ExplanationNode& node = nodes_[index];
    // Numbers are given on completion: with two leaf children, the leaves get 0 and 1 and their
    // parent gets 2.
    node.id = counter_++;
    // The result is the low byte of the outcome; the higher bits are not recorded.
    node.result = static_cast<EvaluationResult>(outcome & 0xFF);
    // Whatever was appended since this node began is its descendants. A parent at 0 with leaves at
    // 1 and 2 gets the range 1 up to 3, end excluded; the leaf at 1 gets the empty range 2 to 2.
    node.firstChild = index + 1;
    node.endChild = nodes_.size();
    // Stored now because the site is printed later, when the context has already moved on.
    node.actualValue = inner_->conditionAt(node.condition).valueText();
    --depth_;
}

void ExplanationBuilder::startSite(std::wstring label) {
    // The old site must be written before its process and label are replaced.
    closeSite();
    process_ = inner_->getProcess();
    label_ = std::move(label);
}

void ExplanationBuilder::closeSite() {
    if (!nodes_.empty() && process_ != nullptr) {
        *out_ += indentBy(2) + label_ + L"[" + process_->imageFileName() + L"]: {\n";
        printNode(0);
        *out_ += indentBy(2) + L"} = " + evaluationResultName(nodes_[0].result) + L"\n";
    }
    depth_ = 1;
    counter_ = 0;
    nodes_.clear();
    process_ = nullptr;
    label_.clear();
}

std::size_t ExplanationBuilder::printNode(std::size_t index) {
    // Copied: printing the children does not change the vector, but keeps this readable.
    const ExplanationNode node = nodes_[index];
    *out_ += indentBy(2 * node.depth + 2) +
             inner_->describeCondition(node.condition, node.actualValue) + L"(" +
             std::to_wstring(node.id) + L")";
    const bool hasChildren = node.firstChild != node.endChild;
    if (hasChildren) {
        *out_ += L" {\n";
        // The range covers all descendants, not just direct children, so each call returns where
        // the next sibling starts.
        for (std::size_t child = node.firstChild; child < node.endChild;) {
            child = printNode(child);
        }
        *out_ += indentBy(2 * node.depth + 2) + L"}";
    }
    *out_ += std::wstring(L" = ") + evaluationResultName(node.result) + L",\n";
    return hasChildren ? node.endChild : node.firstChild;
}

ExplainableEvaluationCtx::ExplainableEvaluationCtx(EvaluationCtx* inner)
    : inner_(inner), builder_(inner, &text_) {
    text_.reserve(500);
}

EvaluationOutcome ExplainableEvaluationCtx::evaluateCondition(IConditionEvaluationCtx& outer,
                                                              std::uint32_t conditionIndex) {
    const std::size_t node = builder_.begin(conditionIndex);
    const EvaluationOutcome outcome = inner_->evaluateCondition(outer, conditionIndex);
    builder_.end(node, outcome);
    return outcome;
}

EvaluationOutcome ExplainableEvaluationCtx::evaluateProcessCondition(IConditionEvaluationCtx& outer,
                                                                     std::uint32_t conditionIndex) {
    // A cached answer does not bind the provider, and the actual value is read from it.
    if (IPropertiesProvider* provider = inner_->conditionAt(conditionIndex).provider()) {
        provider->setContext(*inner_);
    }
    const std::size_t node = builder_.begin(conditionIndex);
    const EvaluationOutcome outcome = inner_->evaluateProcessCondition(outer, conditionIndex);
    builder_.end(node, outcome);
    return outcome;
}

bool ExplainableEvaluationCtx::setProcess(const std::shared_ptr<ProcessInfo>* process) {
    const bool positioned = inner_->setProcess(process);
    builder_.startSite(L"Process");
    return positioned;
}

bool ExplainableEvaluationCtx::setParentProcess(const std::shared_ptr<ProcessInfo>* process) {
    const bool positioned = inner_->setParentProcess(process);
    builder_.startSite(L"Parent");
    return positioned;
}

std::pair<bool, std::uint32_t> ExplainableEvaluationCtx::nextAncestor(bool unique) {
    const auto found = inner_->nextAncestor(unique);
    // The distance is read after the move, so the label carries that of the new position.
    builder_.startSite(L"Ancestor#" + std::to_wstring(inner_->getProcessDistance()) +
                       (unique ? L"(unique)" : L""));
    return found;
}

bool ExplainableEvaluationCtx::setupTargetProcessOperation(
    const std::shared_ptr<ProcessInfo>* process) {
    const bool positioned = inner_->setupTargetProcessOperation(process);
    builder_.startSite(std::wstring(operationTypeName(inner_->getOperationType())));
    return positioned;
}

std::string ExplainableEvaluationCtx::explanationText(bool isExclusion, const std::string& name,
                                                      EvaluationResult result) {
    // Writes the pending site and empties the node list, so a repeated call adds no site twice.
    builder_.closeSite();
    return std::string(isExclusion ? "Exclusion" : "Rule") + "[" + name + "]: {\n" +
           utils::wideToUtf8(text_) + "} = " + utils::wideToUtf8(evaluationResultName(result)) +
           "\n";
}

}  // namespace rules
