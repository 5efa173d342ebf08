/*
 * Constructs the file, registry and disk image events and supplies the tables that name their
 * operation numbers and attribute bits. The constructors only pass process and timestamp to
 * BaseEvent and store the operation or path; the producer sets the remaining members afterwards.
 * The tables are constant data with static lifetime, so they can be read at any time.
 */
#include "ETWMonitorCommon/events/FileEvents.h"

#include <utility>

BaseFileIoEvent::BaseFileIoEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp, std::uint32_t type)
    : BaseEvent(process, timestamp), type(type) {}

// The caller cannot choose the operation: the constant goes through FileIoInfoEvent's inherited
// constructor into type. Both path and newPath start as default values here.
FileRenameEvent::FileRenameEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp)
    : FileIoInfoEvent(process, timestamp, kRenameOperation) {}

RegistryEvent::RegistryEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::uint32_t type)
    : BaseEvent(process, timestamp), type(type) {}

WinVirtualDiskMountedEvent::WinVirtualDiskMountedEvent(const std::shared_ptr<ProcessInfo>& process,
                                                       const Timestamp& timestamp)
    : BaseEvent(process, timestamp) {}

// The path is taken by move, so the caller's Path should not be relied on for its contents
// afterwards.
WinVirtualDiskMountedEvent::WinVirtualDiskMountedEvent(const std::shared_ptr<ProcessInfo>& process,
                                                       const Timestamp& timestamp, Path&& path)
    : BaseEvent(process, timestamp), path(std::move(path)) {}

EnumNameTable fileIoOperationNames() {
    // The rows are not sorted by number, for example 72 stands before 71, so a lookup must not
    // assume ascending order.
    static constexpr EnumNameEntry kNames[] = {
        {69, "FileIoSetInfo"},    {70, "FileIoDelete"},         {72, "FileIoDeleteOnClose"},
        {71, "FileIoRename"},     {75, "FileIoControl"},        {67, "FileIoRead"},
        {68, "FileIoWrite"},      {64, "FileIoCreate"},         {255, "FileIoCreateNewFile"},
        {32, "FileIoNameCreate"}, {35, "FileIoNameDelete"},     {73, "FileIoOpenTruncated"},
        {1, "FileIoOpen"},        {2, "FileIoCreateNamedPipe"},
    };
    return kNames;
}

EnumNameTable registryOperationNames() {
    // Number 35 has no row here, so the numbers cannot serve as indexes into the table.
    static constexpr EnumNameEntry kNames[] = {
        {32, "RegCreateKey"}, {33, "RegOpenKey"},     {34, "RegDeleteKey"},
        {36, "RegSetValue"},  {37, "RegDeleteValue"}, {38, "RegRenameKey"},
    };
    return kNames;
}

EnumNameTable fileAttributeFlagNames() {
    // Each row holds a single bit, not a combined value: mode 0x41 is 0x1 plus 0x40 and matches
    // the rows "SUID" and "Executable".
    static constexpr EnumNameEntry kNames[] = {
        {FileAttributeEvent::kSuid, "SUID"},
        {FileAttributeEvent::kSgid, "SGID"},
        {FileAttributeEvent::kSticky, "Sticky"},
        {FileAttributeEvent::kImmutable, "Immutable"},
        {FileAttributeEvent::kAppendOnly, "AppendOnly"},
        {FileAttributeEvent::kUndeletable, "Undeletable"},
        {FileAttributeEvent::kExecutable, "Executable"},
    };
    return kNames;
}
