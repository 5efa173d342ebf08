#include "server/records/ThresholdHitWindow.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "rules/engine/ExtendedIncidentSearch.h"
#include "server/IDataAccess.h"
#include "server/records/AlarmRecords.h"

namespace {

using hvr::threshold::kCardinalityDimensionNames;

constexpr int kParentProcessCommandLineDimension = 6;

// The numbers of the switch below are the names' places.
static_assert(kCardinalityDimensionNames[0] == std::string_view("computerName"));
static_assert(kCardinalityDimensionNames[1] == std::string_view("ruleName"));
static_assert(kCardinalityDimensionNames[2] == std::string_view("process"));
static_assert(kCardinalityDimensionNames[3] == std::string_view("parentProcess"));
static_assert(kCardinalityDimensionNames[4] == std::string_view("module"));
static_assert(kCardinalityDimensionNames[5] == std::string_view("processCommandLine"));
static_assert(kCardinalityDimensionNames[kParentProcessCommandLineDimension] ==
              std::string_view("parentProcessCommandLine"));
static_assert(kCardinalityDimensionNames[7] == std::string_view("username"));
static_assert(kCardinalityDimensionNames[8] == std::string_view("category"));

}  // namespace

namespace da {

std::string thresholdDimensionValue(const Alarm& alarm, int dimension, IDataAccess& access) {
    switch (dimension) {
        case 0:
            return alarm.computerName;
        case 1:
            return alarm.ruleName;
        case 2:
            return std::to_string(alarm.processId);
        case 3:
            return std::to_string(alarm.parentProcessId);
        case 4:
            return std::to_string(alarm.moduleId);
        case 5:
            return alarm.processCommandLine;
        case kParentProcessCommandLineDimension: {
            std::string commandLine;
            access.getAlarmParentProcessCommandLine(alarm.id, &commandLine);
            return commandLine;
        }
        case 7:
            return alarm.processUser;
        case 8:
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
        const auto [known, added] = parentCommandLines.try_emplace(hit.alarm->id);
        if (added) {
            known->second = da::thresholdDimensionValue(*hit.alarm, dimension, *access);
        }
        return known->second;
    };
    return findThresholdWindow(cursor, end, cardinality, interval, count, valueOf);
}

}  // namespace hvr::threshold
