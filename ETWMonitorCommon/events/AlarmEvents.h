#pragma once
// Alarms: detections raised on the machine. Every alarm derives from AlarmEvent.

#include "ETWMonitorCommon/events/BaseEvent.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class AlarmEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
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
