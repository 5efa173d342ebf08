/*
 * Supplies the threshold window search with the text each stored hit counts for a cardinality
 * dimension. The search calls back for a hit and a dimension number; most answers come straight
 * from the hit's alarm, and a parent command line comes from the database through a cache that
 * lives for one search. Dimension numbers are derived from the name table at compile time, so the
 * switch follows the table's order.
 */
#include "server/records/ThresholdHitWindow.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "rules/engine/ExtendedIncidentSearch.h"
#include "server/IDataAccess.h"
#include "server/records/AlarmRecords.h"

namespace {

// A dimension's number by its name, for the switch below; a name that is not one fails the
// build.
consteval int dimensionNamed(std::string_view name) {
    for (std::size_t i = 0; i < hvr::threshold::kCardinalityDimensionNames.size(); ++i) {
        if (hvr::threshold::kCardinalityDimensionNames[i] == name) {
            return static_cast<int>(i);
        }
    }
    // Reached only for an unknown name; a throw cannot be part of a constant evaluation, so a
    // misspelt case label stops compilation.
    throw std::invalid_argument("no such cardinality dimension");
}

constexpr int kParentProcessCommandLineDimension = dimensionNamed("parentProcessCommandLine");

}  // namespace

namespace da {

std::string thresholdDimensionValue(const Alarm& alarm, int dimension, IDataAccess& access) {
    switch (dimension) {
        case dimensionNamed("computerName"):
            return alarm.computerName;
        case dimensionNamed("ruleName"):
            return alarm.ruleName;
        case dimensionNamed("process"):
            return std::to_string(alarm.processId);
        case dimensionNamed("parentProcess"):
            return std::to_string(alarm.parentProcessId);
        case dimensionNamed("module"):
            return std::to_string(alarm.moduleId);
        case dimensionNamed("processCommandLine"):
            return alarm.processCommandLine;
        case kParentProcessCommandLineDimension: {
            // Stays empty if the call below stores nothing in it.
            std::string commandLine;
            access.getAlarmParentProcessCommandLine(alarm.id, &commandLine);
            return commandLine;
        }
        case dimensionNamed("username"):
            return alarm.processUser;
        case dimensionNamed("category"):
            return alarm.category.value_or(std::string());
        default:
            return {};
    }
}

}  // namespace da

namespace hvr::threshold {

std::pair<StoredHitPosition, StoredHitPosition> findThresholdWindow(
    StoredHitPosition& cursor, StoredHitPosition end, const Cardinality& cardinality,
    std::uint64_t interval, std::uint32_t count, const std::shared_ptr<da::IDataAccess>& access) {
    // Checked before the search starts, so the cursor has not moved when this throws, and a null
    // is refused even where no command line would be read.
    if (access == nullptr) {
        throw std::invalid_argument("findThresholdWindow: no data access");
    }
    // A hit is looked at again in every window that holds it; its parent's command line is
    // read once.
    std::unordered_map<std::int32_t, std::string> parentCommandLines;
    const auto valueOf = [&](const da::StoredThresholdHit& hit, int dimension) {
        if (dimension != kParentProcessCommandLineDimension) {
            return da::thresholdDimensionValue(*hit.alarm, dimension, *access);
        }
        // The entry is added empty and filled only the first time: alarm 7 seen in three windows
        // is read once and answered twice from the map. If the read throws, the empty entry goes
        // away with the map.
        const auto [known, added] = parentCommandLines.try_emplace(hit.alarm->id);
        if (added) {
            known->second = da::thresholdDimensionValue(*hit.alarm, dimension, *access);
        }
        // The lambda's deduced return type is std::string, so the search gets a copy, not a
        // reference into the map.
        return known->second;
    };
    // The callable as last argument selects the general search instead of this overload; it moves
    // the caller's cursor directly.
    return findThresholdWindow(cursor, end, cardinality, interval, count, valueOf);
}

}  // namespace hvr::threshold
