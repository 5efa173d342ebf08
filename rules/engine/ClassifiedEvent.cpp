/*
 * Turns an event into one operation type and, for process events and disposed zombies, a list of
 * the processes whose cached rule state goes stale. classify() first resets the type to
 * NoOperation and clears the affected processes, then the event calls back the visit for its own
 * class. A visit that meets a type number it doesn't handle and assigns nothing therefore leaves
 * NoOperation, not the previous event's answer. The contexts skip evaluation for NoOperation and
 * ProcessEnded, while Unclassified is still evaluated, so choosing between the two decides whether
 * rules see the event.
 */
#include "rules/engine/ClassifiedEvent.h"

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"

namespace rules {

namespace {

constexpr std::uint32_t kProcessTypeCreate = 1;
constexpr std::uint32_t kProcessTypeTerminate = 2;
constexpr std::uint32_t kProcessTypeDcStart = 3;
constexpr std::uint32_t kProcessTypeDcEnd = 4;
constexpr std::uint32_t kProcessTypeCreated = 5;
constexpr std::uint32_t kProcessTypeDcCreated = 6;
constexpr std::uint32_t kProcessTypePosixExec = 40;

// The fallback for events with no type of their own: with a process they stay open to evaluation
// as Unclassified, without one they are skipped.
EOperationType withProcessOrNothing(const BaseEvent* event) {
    return event->process ? Unclassified : NoOperation;
}

}  // namespace

bool EventAffectProcessState::visitEvent(const BaseEvent*) {
    clear();
    return true;
}

// An exec clears only the process stage of a rule's mask, while a lifecycle change erases the
// process's masks: bits 101 become 100 after an exec and are gone after a lifecycle change. Type
// numbers other than the exec one count as Lifecycle, even those that get no operation type.
bool EventAffectProcessState::visitProcessEvent(const ProcessEvent* event) {
    state = event->type == kProcessTypePosixExec ? Exec : Lifecycle;
    if (event->process) {
        // Points at the event's own shared_ptr and treats it as an array of one, so no reference
        // count is touched.
        processes = &event->process;
        count = 1;
    } else {
        // The state stays set here, so it alone doesn't prove that a process is affected; the zero
        // count is what keeps forEachAffectedProcess from reading the null pointer.
        processes = nullptr;
        count = 0;
    }
    return true;
}

bool EventAffectProcessState::visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) {
    state = Lifecycle;
    // An empty list gives null and 0, the same pair as a process event without a process.
    processes = event->processes.empty() ? nullptr : event->processes.data();
    count = event->processes.size();
    return true;
}

// Only the enum value leaves, so the result stays valid after the event is gone.
EOperationType ClassifiedEvent::classifyOperation(const BaseEvent& event) {
    ClassifiedEvent classification;
    classification.classify(event);
    return classification.operationType();
}

// Tests the type as classified. ConditionEvaluationCtx may turn ProcessStarted into CreateProcess,
// but in its own copy, which doesn't change this answer.
bool ClassifiedEvent::isNotProcessStartOrEnd() const {
    return operationType_ != ProcessStarted && operationType_ != ProcessEnded;
}

bool ClassifiedEvent::visitEvent(const BaseEvent* event) {
    operationType_ = withProcessOrNothing(event);
    return true;
}

bool ClassifiedEvent::visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) {
    // Called directly, since the event accepts only the outer visitor; without this call the
    // disposed processes' cached results and stages would stay.
    affected_.visitZombiesDisposedEvent(event);
    return ConstVisitor::visitZombiesDisposedEvent(event);
}

bool ClassifiedEvent::visitProcessEvent(const ProcessEvent* event) {
    // Runs before the switch and for every type number, so stale state is dropped even when the
    // operation remains NoOperation.
    affected_.visitProcessEvent(event);
    switch (event->type) {
        case kProcessTypeCreate:
        case kProcessTypeDcStart:
        case kProcessTypeCreated:
        case kProcessTypeDcCreated:
        // An exec counts as a start, so that rules on process start also see the new image; only
        // affected_ tells the two apart.
        case kProcessTypePosixExec:
            operationType_ = ProcessStarted;
            break;
        case kProcessTypeTerminate:
        case kProcessTypeDcEnd:
            operationType_ = ProcessEnded;
            break;
        default:
            break;
    }
    return true;
}

bool ClassifiedEvent::visitOpenProcessEvent(const OpenProcessEvent*) {
    operationType_ = OpenProcess;
    return true;
}

bool ClassifiedEvent::visitRegistryEvent(const RegistryEvent* event) {
    switch (event->type) {
        case 34:
            operationType_ = RegDeleteKey;
            break;
        case 36:
            operationType_ = RegSetValue;
            break;
        case 37:
            operationType_ = RegDeleteValue;
            break;
        case 38:
            operationType_ = RegRenameKey;
            break;
        default:
            break;
    }
    return true;
}

bool ClassifiedEvent::visitFileIoCreateEvent(const FileIoCreateEvent* event) {
    // Other types become Unclassified rather than NoOperation, so they still reach evaluation.
    operationType_ = event->type == 2 ? CreateNamedPipe : Unclassified;
    return true;
}

bool ClassifiedEvent::visitFileIoInfoEvent(const FileIoInfoEvent* event) {
    switch (event->type) {
        case 70:
        case 72:
            operationType_ = DeleteFile;
            break;
        case 71:
            operationType_ = RenameFile;
            break;
        default:
            break;
    }
    return true;
}

bool ClassifiedEvent::visitFileRenameEvent(const FileRenameEvent*) {
    operationType_ = RenameFile;
    return true;
}

bool ClassifiedEvent::visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) {
    switch (event->type) {
        case 73:
            operationType_ = TruncateFile;
            break;
        case 68:
            operationType_ = WriteFile;
            break;
        case 1:
            operationType_ = ReadFile;
            break;
        default:
            break;
    }
    return true;
}

bool ClassifiedEvent::visitTcpIpEvent(const TcpIpEvent* event) {
    operationType_ = event->type == 12   ? TcpIpConnect
                     : event->type == 15 ? TcpIpAccept
                                         : Unclassified;
    return true;
}

// For classes whose type follows from the class alone. Each name must also be listed in the
// header's NORVS_CLASSIFIED_VISIT block, which declares the override defined here.
#define NORVS_CLASSIFY_AS(Class, Type)                 \
    bool ClassifiedEvent::visit##Class(const Class*) { \
        operationType_ = Type;                         \
        return true;                                   \
    }
NORVS_CLASSIFY_AS(TcpIpProtocolIdentifiedEvent, TcpIpProtocolIdentified)
NORVS_CLASSIFY_AS(HttpEvent, HttpRequest)
NORVS_CLASSIFY_AS(MetadataEvent, NoOperation)
NORVS_CLASSIFY_AS(NimbraEvent, NoOperation)
NORVS_CLASSIFY_AS(OriginUrlEvent, NoOperation)
NORVS_CLASSIFY_AS(ScriptExecutedEvent, NoOperation)
NORVS_CLASSIFY_AS(ReferencedModuleEvent, NoOperation)
NORVS_CLASSIFY_AS(RuleActivatedAlarmEvent, Detection)
NORVS_CLASSIFY_AS(MalwareAlarmEvent, Detection)
NORVS_CLASSIFY_AS(ExploitDetectedAlarmEvent, Detection)
NORVS_CLASSIFY_AS(FirewallDetectionAlarmEvent, Detection)
NORVS_CLASSIFY_AS(BlockedAddressAlarmEvent, Detection)
NORVS_CLASSIFY_AS(CryptoBlockerDetectionAlarmEvent, Detection)
NORVS_CLASSIFY_AS(ModuleDropEvent, ModuleDrop)
NORVS_CLASSIFY_AS(DnsResolveEvent, DnsRequest)
NORVS_CLASSIFY_AS(AmsiTriggerEvent, Scripts)
NORVS_CLASSIFY_AS(WmiPersistenceEvent, WmiPersistence)
NORVS_CLASSIFY_AS(WmiExecutionEvent, WmiExecution)
NORVS_CLASSIFY_AS(WmiQueryEvent, WmiQuery)
NORVS_CLASSIFY_AS(CodeInjectionEvent, CodeInjection)
NORVS_CLASSIFY_AS(FileAttributeEvent, SetFileAttribute)
NORVS_CLASSIFY_AS(SystemApiCallEvent, SystemApiCall)
NORVS_CLASSIFY_AS(BehavioralEvent, MultipleFilesChanged)
NORVS_CLASSIFY_AS(WinScheduledTaskEvent, ScheduledTaskAdded)
NORVS_CLASSIFY_AS(WinVirtualDiskMountedEvent, VirtualDiskMounted)
NORVS_CLASSIFY_AS(BitsJobAddFileEvent, BitsJobAddFile)
NORVS_CLASSIFY_AS(VolumeShadowCopyDeleteEvent, DeleteVolumeShadowCopy)
#undef NORVS_CLASSIFY_AS

bool ClassifiedEvent::visitDllLoadEvent(const DllLoadEvent* event) {
    // Needs a process, unlike the other typed operations here: a load without one is skipped.
    operationType_ = event->process ? LoadDLL : NoOperation;
    return true;
}

bool ClassifiedEvent::visitUserLogonActivityEvent(const UserLogonActivityEvent* event) {
    // Every type other than 1 counts as a logout, with no NoOperation case.
    operationType_ = event->type == 1 ? UserLogin : UserLogout;
    return true;
}

bool ClassifiedEvent::visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent* event) {
    operationType_ = event->type == 1 ? UserLogin : UserLogout;
    return true;
}

bool ClassifiedEvent::visitUserManagementActivityEvent(const UserManagementActivityEvent* event) {
    switch (event->type) {
        case 3:
            operationType_ = UserActivate;
            break;
        case 4:
            operationType_ = UserDisable;
            break;
        case 7:
            operationType_ = UserCreate;
            break;
        case 8:
            operationType_ = UserRemove;
            break;
        default:
            operationType_ = NoOperation;
            break;
    }
    return true;
}

bool ClassifiedEvent::visitUserInGroupManagementActivityEvent(
    const UserInGroupManagementActivityEvent* event) {
    operationType_ = event->type == 5 ? UserAddToGroup : UserRemoveFromGroup;
    return true;
}

bool ClassifiedEvent::visitDriverEvent(const DriverEvent* event) {
    // Types other than 0 and 1 keep the NoOperation set by classify().
    if (event->type == 0) {
        operationType_ = LoadDriver;
    } else if (event->type == 1) {
        operationType_ = UnloadDriver;
    }
    return true;
}

bool ClassifiedEvent::visitWinServicesActivityEvent(const WinServicesActivityEvent* event) {
    if (event->activityType == 0) {
        operationType_ = ServiceInstalled;
    } else if (event->activityType == 1) {
        operationType_ = ServiceStarted;
    }
    return true;
}

bool ClassifiedEvent::visitUSBMountEvent(const USBMountEvent* event) {
    operationType_ = event->eventType == 0 ? PnPDeviceConnected : PnPDeviceDisconnected;
    return true;
}

}  // namespace rules
