#pragma once
// Alarms: detections raised on the machine. Every alarm derives from AlarmEvent.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/EventParts.h"

// Abstract: never instantiated, visited only as one of its subclasses. The score and the
// alarm's UUID come from the TriggeredAlarmContext base; each concrete class fixes its
// alarmType (alarmTypeNames in NameTables.h).
class AlarmEvent : public BaseEvent, public TriggeredAlarmContext {
public:
    AlarmEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
               TriggeredAlarmContext context, std::uint32_t alarmType)
        : BaseEvent(process, timestamp), TriggeredAlarmContext(context), alarmType(alarmType) {}

    std::uint32_t alarmType;
};

class MalwareAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};

class ExploitDetectedAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};

class FirewallDetectionAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};

class BlockedAddressAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};

class CryptoBlockerDetectionAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};

class RuleActivatedAlarmEvent : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    NORVS_EVENT_DISPATCH();
};
