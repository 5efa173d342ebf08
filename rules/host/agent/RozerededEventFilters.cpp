/*
 * Answers questions about an event by double dispatch: accept calls the visit method for the
 * event's class, and that method's bool comes back as the answer. The rule for which process an
 * event ends sits in one function, terminatedProcessOf, shared by the combined filter and the
 * standalone lookup, so both give the same result. It hands out a pointer to an existing
 * shared_ptr and takes no reference count.
 */
#include "rules/host/agent/RozerededEventFilters.h"

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"

// One line per event class: the family bit of the mask that keeps it from the server.
#define NORVS_HOST_FILTERED_CLASS(Class, bit)      \
    bool EventFilter::visit##Class(const Class*) { \
        return filtered(EventFilterFlags::bit);    \
    }
// Classes share bits: a mask with just kFilesystem set filters all five file classes and leaves
// RegistryEvent alone.
NORVS_HOST_FILTERED_CLASS(FileIoCreateEvent, kFilesystem)
NORVS_HOST_FILTERED_CLASS(FileIoInfoEvent, kFilesystem)
NORVS_HOST_FILTERED_CLASS(FileRenameEvent, kFilesystem)
NORVS_HOST_FILTERED_CLASS(FileIoReadWriteEvent, kFilesystem)
NORVS_HOST_FILTERED_CLASS(FileAttributeEvent, kFilesystem)
NORVS_HOST_FILTERED_CLASS(RegistryEvent, kRegistry)
NORVS_HOST_FILTERED_CLASS(TcpIpEvent, kTcp)
NORVS_HOST_FILTERED_CLASS(TcpIpProtocolIdentifiedEvent, kTcp)
NORVS_HOST_FILTERED_CLASS(HttpEvent, kHttp)
NORVS_HOST_FILTERED_CLASS(DnsResolveEvent, kDns)
NORVS_HOST_FILTERED_CLASS(CodeInjectionEvent, kCodeInjection)
NORVS_HOST_FILTERED_CLASS(OpenProcessEvent, kOpenProcess)
NORVS_HOST_FILTERED_CLASS(DllLoadEvent, kDllLoad)
NORVS_HOST_FILTERED_CLASS(UserManagementActivityEvent, kUserActivity)
NORVS_HOST_FILTERED_CLASS(UserLogonActivityEvent, kUserActivity)
NORVS_HOST_FILTERED_CLASS(UserRemoteLogonActivityEvent, kUserActivity)
NORVS_HOST_FILTERED_CLASS(UserInGroupManagementActivityEvent, kUserActivity)
NORVS_HOST_FILTERED_CLASS(AmsiTriggerEvent, kAmsi)
NORVS_HOST_FILTERED_CLASS(WmiPersistenceEvent, kWmi)
NORVS_HOST_FILTERED_CLASS(WmiExecutionEvent, kWmi)
NORVS_HOST_FILTERED_CLASS(WmiQueryEvent, kWmi)
NORVS_HOST_FILTERED_CLASS(ModuleDropEvent, kModuleDrop)
NORVS_HOST_FILTERED_CLASS(DriverEvent, kDriver)
NORVS_HOST_FILTERED_CLASS(SystemApiCallEvent, kSystemApiCall)
#undef NORVS_HOST_FILTERED_CLASS

bool FlushRequired::visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) {
    // The threshold itself counts: at 70, a score of 70 gives true and 69 false.
    return event->severityScore >= threshold_;
}

namespace {

constexpr std::uint32_t kProcessTerminateType = 2;
constexpr std::uint32_t kProcessEnumeratedEndType = 4;
constexpr std::uint32_t kProcessPosixExecType = 40;

class TerminatedProcessGetter : public ConstVisitor {
public:
    bool visitProcessEvent(const ProcessEvent* event) override {
        process = terminatedProcessOf(*event);
        return process != nullptr;
    }

    const std::shared_ptr<ProcessInfo>* process = nullptr;
};

}  // namespace

const std::shared_ptr<ProcessInfo>* terminatedProcessOf(const ProcessEvent& event) {
    // Also guards the exec case below, which dereferences the process.
    if (!event.process) {
        return nullptr;
    }
    switch (event.type) {
        case kProcessTerminateType:
        case kProcessEnumeratedEndType:
            return &event.process;
        case kProcessPosixExecType:
            // An exec whose parent has another pid yields null, so a parent that is still running
            // is not reported as ended.
            return event.process->isParentSamePid() ? &event.process->parent() : nullptr;
        default:
            return nullptr;
    }
}

bool EventFilter::AndProcessEnd::filteredOut(const BaseEvent& event) {
    // Only process events set this again; without the reset, a file event after a terminate would
    // still report the earlier process.
    ended_ = nullptr;
    return event.accept(*this);
}

bool EventFilter::AndProcessEnd::visitProcessEvent(const ProcessEvent* event) {
    ended_ = terminatedProcessOf(*event);
    // The mask never filters process events; the record found travels through ended_ instead.
    return false;
}

std::shared_ptr<ProcessInfo> tryGetTerminatedProcess(const BaseEvent* event) {
    TerminatedProcessGetter getter;
    if (event == nullptr || !event->accept(getter)) {
        return nullptr;
    }
    // Copying the shared_ptr keeps the record alive after the event is destroyed.
    return *getter.process;
}
