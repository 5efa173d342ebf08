/*
 * Translates between operation values and the names rule files write, and tells which operations
 * fire repeatedly. The main table is indexed by the enum value itself, so both directions share
 * one list. The alias table is consulted only when a name is read: "PEDrop" comes in as ModuleDrop
 * and goes out again as "ModuleDrop".
 */
#include "rules/engine/OperationType.h"

#include <array>

#include "libwardhook/tutils/TextCase.h"

namespace rules {

namespace {

// Entry order must follow EOperationType: DnsRequest is 15, so its name is the sixteenth entry. A
// swapped pair still compiles, but makes rules test the wrong operation.
constexpr std::array<std::wstring_view, kNamedOperationCount> kOperationTypeNames{
    L"WriteFile",
    L"DeleteFile",
    L"RenameFile",
    L"TruncateFile",
    L"TcpIpConnect",
    L"TcpIpAccept",
    L"RegSetValue",
    L"RegDeleteKey",
    L"RegDeleteValue",
    L"RegRenameKey",
    L"HttpRequest",
    L"CreateProcess",
    L"ModuleDrop",
    L"LoadDLL",
    L"CodeInjection",
    L"DnsRequest",
    L"Scripts",
    L"UserLogin",
    L"UserLogout",
    L"UserActivate",
    L"UserDisable",
    L"UserCreate",
    L"UserRemove",
    L"UserAddToGroup",
    L"UserRemoveFromGroup",
    L"WmiPersistence",
    L"WmiExecution",
    L"WmiQuery",
    L"OpenProcess",
    L"ReadFile",
    L"CreateNamedPipe",
    L"TcpIpProtocolIdentified",
    L"LoadDriver",
    L"UnloadDriver",
    L"SetFileAttribute",
    L"SystemApiCall",
    L"MultipleFilesChanged",
    L"Detection",
    L"ServiceInstalled",
    L"ServiceStarted",
    L"ScheduledTaskAdded",
    L"VirtualDiskMounted",
    L"BitsJobAddFile",
    L"DeleteVolumeShadowCopy",
    L"PnPDeviceConnected",
    L"PnPDeviceDisconnected",
};

struct OperationAlias {
    std::wstring_view name;
    EOperationType type;
};
// Older rule files still use these names.
constexpr std::array<OperationAlias, 2> kOperationAliases{{
    {L"PEDrop", ModuleDrop},
    {L"CreateRemoteThread", CodeInjection},
}};

}  // namespace

std::wstring_view operationTypeName(EOperationType type) {
    if (type < kNamedOperationCount) {
        return kOperationTypeNames[type];
    }
    return L"Unknown";
}

// Internal values have no entry in either table, so the text "ProcessStarted" yields NoOperation.
EOperationType operationTypeFromName(std::wstring_view name) {
    for (int i = 0; i < kNamedOperationCount; ++i) {
        if (tutils::ascii_equal_nocase(name, kOperationTypeNames[static_cast<std::size_t>(i)])) {
            return static_cast<EOperationType>(i);
        }
    }
    for (const auto& alias : kOperationAliases) {
        if (tutils::ascii_equal_nocase(name, alias.name)) {
            return alias.type;
        }
    }
    return NoOperation;
}

bool isRepeatableOperation(EOperationType type) {
    // The two ranges lean on enum order, 17 to 27 and 38 to 45: a value inserted inside one
    // becomes repeatable by itself.
    return type == ModuleDrop || type == DnsRequest || (type >= UserLogin && type <= WmiQuery) ||
           type == LoadDriver || (type >= ServiceInstalled && type <= PnPDeviceDisconnected);
}

}  // namespace rules
