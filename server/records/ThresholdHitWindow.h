#pragma once
// The threshold window search over the hits the server stores for one rule and aggregation
// key, with what each hit's alarm counts for each cardinality dimension: its computer name,
// rule name, process, parent process and module (the numbers as decimal text), its process
// command line, its parent process's command line as the database stores it for the alarm,
// its user name and its category (empty when it has none).
//
// The search only reads: the hits stay as they are, the database is asked only for parent
// process command lines, each alarm's once per search. An error of the data access (a
// dbc::SQLException once its retries are spent) leaves the search through the caller.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rules/engine/ExtendedIncidentRules.h"
#include "server/records/ThresholdHitRecords.h"

namespace da {

class IDataAccess;
struct Alarm;

// The text `alarm` counts for the cardinality dimension `dimension` (0-8, the order of
// hvr::threshold::kCardinalityDimensionNames); empty for any other number. The parent process
// command line is read through `access` by the alarm's id, empty when the database holds none
// for it (no parent, or a parent without a command line).
std::string thresholdDimensionValue(const Alarm& alarm, int dimension, IDataAccess& access);

// A stored hit's time in microseconds, as the searches read a record's time. Here rather than
// beside the record, which the data-access interface carries into most of the data layer.
inline std::int64_t incidentRecordTime(const StoredThresholdHit& hit) {
    return hit.triggerTime.time_since_epoch().count();
}

}  // namespace da

namespace hvr::threshold {

using StoredHitPosition = da::StoredThresholdHits::const_iterator;

// The first window of stored hits from `cursor` that holds at least `count` hits within
// `interval` microseconds of its first and meets `cardinality` (see ExtendedIncidentSearch.h):
// (first hit, position after the last), the cursor moved to the second; (end, end) with the
// cursor at the end when none does. `access` must not be null (std::invalid_argument).
std::pair<StoredHitPosition, StoredHitPosition> findThresholdWindow(
    StoredHitPosition& cursor, StoredHitPosition end, const Cardinality& cardinality,
    std::uint64_t interval, std::uint32_t count, const std::shared_ptr<da::IDataAccess>& access);

}  // namespace hvr::threshold
