#pragma once
// What rules test instead of event classes: the operation an event stands for. Values 0 to
// 45 are the named operations a rule can write; 47 to 50 are internal and have no name.
// Pure tables and lookups, callable from any thread.

#include <cstdint>
#include <string_view>

namespace rules {

enum EOperationType : std::uint8_t {
    WriteFile = 0,
    DeleteFile,
    RenameFile,
    TruncateFile,
    TcpIpConnect,
    TcpIpAccept,
    RegSetValue,
    RegDeleteKey,
    RegDeleteValue,
    RegRenameKey,
    HttpRequest,
    CreateProcess,
    ModuleDrop,
    LoadDLL,
    CodeInjection,
    DnsRequest,
    Scripts,
    UserLogin,
    UserLogout,
    UserActivate,
    UserDisable,
    UserCreate,
    UserRemove,
    UserAddToGroup,
    UserRemoveFromGroup,
    WmiPersistence,
    WmiExecution,
    WmiQuery,
    OpenProcess,
    ReadFile,
    CreateNamedPipe,
    TcpIpProtocolIdentified,
    LoadDriver,
    UnloadDriver,
    SetFileAttribute,
    SystemApiCall,
    MultipleFilesChanged,
    Detection,
    ServiceInstalled,
    ServiceStarted,
    ScheduledTaskAdded,
    VirtualDiskMounted,
    BitsJobAddFile,
    DeleteVolumeShadowCopy,
    PnPDeviceConnected,
    PnPDeviceDisconnected,
    // A process start; turns into CreateProcess once a context positions on the new process.
    ProcessStarted = 47,
    // A process end; never evaluated.
    ProcessEnded = 48,
    // An event with a process but no named operation.
    Unclassified = 49,
    // Nothing to evaluate.
    NoOperation = 50,
};

inline constexpr int kNamedOperationCount = 46;

// The name of a named operation, "Unknown" for every value above 45.
std::wstring_view operationTypeName(EOperationType type);
// The first named operation whose name equals the text with only A to Z folded, then the
// aliases "PEDrop" and "CreateRemoteThread"; NoOperation when nothing matches.
EOperationType operationTypeFromName(std::wstring_view name);
// Operations whose rules fire on every event, not once per process.
bool isRepeatableOperation(EOperationType type);

}  // namespace rules
