#pragma once
// All that conditions and property providers learn about what is being evaluated: the
// event and its operation, the process the evaluation is positioned on, the computer, and
// the evaluation of further conditions of the pool by index (where results are memoised).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rules/engine/OperationType.h"

class BaseEvent;
class ProcessInfo;
class INode;

namespace rules {

// Low byte an EvaluationResult, bit 8 set when the result may be kept for the process.
using EvaluationOutcome = std::uint16_t;

// Where an evaluation stands, as getEvent, getProcess, getProcessLevel and
// getProcessDistance give it.
struct ProcessPosition {
    const BaseEvent* event = nullptr;
    const ProcessInfo* process = nullptr;
    std::uint32_t level = 0;
    std::uint32_t distance = 0;
};

class IConditionEvaluationCtx {
public:
    virtual ~IConditionEvaluationCtx() = default;

    // `outer` is the context nested conditions are handed, so that a wrapper sees them too.
    virtual EvaluationOutcome evaluateCondition(IConditionEvaluationCtx& outer,
                                                std::uint32_t conditionIndex) = 0;
    virtual EvaluationOutcome evaluateProcessCondition(IConditionEvaluationCtx& outer,
                                                       std::uint32_t conditionIndex) = 0;
    virtual bool allowsShortCircuit() const = 0;
    virtual bool setProcess(const std::shared_ptr<ProcessInfo>* process) = 0;
    virtual bool setParentProcess(const std::shared_ptr<ProcessInfo>* process) = 0;
    // (found, distance of the ancestor reached)
    virtual std::pair<bool, std::uint32_t> nextAncestor(bool unique) = 0;
    virtual bool setupTargetProcessOperation(const std::shared_ptr<ProcessInfo>* process) = 0;
    virtual const BaseEvent* getEvent() const = 0;
    virtual EOperationType getOperationType() const = 0;
    virtual bool isNamedOperation() const = 0;
    virtual const std::shared_ptr<INode>& getComputer() const = 0;
    virtual const ProcessInfo* getProcess() const = 0;
    virtual std::uint32_t getProcessLevel() const = 0;
    virtual std::uint32_t getProcessDistance() const = 0;
    // The four above in one call: a provider binds itself again for every comparison on a
    // process it is bound to, and asked through four calls where one does (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 8,000 bindings 0.372 M instructions to
    // 0.358 M, the rules host 8.09 M to 8.05 M, the local filter 2.03 M to 2.01 M).
    virtual ProcessPosition getProcessPosition() const {
        return {getEvent(), getProcess(), getProcessLevel(), getProcessDistance()};
    }
    // Positioned on a process as subject: the process stage, a process creation, the
    // parent or an ancestor.
    virtual bool isProcessScope() const = 0;
    virtual std::wstring describeCondition(
        std::uint32_t conditionIndex, const std::optional<std::wstring>& actualValue) const = 0;
    // (accumulated stage bits, whether the bits are new)
    virtual std::pair<std::uint64_t, bool> markStages(
        std::uint64_t stages, const std::shared_ptr<ProcessInfo>* process) = 0;
};

}  // namespace rules
