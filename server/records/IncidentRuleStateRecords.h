#pragma once
// The working state of the extended incident rules as the data layer keeps it between runs of
// their evaluator: the keys of stored rule matches with the sequence steps of each, threshold
// evaluation states, and the containers the reads fill, all allocating under one tracking tag.
// Plain values; no JSON form.

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"

namespace hvr {

// The tag under which the rule-state containers count their memory.
struct RuleStateAllocationTag {};
template <typename T>
using RuleStateAllocator = hvalloc::track::LoggingAllocator<T, RuleStateAllocationTag>;
using RuleStateTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Orders by rule, then hash bytes (unsigned, first byte most significant), then scope: the
// other members of a key ride along with the first row that made it.
template <typename Key>
bool ruleStateKeyLess(const Key& a, const Key& b) {
    if (a.ruleId != b.ruleId) {
        return a.ruleId < b.ruleId;
    }
    const std::uint8_t* left = a.aggregateHash.buffer().data();
    const std::uint8_t* right = b.aggregateHash.buffer().data();
    // memcmp compares as unsigned bytes, and libc++ before 17 has no
    // lexicographical_compare_three_way.
    const int bytes = std::memcmp(left, right, 20);
    if (bytes != 0) {
        return bytes < 0;
    }
    return a.scope < b.scope;
}

namespace sequence {

struct SequenceStepKey {
    Sha1Hash aggregateHash;
    std::int32_t ruleId = -1;
    std::chrono::microseconds timeWindow{std::chrono::seconds(60)};
    std::int32_t count = 1;
    std::int32_t scope = 0;
    std::int32_t sequenceStepCount = 0;

    friend bool operator<(const SequenceStepKey& a, const SequenceStepKey& b) {
        return ruleStateKeyLess(a, b);
    }
};

}  // namespace sequence

namespace threshold {

struct EvaluationState;
// A set holds one state per start time.
struct EvaluationStateFoundByStartTime {
    bool operator()(const EvaluationState& a, const EvaluationState& b) const;
};

struct EvaluationState {
    std::int32_t id = -1;
    boost::uuids::uuid kyrUuid{};
    std::chrono::microseconds duration{};
    RuleStateTimePoint startTime{};
    RuleStateTimePoint endTime{};

    using FoundByStartTime = EvaluationStateFoundByStartTime;

    friend bool operator==(const EvaluationState&, const EvaluationState&) = default;
};

struct EvaluationStateReport {
    std::int32_t ruleId = 0;
    Sha1Hash aggregateHash;
    RuleStateTimePoint startTime{};
    RuleStateTimePoint endTime{};
    std::int32_t scope = 0;
};

struct EvaluationRange {
    RuleStateTimePoint start{};
    RuleStateTimePoint end{};
};

inline bool EvaluationStateFoundByStartTime::operator()(const EvaluationState& a,
                                                        const EvaluationState& b) const {
    return a.startTime < b.startTime;
}

using EvaluationStates =
    std::set<EvaluationState, EvaluationStateFoundByStartTime, RuleStateAllocator<EvaluationState>>;

}  // namespace threshold
}  // namespace hvr

namespace da {

// One stored event of a sequence rule's match; a set keeps one per time and step.
struct StoredStepEvent {
    std::uint32_t currentStep = 0;
    hvr::RuleStateTimePoint triggerTime{};
    std::int32_t alarmId = 0;
    std::int64_t matchId = 0;

    friend bool operator<(const StoredStepEvent& a, const StoredStepEvent& b) {
        if (a.triggerTime != b.triggerTime) {
            return a.triggerTime < b.triggerTime;
        }
        return a.currentStep < b.currentStep;
    }
    friend bool operator==(const StoredStepEvent&, const StoredStepEvent&) = default;
};

using StoredStepEvents =
    std::set<StoredStepEvent, std::less<StoredStepEvent>, hvr::RuleStateAllocator<StoredStepEvent>>;
// The stored steps of sequence rules by key.
using SequenceSteps = std::map<
    hvr::sequence::SequenceStepKey, StoredStepEvents, std::less<hvr::sequence::SequenceStepKey>,
    hvr::RuleStateAllocator<std::pair<const hvr::sequence::SequenceStepKey, StoredStepEvents>>>;
using HvrRuleIds = std::set<int, std::less<int>, hvr::RuleStateAllocator<int>>;

}  // namespace da
