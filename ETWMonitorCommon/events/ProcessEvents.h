#pragma once
// Events about processes and modules: process life cycle, access to and injection into
// other processes, module loads, drops and references, drivers, module metadata and cloud
// reputation, and where a module was downloaded from.

#include "ETWMonitorCommon/events/BaseEvent.h"

class ProcessEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class OpenProcessEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class CodeInjectionEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class MetadataEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class NimbraEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class DllLoadEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class OriginUrlEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class ModuleDropEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class ReferencedModuleEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class DriverEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};
