#pragma once
// The agent's own events: machine data, rule statistics and sequence steps, processing
// state, incident bookkeeping, actions taken and disposed zombie processes.

#include "ETWMonitorCommon/events/BaseEvent.h"

class MachineDataEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class RuleHitCount : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class ProcessingStateEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class AttachAlarmsToIncidentEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class RuleMatchedSequenceStepEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class RuleMatchedThresholdHitEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class ActionTakenEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class ZombiesDisposedEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};
