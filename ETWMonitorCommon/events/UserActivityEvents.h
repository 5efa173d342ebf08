#pragma once
// Events about user and system activity: user management and logons, WMI activity, script
// content, system API calls and behaviour, services, scheduled tasks, file transfers,
// shadow-copy deletion and device mounts.

#include "ETWMonitorCommon/events/BaseEvent.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class BaseUserActivityEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
};

// Abstract: never instantiated, visited only as one of its subclasses.
class WmiActivityEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
};

class UserManagementActivityEvent : public BaseUserActivityEvent {
public:
    using BaseUserActivityEvent::BaseUserActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class UserLogonActivityEvent : public BaseUserActivityEvent {
public:
    using BaseUserActivityEvent::BaseUserActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class UserRemoteLogonActivityEvent : public UserLogonActivityEvent {
public:
    using UserLogonActivityEvent::UserLogonActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class UserInGroupManagementActivityEvent : public UserManagementActivityEvent {
public:
    using UserManagementActivityEvent::UserManagementActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class WmiPersistenceEvent : public WmiActivityEvent {
public:
    using WmiActivityEvent::WmiActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class WmiExecutionEvent : public WmiActivityEvent {
public:
    using WmiActivityEvent::WmiActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class WmiQueryEvent : public WmiActivityEvent {
public:
    using WmiActivityEvent::WmiActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class AmsiTriggerEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class SystemApiCallEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class BehavioralEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class WinServicesActivityEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class WinScheduledTaskEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class BitsJobAddFileEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class VolumeShadowCopyDeleteEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class USBMountEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};
