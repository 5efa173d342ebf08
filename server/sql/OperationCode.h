#pragma once
// The operation code that every stored event carries in the events' opcode column: one byte
// that says what kind of event it is and, for kinds with several operations, which one. The
// reader, the event filters and the data-access queries select on it; the writer computes it
// with getOperationCode. The class and type values behind each code are listed once, in
// OperationCodes.def.
//
// Everything here is constant; safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "ETWMonitorCommon/events/Visitor.h"

enum class EOperationCode : std::uint8_t {
    None = 0,
    CreateProcess = 1,
    ProcessTerminate = 2,
    ProcessDCStart = 3,
    ProcessDCEnd = 4,
    ProcessZombie = 5,
    ProcessPosixExec = 6,
    CodeInjection = 14,
    OpenProcess = 15,
    FileIoSetInfo = 20,
    FileIoDelete = 21,
    FileIoRename = 22,
    FileIoControl = 23,
    FileIoRead = 24,
    FileIoWrite = 25,
    FileIoCreateNewFile = 26,
    FileIoCreate = 27,
    FileIoDeleteOnClose = 28,
    FileIoOpenTruncated = 29,
    TcpIpSend = 30,
    TcpIpReceive = 31,
    TcpIpConnect = 32,
    TcpIpDisconnect = 33,
    TcpIpRetransmit = 34,
    TcpIpAccept = 35,
    TcpIpReconnect = 36,
    TcpIpFail = 37,
    TcpIpCopy = 38,
    RegOpenKey = 40,
    RegCreateKey = 41,
    RegDeleteKey = 42,
    RegSetValue = 43,
    RegDeleteValue = 44,
    HttpRequest = 48,
    RegRenameKey = 49,
    ModuleDrop = 50,
    ImageUnload = 51,
    ImageLoad = 52,
    ImageDCStart = 53,
    DnsRequest = 54,
    UserLogin = 55,
    UserLogout = 56,
    UserActivated = 57,
    UserDisabled = 58,
    UserCreated = 59,
    UserRemoved = 60,
    UserAddedToGroup = 61,
    UserRemovedFromGroup = 62,
    Script = 63,
    WmiPersistence = 64,
    WmiExecution = 65,
    WmiQuery = 66,
    FileIoOpen = 67,
    FileIoCreateNamedPipe = 68,
    TcpIpProtocolIdentified = 69,
    DriverLoad = 70,
    DriverUnload = 71,
    SetFileAttribute = 72,
    SystemApiCall = 73,
    Behavioral = 74,
    ServiceInstalled = 76,
    ServiceStarted = 77,
    ScheduledTaskCreated = 81,
    VirtualDiskMounted = 85,
    BitsJobAddFile = 86,
    VolumeShadowCopyDelete = 87,
    UserRemoteLogin = 88,
    UserRemoteLogout = 89,
    UsbDeviceConnected = 90,
    UsbDeviceDisconnected = 91,
    // The records of a process's creation as the writer stores them beside the process itself.
    ProcessCreated = 201,
    ProcessDCCreated = 203,
};

// One row of OperationCodes.def. `eventClass` is the class's name; "FileIoEvent" stands for
// the one list that FileIoCreateEvent, FileIoInfoEvent and FileIoReadWriteEvent share.
struct OperationCodeOfType {
    static constexpr std::int64_t kAnyOtherType = -1;
    std::string_view eventClass;
    std::int64_t type;
    EOperationCode code;
};
std::span<const OperationCodeOfType> operationCodeTable();

// The code of `type` among the rows of `eventClass`; None when the class has no row for it.
EOperationCode operationCodeOf(std::string_view eventClass, std::int64_t type);

// Answers the code of the event it visits through `result`, which it leaves unchanged for a
// class that has no code (alarms, rule actions, metadata and the rest).
class GetOperationCodeVisitor : public ConstVisitor {
public:
    explicit GetOperationCodeVisitor(std::uint8_t* result) : result_(result) {}

    bool visitProcessEvent(const ProcessEvent* event) override;
    bool visitOpenProcessEvent(const OpenProcessEvent* event) override;
    bool visitRegistryEvent(const RegistryEvent* event) override;
    bool visitFileIoCreateEvent(const FileIoCreateEvent* event) override;
    bool visitFileIoInfoEvent(const FileIoInfoEvent* event) override;
    bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) override;
    bool visitFileRenameEvent(const FileRenameEvent* event) override;
    bool visitTcpIpEvent(const TcpIpEvent* event) override;
    bool visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent* event) override;
    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitDllLoadEvent(const DllLoadEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    bool visitDnsResolveEvent(const DnsResolveEvent* event) override;
    bool visitUserManagementActivityEvent(const UserManagementActivityEvent* event) override;
    bool visitUserLogonActivityEvent(const UserLogonActivityEvent* event) override;
    bool visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent* event) override;
    bool visitUserInGroupManagementActivityEvent(
        const UserInGroupManagementActivityEvent* event) override;
    bool visitAmsiTriggerEvent(const AmsiTriggerEvent* event) override;
    bool visitWmiPersistenceEvent(const WmiPersistenceEvent* event) override;
    bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override;
    bool visitWmiQueryEvent(const WmiQueryEvent* event) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override;
    bool visitDriverEvent(const DriverEvent* event) override;
    bool visitFileAttributeEvent(const FileAttributeEvent* event) override;
    bool visitSystemApiCallEvent(const SystemApiCallEvent* event) override;
    bool visitBehavioralEvent(const BehavioralEvent* event) override;
    bool visitWinServicesActivityEvent(const WinServicesActivityEvent* event) override;
    bool visitWinScheduledTaskEvent(const WinScheduledTaskEvent* event) override;
    bool visitWinVirtualDiskMountedEvent(const WinVirtualDiskMountedEvent* event) override;
    bool visitBitsJobAddFileEvent(const BitsJobAddFileEvent* event) override;
    bool visitVolumeShadowCopyDeleteEvent(const VolumeShadowCopyDeleteEvent* event) override;
    bool visitUSBMountEvent(const USBMountEvent* event) override;

private:
    bool answer(EOperationCode code);

    std::uint8_t* result_;
};

// The event's code; 0 for a class that has none or a type its class does not list.
std::uint8_t getOperationCode(const BaseEvent& event);

// HTTP request kinds (0 TLS, 1 HTTP, 2 HTTPS) are stored as 5, 6 and 7; anything else is
// stored as HTTP, and a stored value other than 5 to 7 reads back as HTTP.
std::int32_t httpRequestKindToStored(std::int32_t requestType);
std::int32_t storedToHttpRequestKind(std::int32_t stored);
bool isStoredHttpRequestKind(std::int32_t stored);
