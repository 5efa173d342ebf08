#pragma once
// The questions the rules host asks of each event of a batch: is the event's kind one the
// configured mask keeps away from the server (EventFilter), did a rule ask to store or to drop
// it (EventFilter::StoreVisitor, EventFilter::DropVisitor), must the next stage write out at
// once (FlushRequired), and does the event end a process (tryGetTerminatedProcess).
//
// Value types without locks; each visit reads the event only.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/events/Visitor.h"
#include "server/eventwriter/EventFilterFlags.h"

class ProcessInfo;

// True for an event whose kind has its bit set in the mask (the behavioural bit is not
// consulted: no event kind here answers to it).
class EventFilter : public ConstVisitor {
public:
    explicit EventFilter(EventFilterFlags flags) : flags_(flags) {}

    // True for a detection and for a rule's store request.
    class StoreVisitor : public ConstVisitor {
    public:
        bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent*) override { return true; }
        bool visitStoreEvent(const StoreEvent*) override { return true; }
    };
    // True for a rule's drop request.
    class DropVisitor : public ConstVisitor {
    public:
        bool visitDropEvent(const DropEvent*) override { return true; }
    };

    bool visitFileIoCreateEvent(const FileIoCreateEvent*) override;
    bool visitFileIoInfoEvent(const FileIoInfoEvent*) override;
    bool visitFileRenameEvent(const FileRenameEvent*) override;
    bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent*) override;
    bool visitFileAttributeEvent(const FileAttributeEvent*) override;
    bool visitRegistryEvent(const RegistryEvent*) override;
    bool visitTcpIpEvent(const TcpIpEvent*) override;
    bool visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent*) override;
    bool visitHttpEvent(const HttpEvent*) override;
    bool visitDnsResolveEvent(const DnsResolveEvent*) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent*) override;
    bool visitOpenProcessEvent(const OpenProcessEvent*) override;
    bool visitDllLoadEvent(const DllLoadEvent*) override;
    bool visitUserManagementActivityEvent(const UserManagementActivityEvent*) override;
    bool visitUserLogonActivityEvent(const UserLogonActivityEvent*) override;
    bool visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent*) override;
    bool visitUserInGroupManagementActivityEvent(
        const UserInGroupManagementActivityEvent*) override;
    bool visitAmsiTriggerEvent(const AmsiTriggerEvent*) override;
    bool visitWmiPersistenceEvent(const WmiPersistenceEvent*) override;
    bool visitWmiExecutionEvent(const WmiExecutionEvent*) override;
    bool visitWmiQueryEvent(const WmiQueryEvent*) override;
    bool visitModuleDropEvent(const ModuleDropEvent*) override;
    bool visitDriverEvent(const DriverEvent*) override;
    bool visitSystemApiCallEvent(const SystemApiCallEvent*) override;

    // The filter's answer, and from the same visit the process record the event ends (as
    // tryGetTerminatedProcess finds it; null when none), which the host asks of every event: a
    // visit of its own for it, with its shared result, was a third of the host's work around
    // the evaluation (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the rules host's
    // evaluateEvent 2.449 M instructions to 2.316 M, RuleEvaluator::consume within it 2.03 M
    // as before).
    class AndProcessEnd;

private:
    bool filtered(std::uint32_t bit) const { return (flags_.value() & bit) != 0; }

    EventFilterFlags flags_;
};

class EventFilter::AndProcessEnd final : public EventFilter {
public:
    using EventFilter::EventFilter;

    // Whether the event's kind is filtered out; ended() then names what it ends, until the
    // next visit.
    bool filteredOut(const BaseEvent& event);
    const std::shared_ptr<ProcessInfo>* ended() const { return ended_; }

    bool visitProcessEvent(const ProcessEvent* event) override;

private:
    const std::shared_ptr<ProcessInfo>* ended_ = nullptr;
};

// True for a detection whose score reaches the threshold (signed comparison) and for the
// actions that change the machine: block, isolation, kill, shutdown, reboot, action taken.
class FlushRequired : public ConstVisitor {
public:
    explicit FlushRequired(std::int32_t threshold) : threshold_(threshold) {}

    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override;
    bool visitBlockProcessExecutableEvent(const BlockProcessExecutableEvent*) override {
        return true;
    }
    bool visitIsolationByRuleEvent(const IsolationByRuleEvent*) override { return true; }
    bool visitKillProcessEvent(const KillProcessEvent*) override { return true; }
    bool visitShutdownEvent(const ShutdownEvent*) override { return true; }
    bool visitRebootEvent(const RebootEvent*) override { return true; }
    bool visitActionTakenEvent(const ActionTakenEvent*) override { return true; }

private:
    std::int32_t threshold_;
};

// The process record an event ends: the process of a terminate (type 2) or enumerated end
// (type 4), and for an exec (type 40) the parent record with the same pid, whose image the
// exec replaced. Null for every other event.
std::shared_ptr<ProcessInfo> tryGetTerminatedProcess(const BaseEvent* event);
// The same for a process event, as a pointer into the event or its process record; null when
// it ends none.
const std::shared_ptr<ProcessInfo>* terminatedProcessOf(const ProcessEvent& event);
