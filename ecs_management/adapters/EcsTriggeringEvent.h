#pragma once
// The event that made a detection rule fire, as an indicator tells it.
//
// TriggeringEventVisitor lets any field-set visitor look at that event instead of the alarm or
// rule action it is shown: for the rule alarm and the sixteen rule actions that name one, the
// wrapped visitor is shown the triggering event (one level only, never that event's own
// trigger); every other class, and a missing triggering event, gives false without calling the
// wrapped visitor. The selector owns nothing; the wrapped visitor must outlive the visit.
//
// MaybeEcsTriggeringEventFrom builds the `triggering_event` block of an indicator's vendor
// block from a telemetry event of one of the 32 classes that have a telemetry record: its id,
// a type naming what happened, the telemetry record of the same event without the parts that
// the indicator already carries (printed as JSON text under "event"), and the event's
// description as one text. Any other class gives false and leaves `result` as it was; a
// second visit replaces the first result. `result` is replaced only once the whole block is
// built, so an exception from a builder leaves it as it was.
//
// Both serve one record on one thread. Included by source files only: it pulls in the
// generated message it holds.

#include <optional>
#include <string>

#include "ETWMonitorCommon/events/EventDescription.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ecs/norv/v1/triggering_event.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

struct TriggeredRuleContext;

namespace ecs_management::adapters {

class TriggeringEventVisitor : public ConstVisitor {
public:
    explicit TriggeringEventVisitor(ConstVisitor& wrapped) : wrapped_(wrapped) {}

    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override;
    bool visitBlockProcessExecutableEvent(const BlockProcessExecutableEvent* event) override;
    bool visitBlockModuleEvent(const BlockModuleEvent* event) override;
    bool visitIsolationByRuleEvent(const IsolationByRuleEvent* event) override;
    bool visitMarkAsCompromisedEvent(const MarkAsCompromisedEvent* event) override;
    bool visitMarkAsResolvedEvent(const MarkAsResolvedEvent* event) override;
    bool visitKillProcessEvent(const KillProcessEvent* event) override;
    bool visitShutdownEvent(const ShutdownEvent* event) override;
    bool visitLogOutEvent(const LogOutEvent* event) override;
    bool visitRebootEvent(const RebootEvent* event) override;
    bool visitSubmitToSandvexEvent(const SubmitToSandvexEvent* event) override;
    bool visitReportIncidentEvent(const ReportIncidentEvent* event) override;
    bool visitRuleMarkedSuspiciousModuleEvent(
        const RuleMarkedSuspiciousModuleEvent* event) override;
    bool visitBlockProcessSuspiciousModulesEvent(
        const BlockProcessSuspiciousModulesEvent* event) override;
    bool visitExclusionFalseNegativeEvent(const ExclusionFalseNegativeEvent* event) override;
    bool visitDiagnosticEvent(const DiagnosticEvent* event) override;
    bool visitRiskScoreIncreasedEvent(const RiskScoreIncreasedEvent* event) override;

private:
    bool showTriggeringEvent(const TriggeredRuleContext& context);

    ConstVisitor& wrapped_;
};

class MaybeEcsTriggeringEventFrom : public ConstVisitor {
public:
    // The context is the indicator's; it must outlive the visitor.
    explicit MaybeEcsTriggeringEventFrom(const EventLogAdapterCtx& context) : context_(context) {}

    bool visitProcessEvent(const ProcessEvent* event) override;
    bool visitOpenProcessEvent(const OpenProcessEvent* event) override;
    bool visitRegistryEvent(const RegistryEvent* event) override;
    bool visitFileIoCreateEvent(const FileIoCreateEvent* event) override;
    bool visitFileIoInfoEvent(const FileIoInfoEvent* event) override;
    bool visitFileRenameEvent(const FileRenameEvent* event) override;
    bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) override;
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
    template <typename Event>
    bool build(const Event& event, std::string_view type,
               void (*describe)(EventDescription&, const Event&));

    const EventLogAdapterCtx& context_;

public:
    std::optional<ecs::norv::v1::TriggeringEvent> result;
};

// The description as one text, the parts written one after another (a link by its label);
// nothing when there are no parts, the empty text when the parts say nothing.
std::optional<std::string> maybeTriggeringArgumentFrom(const EventDescription& description);

// The telemetry record less what the indicator carries itself or what would repeat the
// indicator's own process tree: time, schema version, agent, host, related values, the vendor
// host, and the vendor process's ancestors, children and loaded libraries.
void stripTriggeringRecord(ecs::norv::v1::TelemetryEventLog& record);

}  // namespace ecs_management::adapters
