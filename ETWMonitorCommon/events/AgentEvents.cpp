/*
 * Builds the agent's own events and gives two of their value types behaviour: machine data can be
 * merged piece by piece, and hit-count keys can be hashed. The constructors only store what they
 * are given, moving where they own the argument, and leave validation to the caller.
 */
#include "ETWMonitorCommon/events/AgentEvents.h"

#include <boost/container_hash/hash.hpp>

MachineDataEvent::MachineDataEvent(const Timestamp& timestamp) : BaseEvent(timestamp) {}

// Later calls win: a known value in the argument replaces the one held here, and the timestamp of
// this event stays as it was. Zero means unknown, so a plugin version with major 0 and minor 5 is
// ignored as a whole.
void MachineDataEvent::merge(const MachineDataEvent& other) {
    if (other.osData) {
        osData = other.osData;
    }
    if (other.pluginVersion.major != 0) {
        pluginVersion = other.pluginVersion;
    }
    // The event-source versions and the first-seen time come from one source and only
    // make sense together.
    if (other.hipsVersionUser != 0) {
        hipsVersionUser = other.hipsVersionUser;
        // Copied even when it is 0, so a kernel version from an earlier source never stays beside
        // a newer user-mode version.
        hipsVersionKernel = other.hipsVersionKernel;
        hipsFirstSeen = other.hipsFirstSeen;
    }
    if (other.scannerVersion != 0) {
        scannerVersion = other.scannerVersion;
    }
}

// An empty optional is kept as such and differs from a present value whose four versions are all
// 0.
ProcessingStateEvent::ProcessingStateEvent(
    const std::optional<EventsEvaluatedWith>& eventsEvaluatedWith)
    : eventsEvaluatedWith(eventsEvaluatedWith) {}

// Covers the same three fields that the key's equality compares, so equal keys hash equally. A
// field added here must also take part in the equality, or equal keys could land in different
// buckets.
std::size_t hash_value(const RuleHitCountKey& key) {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.ruleId);
    boost::hash_combine(seed, key.isEnabled);
    boost::hash_combine(seed, key.isExclusion);
    return seed;
}

RuleHitCount::RuleHitCount(const Timestamp& timestamp, const RuleHitCountKey& key,
                           std::int32_t count)
    : BaseEvent(timestamp), key(key), count(count) {}

// The step carries a triggerTime of its own; it is stored beside the event's timestamp and the two
// are not compared.
RuleMatchedSequenceStepEvent::RuleMatchedSequenceStepEvent(const Timestamp& timestamp,
                                                           const SequenceStepInfo& step)
    : BaseEvent(timestamp), SequenceStepInfo(step) {}

RuleMatchedThresholdHitEvent::RuleMatchedThresholdHitEvent(const Timestamp& timestamp,
                                                           const RuleMatchInfo& hit)
    : BaseEvent(timestamp), RuleMatchInfo(hit) {}

ActionTakenEvent::ActionTakenEvent(const Timestamp& timestamp, std::int64_t subjectId,
                                   std::int32_t subjectType, TakenAction actionType,
                                   std::int32_t actionStatus)
    : BaseEvent(timestamp),
      subjectId(subjectId),
      subjectType(subjectType),
      actionType(std::move(actionType)),
      actionStatus(actionStatus) {}

AttachAlarmsToIncidentEvent::AttachAlarmsToIncidentEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
    std::int32_t firstValue, std::int32_t secondValue)
    : BaseEvent(process, timestamp), firstValue(firstValue), secondValue(secondValue) {}

// Takes over the caller's vector, so the shared references move into the event without being
// counted again.
ZombiesDisposedEvent::ZombiesDisposedEvent(std::vector<std::shared_ptr<ProcessInfo>>&& processes)
    : processes(std::move(processes)) {}
