#pragma once
// Events about processes and modules: process life cycle, access to and injection into
// other processes, module loads, drops and references, drivers, module metadata and cloud
// reputation, and where a module was downloaded from.
//
// Members a constructor does not take start as stated beside them and are set by the
// producer. Enumerated members keep the source's number; their names are in the tables
// below (NameTables.h), and a number without a row is still a valid value.
//
// Module classes carry the module's database identifier and origin flags (bit 0 downloaded
// from a URL, bit 1 e-mail attachment, bit 2 remote-desktop clipboard paste); both are 0
// until the server's reader sets them from the module's row.

#include <cstdint>
#include <memory>
#include <string>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/PathSourceField.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ModuleMetadata;

class ProcessEvent : public BaseEvent {
public:
    ProcessEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                 std::uint32_t type);
    NORVS_EVENT_DISPATCH();

    // processEventTypeNames; 1, 3 and 40 are starts, 2 and 4 ends.
    std::uint32_t type;
};

class OpenProcessEvent : public BaseEvent {
public:
    OpenProcessEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     std::int32_t processAccessRights);
    NORVS_EVENT_DISPATCH();

    // Bits of processAccessRightNames.
    std::int32_t processAccessRights;
    // The process that was opened; empty means unknown.
    std::shared_ptr<ProcessInfo> targetProcess;
};

class CodeInjectionEvent : public BaseEvent {
public:
    CodeInjectionEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                       std::int32_t type);
    NORVS_EVENT_DISPATCH();

    // codeInjectionTypeNames.
    std::int32_t type;
    std::shared_ptr<ProcessInfo> targetProcess;
};

class DllLoadEvent : public BaseEvent {
public:
    DllLoadEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                 std::int32_t type, Path&& modulePath, const UniqueModuleIdentifier& umid,
                 bool fakeHash);
    NORVS_EVENT_DISPATCH();

    // moduleReferenceTypeNames.
    std::int32_t type;
    std::int64_t moduleId = 0;
    std::uint32_t moduleOriginFlags = 0;
    Path modulePath;
    UniqueModuleIdentifier umid;
    // The hashes were not computed from the file's contents.
    bool fakeHash;
};

class DriverEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();

    Path driverPath;
    UniqueModuleIdentifier umid;
    bool fakeHash = false;
    std::int64_t moduleId = 0;
    std::uint32_t moduleOriginFlags = 0;
    // moduleLoadTypeNames.
    std::uint32_t type = 0;
};

// A process wrote an executable file.
class ModuleDropEvent : public BaseEvent {
public:
    ModuleDropEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                    const UniqueModuleIdentifier& umid);
    NORVS_EVENT_DISPATCH();

    UniqueModuleIdentifier umid;
    std::int64_t moduleId = 0;
    std::uint32_t moduleOriginFlags = 0;
    Path path;
};

// The process referenced a module known only by its hashes.
class ReferencedModuleEvent : public BaseEvent {
public:
    ReferencedModuleEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                          const UniqueModuleIdentifier& umid);
    NORVS_EVENT_DISPATCH();

    UniqueModuleIdentifier umid;
};

// What was collected about a module file; belongs to no process.
class MetadataEvent : public BaseEvent {
public:
    MetadataEvent(const Timestamp& timestamp, std::shared_ptr<ModuleMetadata>&& metadata,
                  Path&& path, PathSourceField pathSourceField);
    NORVS_EVENT_DISPATCH();

    // Shared with the module cache.
    std::shared_ptr<ModuleMetadata> metadata;
    Path path;
    PathSourceField pathSourceField;
};

// The cloud reputation of a module; belongs to no process.
class NimbraEvent : public BaseEvent {
public:
    NimbraEvent(const Timestamp& timestamp, const UniqueModuleIdentifier& umid,
                std::shared_ptr<cloudutils::CloudData>&& cloudData);
    NORVS_EVENT_DISPATCH();

    UniqueModuleIdentifier umid;
    std::shared_ptr<cloudutils::CloudData> cloudData;
};

// Where a module was downloaded from; belongs to no process.
class OriginUrlEvent : public BaseEvent {
public:
    OriginUrlEvent(const UniqueModuleIdentifier& umid, const Timestamp& timestamp,
                   const std::wstring& url);
    NORVS_EVENT_DISPATCH();

    UniqueModuleIdentifier umid;
    std::wstring url;
};

// 1 "CreateProcess", 2 "ProcessTerminate", 3 "Process/DCStart", 4 "Process/DCEnd",
// 5 "Process/Created", 6 "Process/DCCreated", 39 "Process/Zombie", 40 "Process/PosixExec".
EnumNameTable processEventTypeNames();
// The single access bits and PROCESS_ALL_ACCESS; other combinations have no row.
EnumNameTable processAccessRightNames();
// -1 "Unknown", 0 "CreateRemoteThread", 1 "SetThreadContext", 2 "ApcQueue".
EnumNameTable codeInjectionTypeNames();
// 1 "Imported", 2 "Imported (DC)", 3 "Loaded".
EnumNameTable moduleReferenceTypeNames();
// 0 "Load", 1 "Unload".
EnumNameTable moduleLoadTypeNames();
