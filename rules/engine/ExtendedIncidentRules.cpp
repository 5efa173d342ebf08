/*
 * Translates the names and kind numbers of extended incident rules into their typed values and
 * keeps the limits of a threshold's cardinality. Unknown names and kinds yield an empty result
 * instead of an error.
 */
#include "rules/engine/ExtendedIncidentRules.h"

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace hvr {

namespace {

struct AggregationKindName {
    std::string_view name;
    AggregationKind kind;
};
constexpr std::array<AggregationKindName, 3> kAggregationKindNames{{
    {"Process", AggregationKind::Process},
    {"ParentProcess", AggregationKind::ParentProcess},
    {"Computer", AggregationKind::Computer},
}};

}  // namespace

AggregationKind aggregationKindFromName(std::string_view name) {
    for (const AggregationKindName& entry : kAggregationKindNames) {
        if (entry.name == name) {
            return entry.kind;
        }
    }
    return AggregationKind::none;
}

namespace threshold {

// The position in the name table is also the slot in Cardinality's limits, so the table's order
// must not change on its own.
std::optional<int> cardinalityDimensionFromName(std::string_view name) {
    for (std::size_t i = 0; i < kCardinalityDimensionNames.size(); ++i) {
        if (kCardinalityDimensionNames[i] == name) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void Cardinality::setLimit(int index, std::uint32_t value) {
    if (index < 0 || index >= kCardinalityDimensionCount) {
        return;
    }
    limits_[static_cast<std::size_t>(index)] = value;
    // The slot after the nine dimensions holds the largest limit. From all ones, setting a limit
    // to 5 raises it to 5, and lowering that same limit to 2 leaves it at 5.
    if (value > limits_[kCardinalityDimensionCount]) {
        limits_[kCardinalityDimensionCount] = value;
    }
}

std::array<std::pair<std::uint32_t, int>, kCardinalityDimensionCount> Cardinality::limits() const {
    std::array<std::pair<std::uint32_t, int>, kCardinalityDimensionCount> result{};
    for (int i = 0; i < kCardinalityDimensionCount; ++i) {
        result[static_cast<std::size_t>(i)] = {limits_[static_cast<std::size_t>(i)], i};
    }
    return result;
}

}  // namespace threshold

// The case numbers must match the order of the variant's alternatives, since
// serializeDefinitionKind writes that index as the kind.
ExtendedIncidentDefinition defaultDefinitionOfKind(std::uint32_t kind) {
    switch (kind) {
        case 1:
            return sequence::SequenceRuleDefinition();
        case 2:
            return threshold::ThresholdRuleDefinition();
        default:
            return boost::blank();
    }
}

void serializeDefinitionKind(ISerializer& serializer, const char* key,
                             const ExtendedIncidentDefinition& definition) {
    // Just the index is written; counts, time spans and grouping are not.
    const auto kind = static_cast<std::uint32_t>(definition.which());
    serializer << ISerializer::key(key);
    serializer.value(ISerializer::WrappedValue<std::uint32_t>(kind));
}

}  // namespace hvr
