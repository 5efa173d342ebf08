#pragma once
// Events about files, file attributes, registry keys and mounted disk images. The file
// operations share BaseFileIoEvent; the three plain file classes differ only in their class,
// which decides the visitor operation and the record a writer makes of them.

#include "ETWMonitorCommon/events/BaseEvent.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class BaseFileIoEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
};

class FileIoCreateEvent : public BaseFileIoEvent {
public:
    using BaseFileIoEvent::BaseFileIoEvent;
    NORVS_EVENT_DISPATCH();
};

class FileIoInfoEvent : public BaseFileIoEvent {
public:
    using BaseFileIoEvent::BaseFileIoEvent;
    NORVS_EVENT_DISPATCH();
};

class FileRenameEvent : public FileIoInfoEvent {
public:
    using FileIoInfoEvent::FileIoInfoEvent;
    NORVS_EVENT_DISPATCH();
};

class FileIoReadWriteEvent : public BaseFileIoEvent {
public:
    using BaseFileIoEvent::BaseFileIoEvent;
    NORVS_EVENT_DISPATCH();
};

class FileAttributeEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class RegistryEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};

class WinVirtualDiskMountedEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();
};
