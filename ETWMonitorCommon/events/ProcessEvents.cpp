/*
 * Fills process and module events with what their producer already knows, and supplies the names
 * of the numeric codes they carry. The constructors only store: they check no argument and pass
 * the process and timestamp, or the timestamp alone, to BaseEvent. Arguments taken as rvalues are
 * moved in and are used up for the caller. A code is never looked up on construction, so one
 * without a name is kept as it came.
 */
#include "ETWMonitorCommon/events/ProcessEvents.h"

#include <utility>

ProcessEvent::ProcessEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                           std::uint32_t type)
    : BaseEvent(process, timestamp), type(type) {}

// The opened process is not an argument: targetProcess stays empty until the producer sets it, so
// readers must test it first.
OpenProcessEvent::OpenProcessEvent(const std::shared_ptr<ProcessInfo>& process,
                                   const Timestamp& timestamp, std::int32_t processAccessRights)
    : BaseEvent(process, timestamp), processAccessRights(processAccessRights) {}

CodeInjectionEvent::CodeInjectionEvent(const std::shared_ptr<ProcessInfo>& process,
                                       const Timestamp& timestamp, std::int32_t type)
    : BaseEvent(process, timestamp), type(type) {}

DllLoadEvent::DllLoadEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                           std::int32_t type, Path&& modulePath, const UniqueModuleIdentifier& umid,
                           bool fakeHash)
    : BaseEvent(process, timestamp),
      type(type),
      modulePath(std::move(modulePath)),
      umid(umid),
      fakeHash(fakeHash) {}

ModuleDropEvent::ModuleDropEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp, const UniqueModuleIdentifier& umid)
    : BaseEvent(process, timestamp), umid(umid) {}

ReferencedModuleEvent::ReferencedModuleEvent(const std::shared_ptr<ProcessInfo>& process,
                                             const Timestamp& timestamp,
                                             const UniqueModuleIdentifier& umid)
    : BaseEvent(process, timestamp), umid(umid) {}

// Moving the pointer leaves the caller's one null, but other holders of the same metadata still
// share the object with this event.
MetadataEvent::MetadataEvent(const Timestamp& timestamp, std::shared_ptr<ModuleMetadata>&& metadata,
                             Path&& path, PathSourceField pathSourceField)
    : BaseEvent(timestamp),
      metadata(std::move(metadata)),
      path(std::move(path)),
      pathSourceField(pathSourceField) {}

NimbraEvent::NimbraEvent(const Timestamp& timestamp, const UniqueModuleIdentifier& umid,
                         std::shared_ptr<cloudutils::CloudData>&& cloudData)
    : BaseEvent(timestamp), umid(umid), cloudData(std::move(cloudData)) {}

// The identifier comes before the timestamp here, the reverse of NimbraEvent.
OriginUrlEvent::OriginUrlEvent(const UniqueModuleIdentifier& umid, const Timestamp& timestamp,
                               const std::wstring& url)
    : BaseEvent(timestamp), umid(umid), url(url) {}

EnumNameTable processEventTypeNames() {
    // Static storage keeps the rows alive after the return, so the table may refer to them.
    // Numbers jump from 6 to 39: find a row by its number, not its position.
    static constexpr EnumNameEntry kNames[] = {
        {1, "CreateProcess"},   {2, "ProcessTerminate"},   {3, "Process/DCStart"},
        {4, "Process/DCEnd"},   {5, "Process/Created"},    {6, "Process/DCCreated"},
        {39, "Process/Zombie"}, {40, "Process/PosixExec"},
    };
    return kNames;
}

EnumNameTable processAccessRightNames() {
    // The first row is a mask, not a single bit: 0x1FFFFF covers all the rows below it plus
    // 0xE004, which has no row. A value such as 0x30 (read and write) equals no row and has to be
    // split into bits.
    static constexpr EnumNameEntry kNames[] = {
        {0x1FFFFF, "PROCESS_ALL_ACCESS"},
        {0x80, "PROCESS_CREATE_PROCESS"},
        {0x2, "PROCESS_CREATE_THREAD"},
        {0x40, "PROCESS_DUP_HANDLE"},
        {0x400, "PROCESS_QUERY_INFORMATION"},
        {0x1000, "PROCESS_QUERY_LIMITED_INFORMATION"},
        {0x200, "PROCESS_SET_INFORMATION"},
        {0x100, "PROCESS_SET_QUOTA"},
        {0x800, "PROCESS_SUSPEND_RESUME"},
        {0x1, "PROCESS_TERMINATE"},
        {0x8, "PROCESS_VM_OPERATION"},
        {0x10, "PROCESS_VM_READ"},
        {0x20, "PROCESS_VM_WRITE"},
        {0x10000, "DELETE"},
        {0x20000, "READ_CONTROL"},
        {0x40000, "WRITE_DAC"},
        {0x80000, "WRITE_OWNER"},
        {0x100000, "SYNCHRONIZE"},
    };
    return kNames;
}

EnumNameTable codeInjectionTypeNames() {
    // The -1 row needs the code to stay signed until it is looked up.
    static constexpr EnumNameEntry kNames[] = {
        {-1, "Unknown"}, {0, "CreateRemoteThread"}, {1, "SetThreadContext"}, {2, "ApcQueue"}};
    return kNames;
}

EnumNameTable moduleReferenceTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {1, "Imported"}, {2, "Imported (DC)"}, {3, "Loaded"}};
    return kNames;
}

EnumNameTable moduleLoadTypeNames() {
    static constexpr EnumNameEntry kNames[] = {{0, "Load"}, {1, "Unload"}};
    return kNames;
}
