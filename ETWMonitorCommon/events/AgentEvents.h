#pragma once
// The agent's own events: machine data, rule statistics and sequence steps, processing
// state, incident bookkeeping, actions taken and disposed zombie processes. Except
// AttachAlarmsToIncidentEvent none belongs to a process, and ProcessingStateEvent and
// ZombiesDisposedEvent carry timestamp 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/VersionAndSize.h"
#include "ETWMonitorCommon/events/BaseEvent.h"

// The operating system and network interfaces of the machine.
struct MachineOsData {
    template <typename InterfaceRange>
    MachineOsData(machine_data::OsVersion osVersion, machine_data::OsFamily osFamily,
                  std::int32_t osArchitecture, std::string&& osName, bool osIsServer,
                  const InterfaceRange& interfaces)
        : osVersion(std::move(osVersion)),
          osFamily(osFamily),
          osArchitecture(osArchitecture),
          osName(std::move(osName)),
          osIsServer(osIsServer),
          interfaces(std::begin(interfaces), std::end(interfaces)) {}

    machine_data::OsVersion osVersion;
    machine_data::OsFamily osFamily;
    std::int32_t osArchitecture;
    std::string osName;  // UTF-8
    bool osIsServer;
    std::vector<machine_data::InterfaceData> interfaces;
};

class MachineDataEvent : public BaseEvent {
public:
    explicit MachineDataEvent(const Timestamp& timestamp);
    NORVS_EVENT_DISPATCH();

    // Takes what `other` knows: its osData when present, its plugin version when the major
    // part is not 0, its event-source versions and first-seen time (as one group) when the
    // user-mode version is not 0, its scanner version when not 0. Everything else stays.
    void merge(const MachineDataEvent& other);

    std::optional<MachineOsData> osData;
    utils::NorvProductVersion pluginVersion;
    std::uint32_t hipsVersionUser = 0;
    std::uint32_t hipsVersionKernel = 0;
    std::uint32_t scannerVersion = 0;
    Timestamp hipsFirstSeen{};
};

// The data versions that the events after a ProcessingStateEvent were evaluated with.
struct EventsEvaluatedWith {
    std::int32_t rulesVersion = 0;
    std::int32_t exclusionsVersion = 0;
    std::int32_t safeFlagsVersion = 0;
    std::int32_t modulesTagsVersion = 0;
    friend bool operator==(const EventsEvaluatedWith&, const EventsEvaluatedWith&) = default;
};

class ProcessingStateEvent : public BaseEvent {
public:
    explicit ProcessingStateEvent(const std::optional<EventsEvaluatedWith>& eventsEvaluatedWith);
    NORVS_EVENT_DISPATCH();

    std::optional<EventsEvaluatedWith> eventsEvaluatedWith;
};

// Which rule or exclusion a hit count is for.
struct RuleHitCountKey {
    RuleHitCountKey(std::int32_t ruleId, bool isExclusion, bool isEnabled)
        : ruleId(ruleId), isExclusion(isExclusion), isEnabled(isEnabled) {}

    std::int32_t ruleId;
    bool isExclusion;
    bool isEnabled;

    friend bool operator==(const RuleHitCountKey&, const RuleHitCountKey&) = default;
};

// boost::hash_combine from seed 0 over ruleId, isEnabled and isExclusion, in this order.
std::size_t hash_value(const RuleHitCountKey& key);

template <>
struct std::hash<RuleHitCountKey> {
    std::size_t operator()(const RuleHitCountKey& key) const noexcept { return hash_value(key); }
};

class RuleHitCount : public BaseEvent {
public:
    RuleHitCount(const Timestamp& timestamp, const RuleHitCountKey& key, std::int32_t count);
    NORVS_EVENT_DISPATCH();

    RuleHitCountKey key;
    std::int32_t count;
};

// One hit of a threshold rule, and the first part of a step of a sequence rule.
struct RuleMatchInfo {
    std::int32_t ruleId = 0;
    boost::uuids::uuid alarmUuid{};
    std::array<std::uint8_t, 20> aggregateHash{};  // SHA-1 over the step's subjects
    BaseEvent::Timestamp triggerTime{};
};

struct SequenceStepInfo : RuleMatchInfo {
    std::uint32_t sequenceStepCount = 0;
    std::uint32_t currentStep = 0;
};

class RuleMatchedSequenceStepEvent : public BaseEvent, public SequenceStepInfo {
public:
    RuleMatchedSequenceStepEvent(const Timestamp& timestamp, const SequenceStepInfo& step);
    NORVS_EVENT_DISPATCH();
};

class RuleMatchedThresholdHitEvent : public BaseEvent, public RuleMatchInfo {
public:
    RuleMatchedThresholdHitEvent(const Timestamp& timestamp, const RuleMatchInfo& hit);
    NORVS_EVENT_DISPATCH();
};

// An action without details.
struct NoActionDetails {
    friend bool operator==(const NoActionDetails&, const NoActionDetails&) = default;
};
// A submission to the cloud sandbox, with the key that recognises a repeated one.
struct SandboxSubmissionAction {
    std::optional<std::array<std::uint8_t, 32>> submissionHashKey;
    friend bool operator==(const SandboxSubmissionAction&,
                           const SandboxSubmissionAction&) = default;
};
using TakenAction = std::variant<NoActionDetails, SandboxSubmissionAction>;

class ActionTakenEvent : public BaseEvent {
public:
    ActionTakenEvent(const Timestamp& timestamp, std::int64_t subjectId, std::int32_t subjectType,
                     TakenAction actionType, std::int32_t actionStatus);
    NORVS_EVENT_DISPATCH();

    std::int64_t subjectId;
    std::int32_t subjectType;
    TakenAction actionType;
    std::int32_t actionStatus;
};

// No component builds it and the event log keeps no record of it.
class AttachAlarmsToIncidentEvent : public BaseEvent {
public:
    AttachAlarmsToIncidentEvent(const std::shared_ptr<ProcessInfo>& process,
                                const Timestamp& timestamp, std::int32_t firstValue,
                                std::int32_t secondValue);
    NORVS_EVENT_DISPATCH();

    std::int32_t firstValue;
    std::int32_t secondValue;
};

// Zombie processes removed from the process table; the event keeps their records alive.
class ZombiesDisposedEvent : public BaseEvent {
public:
    explicit ZombiesDisposedEvent(std::vector<std::shared_ptr<ProcessInfo>>&& processes);
    NORVS_EVENT_DISPATCH();

    std::vector<std::shared_ptr<ProcessInfo>> processes;
};
