#pragma once
// Extended incident rules: a rule whose definition holds a sequence or a threshold feeds
// sequence steps or threshold hits that the server combines into incidents. These are the
// records that describe such a rule and the name tables of their properties. Plain values;
// the tables are constant and may be read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/blank.hpp>
#include <boost/variant.hpp>

class ISerializer;

namespace hvr {

// What the incidents of an extended incident rule are grouped by; none for a name that is
// not in the table.
enum class AggregationKind : std::int32_t {
    none = 0,
    Process = 1,
    ParentProcess = 2,
    Computer = 3,
};

// Exact (case-sensitive) lookup of "Process", "ParentProcess" and "Computer".
AggregationKind aggregationKindFromName(std::string_view name);

inline constexpr std::uint64_t kDefaultIncidentWindow = 60'000'000;  // microseconds

namespace sequence {

struct SequenceRuleDefinition {
    SequenceRuleDefinition() = default;
    SequenceRuleDefinition(std::int32_t count, std::uint64_t maxSpan,
                           std::vector<AggregationKind> aggregateOn)
        : count(count), maxSpan(maxSpan), aggregateOn(std::move(aggregateOn)) {}

    std::int32_t count = 1;
    std::uint64_t maxSpan = kDefaultIncidentWindow;  // microseconds
    std::vector<AggregationKind> aggregateOn;        // in document order
    // This rule's position among the sequence's detections and their number; set by the
    // engine.
    std::int32_t stepIndex = 0;
    std::int32_t stepCount = 1;

    friend bool operator==(const SequenceRuleDefinition&, const SequenceRuleDefinition&) = default;
};

}  // namespace sequence

namespace threshold {

// The alarm attributes whose distinct values a threshold window counts.
inline constexpr std::array<std::string_view, 9> kCardinalityDimensionNames{
    "computerName",
    "ruleName",
    "process",
    "parentProcess",
    "module",
    "processCommandLine",
    "parentProcessCommandLine",
    "username",
    "category"};
inline constexpr int kCardinalityDimensionCount = 9;

// Exact lookup of a dimension name: its index 0-8.
std::optional<int> cardinalityDimensionFromName(std::string_view name);

// How many distinct values each dimension needs in one window, and the largest of these.
// Every limit starts at 1.
class Cardinality {
public:
    Cardinality() { limits_.fill(1); }

    // Stores the limit of dimension `index` (0-8) and raises the largest limit to it; it
    // never lowers the largest one. An index outside 0-8 is ignored.
    void setLimit(int index, std::uint32_t value);
    std::uint32_t limit(int index) const { return limits_.at(static_cast<std::size_t>(index)); }
    std::uint32_t largestLimit() const { return limits_[kCardinalityDimensionCount]; }
    // The nine limits in index order as (value, index).
    std::array<std::pair<std::uint32_t, int>, kCardinalityDimensionCount> limits() const;

    friend bool operator==(const Cardinality&, const Cardinality&) = default;

private:
    std::array<std::uint32_t, kCardinalityDimensionCount + 1> limits_{};
};

struct ThresholdRuleDefinition {
    ThresholdRuleDefinition() = default;
    ThresholdRuleDefinition(std::int32_t count, std::uint64_t interval,
                            std::vector<AggregationKind> aggregateOn,
                            const Cardinality& cardinality)
        : count(count),
          interval(interval),
          aggregateOn(std::move(aggregateOn)),
          cardinality(cardinality) {}

    std::int32_t count = 1;
    std::uint64_t interval = kDefaultIncidentWindow;  // microseconds
    std::vector<AggregationKind> aggregateOn;         // in document order
    Cardinality cardinality;

    friend bool operator==(const ThresholdRuleDefinition&,
                           const ThresholdRuleDefinition&) = default;
};

}  // namespace threshold

// None (index 0), a sequence (1) or a threshold (2).
using ExtendedIncidentDefinition = boost::variant<boost::blank, sequence::SequenceRuleDefinition,
                                                  threshold::ThresholdRuleDefinition>;

// True for a sequence or a threshold: the rules that an extended incident evaluator runs.
inline bool isExtendedIncidentRule(const ExtendedIncidentDefinition& definition) {
    return definition.which() == 1 || definition.which() == 2;
}

// The default sequence (kind 1) or threshold (kind 2) definition; none for any other kind.
ExtendedIncidentDefinition defaultDefinitionOfKind(std::uint32_t kind);

// Writes the definition's kind (its alternative index) as an unsigned value under `key`.
void serializeDefinitionKind(ISerializer& serializer, const char* key,
                             const ExtendedIncidentDefinition& definition);

}  // namespace hvr
