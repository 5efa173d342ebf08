#pragma once
// A rule's definition as the evaluator walks it: pool indices of the conditions on the
// process, its ancestors and its operations, grouped by where they apply, with the stage
// bit each operation sets. Bit 0 of a stage mask stands for the process stage, bits 1 to 63
// for the operations in document order. A plain value, read-only once compiled.

#include <array>
#include <cstdint>
#include <vector>

#include "rules/engine/OperationType.h"

namespace rules {

struct AncestorCondition {
    std::int32_t condition = -1;  // pool index, -1 when the element holds no condition
    bool unique = false;          // a run of ancestors with one executable counts as one
    std::int32_t distance = -1;   // -1: at any distance
    friend bool operator==(const AncestorCondition&, const AncestorCondition&) = default;
};

struct OperationCondition {
    std::int32_t condition = -1;
    std::uint64_t stageBits = 0;  // the bits a match of this operation sets
    friend bool operator==(const OperationCondition&, const OperationCondition&) = default;
};

struct CompiledDefinition {
    std::int32_t processCondition = -1;
    // The parent's condition first (distance 1), then every ancestor's in document order.
    std::vector<AncestorCondition> ancestorConditions;
    // By operation type.
    std::array<std::vector<OperationCondition>, kNamedOperationCount> operationConditions;
    std::uint64_t operationStages = 0;
    // False when the operations are joined by OR and there is more than one stage.
    bool allOperationsRequired = true;
};

}  // namespace rules
