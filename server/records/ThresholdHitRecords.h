#pragma once
// The stored hits of threshold rules as their evaluator reads them back: the key of a rule's
// hits (rule, aggregate hash and scope, with the rule's count, time window and cardinality) and
// one hit with the alarm it raised, and the map of both that the read fills. Plain values; no
// JSON form.

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/records/AlarmRecords.h"
#include "server/records/IncidentRuleStateRecords.h"

namespace hvr::threshold {

struct ThresholdHitKey {
    Sha1Hash aggregateHash;
    std::int32_t ruleId = -1;
    std::chrono::microseconds timeWindow{std::chrono::seconds(60)};
    std::int32_t count = 1;
    std::int32_t scope = 0;
    Cardinality cardinality;

    // The order of every rule-state key: the other members ride along with the first row that
    // made the key.
    friend bool operator<(const ThresholdHitKey& a, const ThresholdHitKey& b) {
        return ruleStateKeyLess(a, b);
    }
};

}  // namespace hvr::threshold

namespace da {

// One hit of a threshold rule; it alone owns its alarm, so it moves and is never copied.
struct StoredThresholdHit {
    std::int64_t matchId = -1;
    std::unique_ptr<Alarm> alarm = std::make_unique<Alarm>();
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> triggerTime{};

    // A set keeps one hit per time and match id.
    friend bool operator<(const StoredThresholdHit& a, const StoredThresholdHit& b) {
        if (a.triggerTime != b.triggerTime) {
            return a.triggerTime < b.triggerTime;
        }
        return a.matchId < b.matchId;
    }
};

// The hits of threshold rules by key, counted by the tracking allocator under the hit's type.
template <typename T>
using ThresholdHitsAllocator = hvalloc::track::LoggingAllocator<T, StoredThresholdHit>;
using StoredThresholdHits = std::set<StoredThresholdHit, std::less<StoredThresholdHit>,
                                     ThresholdHitsAllocator<StoredThresholdHit>>;
using ThresholdHits = std::map<
    hvr::threshold::ThresholdHitKey, StoredThresholdHits,
    std::less<hvr::threshold::ThresholdHitKey>,
    ThresholdHitsAllocator<std::pair<const hvr::threshold::ThresholdHitKey, StoredThresholdHits>>>;

}  // namespace da
