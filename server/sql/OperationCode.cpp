/*
 * Turns an event's class name and type value into a one-byte code by looking them up in a constant
 * table expanded from OperationCodes.def. getOperationCode sends a visitor into the event; the
 * visit method of its class picks the code, and answer writes it through the visitor's result
 * pointer. Classes with several operations search a row list picked out at their first visit, and
 * classes with one operation keep a code looked up once. Both ways end in codeAmong, which alone
 * decides how an exact type and a catch-all row rank. The HTTP request kind conversions at the end
 * use plain arithmetic and no table.
 */
#include "server/sql/OperationCode.h"

#include <array>
#include <vector>

#include "ETWMonitorCommon/events/Events.h"

namespace {

constexpr std::int64_t kAnyOtherType = OperationCodeOfType::kAnyOtherType;

// The class name is turned into text, so the lookup compares strings, while the code must be a
// member of EOperationCode or the table does not compile.
constexpr OperationCodeOfType kOperationCodeRows[] = {
#define NORVS_OPERATION_CODE_OF(Class, type, Code) {#Class, type, EOperationCode::Code},
#include "server/sql/OperationCodes.def"
};

// An exact type wins wherever it stands, so a catch-all row is only remembered while the search
// goes on. With rows (5, A) and (-1, B), type 5 gives A and type 9 gives B; without the second
// row, 9 gives None.
EOperationCode codeAmong(std::span<const OperationCodeOfType> rows, std::string_view eventClass,
                         std::int64_t type) {
    EOperationCode other = EOperationCode::None;
    for (const auto& row : rows) {
        if (row.eventClass != eventClass) {
            continue;
        }
        if (row.type == type) {
            return row.code;
        }
        if (row.type == kAnyOtherType) {
            other = row.code;
        }
    }
    return other;
}

// The rows of one class, in the table's order, picked out once: the writer asks for the code of
// every event it stores, and comparing the class with each row of the whole table was 7 % of
// its consume (callgrind).
class ClassOperationCodes {
public:
    // Keeps a view of the name, not a copy, so the characters must outlive the object; the macro
    // below passes string literals.
    explicit ClassOperationCodes(std::string_view eventClass) : eventClass_(eventClass) {
        for (const auto& row : kOperationCodeRows) {
            if (row.eventClass == eventClass) {
                rows_.push_back(row);
            }
        }
    }
    EOperationCode of(std::int64_t type) const { return codeAmong(rows_, eventClass_, type); }

private:
    std::string_view eventClass_;
    std::vector<OperationCodeOfType> rows_;
};

}  // namespace

std::span<const OperationCodeOfType> operationCodeTable() {
    return kOperationCodeRows;
}

EOperationCode operationCodeOf(std::string_view eventClass, std::int64_t type) {
    return codeAmong(kOperationCodeRows, eventClass, type);
}

// Writes None too, so a visited class whose type has no row sets the result to 0.
bool GetOperationCodeVisitor::answer(EOperationCode code) {
    *result_ = static_cast<std::uint8_t>(code);
    return true;
}

// Classes with a fixed code pass no type of their own; kAnyOtherType never names a row's type.
#define NORVS_CODE_BY_TYPE(Class, Table, typeExpression)                    \
    bool GetOperationCodeVisitor::visit##Class(const Class* event) {        \
        static const ClassOperationCodes codes(Table);                      \
        return answer(codes.of(static_cast<std::int64_t>(typeExpression))); \
    }
// Looks up type -1, so the class needs a catch-all row to get a code. The class name doubles as
// the table key here; the other macro takes the key separately because three file classes share
// "FileIoEvent".
#define NORVS_FIXED_CODE(Class)                                                    \
    bool GetOperationCodeVisitor::visit##Class(const Class*) {                     \
        static const EOperationCode code = operationCodeOf(#Class, kAnyOtherType); \
        return answer(code);                                                       \
    }

NORVS_CODE_BY_TYPE(ProcessEvent, "ProcessEvent", event->type)
NORVS_FIXED_CODE(OpenProcessEvent)
NORVS_CODE_BY_TYPE(RegistryEvent, "RegistryEvent", event->type)
NORVS_CODE_BY_TYPE(FileIoCreateEvent, "FileIoEvent", event->type)
NORVS_CODE_BY_TYPE(FileIoInfoEvent, "FileIoEvent", event->type)
NORVS_CODE_BY_TYPE(FileIoReadWriteEvent, "FileIoEvent", event->type)
NORVS_FIXED_CODE(FileRenameEvent)
NORVS_CODE_BY_TYPE(TcpIpEvent, "TcpIpEvent", event->type)
NORVS_FIXED_CODE(TcpIpProtocolIdentifiedEvent)
NORVS_FIXED_CODE(HttpEvent)
NORVS_CODE_BY_TYPE(DllLoadEvent, "DllLoadEvent", event->type)
NORVS_FIXED_CODE(ModuleDropEvent)
NORVS_FIXED_CODE(DnsResolveEvent)
NORVS_CODE_BY_TYPE(UserManagementActivityEvent, "UserManagementActivityEvent", event->type)
NORVS_CODE_BY_TYPE(UserLogonActivityEvent, "UserLogonActivityEvent", event->type)
NORVS_CODE_BY_TYPE(UserRemoteLogonActivityEvent, "UserRemoteLogonActivityEvent", event->type)
NORVS_CODE_BY_TYPE(UserInGroupManagementActivityEvent, "UserInGroupManagementActivityEvent",
                   event->type)
NORVS_FIXED_CODE(AmsiTriggerEvent)
NORVS_FIXED_CODE(WmiPersistenceEvent)
NORVS_FIXED_CODE(WmiExecutionEvent)
NORVS_FIXED_CODE(WmiQueryEvent)
NORVS_FIXED_CODE(CodeInjectionEvent)
NORVS_CODE_BY_TYPE(DriverEvent, "DriverEvent", event->type)
NORVS_FIXED_CODE(FileAttributeEvent)
NORVS_FIXED_CODE(SystemApiCallEvent)
NORVS_FIXED_CODE(BehavioralEvent)
NORVS_CODE_BY_TYPE(WinServicesActivityEvent, "WinServicesActivityEvent", event->activityType)
NORVS_CODE_BY_TYPE(WinScheduledTaskEvent, "WinScheduledTaskEvent", event->type)
NORVS_FIXED_CODE(WinVirtualDiskMountedEvent)
NORVS_FIXED_CODE(BitsJobAddFileEvent)
NORVS_FIXED_CODE(VolumeShadowCopyDeleteEvent)
NORVS_CODE_BY_TYPE(USBMountEvent, "USBMountEvent", event->eventType)

#undef NORVS_CODE_BY_TYPE
#undef NORVS_FIXED_CODE

std::uint8_t getOperationCode(const BaseEvent& event) {
    // The visitor leaves this untouched for a class without a code, so the start value is then the
    // answer and must equal None.
    std::uint8_t result = 0;
    GetOperationCodeVisitor visitor(&result);
    event.accept(visitor);
    return result;
}

std::int32_t httpRequestKindToStored(std::int32_t requestType) {
    return requestType >= 0 && requestType <= 2 ? requestType + 5 : 6;
}

// A kind outside 0 to 2 does not survive the round trip: 9 is stored as 6 and reads back as 1.
std::int32_t storedToHttpRequestKind(std::int32_t stored) {
    return isStoredHttpRequestKind(stored) ? stored - 5 : 1;
}

bool isStoredHttpRequestKind(std::int32_t stored) {
    return stored >= 5 && stored <= 7;
}
