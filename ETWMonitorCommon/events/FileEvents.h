#pragma once
// Events about files, file attributes, registry keys and mounted disk images. The file
// operations share BaseFileIoEvent; the three plain file classes differ only in their class,
// which decides the visitor operation and the record a writer makes of them.
//
// Members a constructor does not take start as stated beside them and are set by the
// producer. Operation numbers are the source's; their names are in the tables below.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class BaseFileIoEvent : public BaseEvent {
public:
    BaseFileIoEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                    std::uint32_t type);

    // fileIoOperationNames.
    std::uint32_t type;
    // The file operated on; for a rename the name before it.
    Path path;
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
    // The operation is always 71, "FileIoRename".
    FileRenameEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    NORVS_EVENT_DISPATCH();

    static constexpr std::uint32_t kRenameOperation = 71;

    Path newPath;
    // The file's hashes when known; both absent otherwise.
    UniqueModuleIdentifier umid;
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

    // Bits of the attributes after the change.
    enum : std::uint64_t {
        kSuid = 0x1,
        kSgid = 0x2,
        kSticky = 0x4,
        kImmutable = 0x8,
        kAppendOnly = 0x10,
        kUndeletable = 0x20,
        kExecutable = 0x40,
    };

    Path path;
    std::uint64_t mode = 0;
};

// A registry value as its source delivered it.
struct RegistryValue {
    // Size of the data in bytes as the source reported it, whatever `data` holds.
    std::uint32_t valueSize = 0;
    // Nothing, text, a number or raw bytes, in this order.
    std::variant<std::monostate, std::wstring, std::int64_t, std::vector<std::uint8_t>> data;
};

class RegistryEvent : public BaseEvent {
public:
    RegistryEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                  std::uint32_t type);
    NORVS_EVENT_DISPATCH();

    // registryOperationNames.
    std::uint32_t type;
    // The key, and the value name, operated on.
    Path keyPath;
    // The value written, when the operation carried one.
    std::optional<RegistryValue> value;
};

class WinVirtualDiskMountedEvent : public BaseEvent {
public:
    WinVirtualDiskMountedEvent(const std::shared_ptr<ProcessInfo>& process,
                               const Timestamp& timestamp);
    WinVirtualDiskMountedEvent(const std::shared_ptr<ProcessInfo>& process,
                               const Timestamp& timestamp, Path&& path);
    NORVS_EVENT_DISPATCH();

    // The mounted disk image.
    Path path;
};

// 69 "FileIoSetInfo", 70 "FileIoDelete", 72 "FileIoDeleteOnClose", 71 "FileIoRename", 75
// "FileIoControl", 67 "FileIoRead", 68 "FileIoWrite", 64 "FileIoCreate", 255
// "FileIoCreateNewFile", 32 "FileIoNameCreate", 35 "FileIoNameDelete", 73
// "FileIoOpenTruncated", 1 "FileIoOpen", 2 "FileIoCreateNamedPipe", in this order.
EnumNameTable fileIoOperationNames();
// 32 "RegCreateKey", 33 "RegOpenKey", 34 "RegDeleteKey", 36 "RegSetValue", 37
// "RegDeleteValue", 38 "RegRenameKey".
EnumNameTable registryOperationNames();
// The bits of FileAttributeEvent::mode, one row each: 1 "SUID", 2 "SGID", 4 "Sticky", 8
// "Immutable", 16 "AppendOnly", 32 "Undeletable", 64 "Executable", in this order. Event
// descriptions list set bits by it and rules name bits by it.
EnumNameTable fileAttributeFlagNames();
