#pragma once
// An event as rules see it: its operation type, and the processes whose per-process rule
// state it makes stale. A classification points into its event (the event and the affected
// processes are not copied), so it is valid only while the event lives.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/engine/OperationType.h"

class ProcessInfo;

namespace rules {

class EventAffectProcessState : public ConstVisitor {
public:
    enum State : std::uint32_t {
        None = 0,
        // The process replaced its executable image.
        Exec = 1,
        // The process started, ended or was disposed of.
        Lifecycle = 2,
    };

    bool visitEvent(const BaseEvent* event) override;
    bool visitProcessEvent(const ProcessEvent* event) override;
    bool visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) override;
    // What visitEvent sets: no process affected.
    void clear() {
        state = None;
        processes = nullptr;
        count = 0;
    }

    State state = None;
    const std::shared_ptr<ProcessInfo>* processes = nullptr;
    std::uint64_t count = 0;
};

class ClassifiedEvent : public ConstVisitor {
public:
    ClassifiedEvent() = default;

    // Inline, with the affected processes' reset: both evaluators classify every event as they
    // take it in, and the two calls were a ninth of taking it in (callgrind with the cache model,
    // BM_AgentEventPath/ecs:1 over 2,000 processes: the two evaluators' 28,042
    // EvaluationCtx::setEvent 3.70 M instructions to 3.28 M, the rules host's evaluateEvent 7.99 M
    // to 7.78 M, the local filter 6.84 M to 6.63 M). One visit for both: only process events and
    // disposed zombies affect processes, and their visits tell affected_ as well; a second visit of
    // every event took a fifth of its classification (callgrind, BM_AgentEventPath/ecs:1 over
    // 400 processes: the two evaluators' 5,640 classifications 0.30 M instructions to 0.25 M,
    // EvaluationCtx::setEvent 1.33 M to 1.28 M).
    void classify(const BaseEvent& event) {
        event_ = &event;
        operationType_ = NoOperation;
        affected_.clear();
        event.accept(static_cast<ConstVisitor&>(*this));
    }
    // Only the operation type, from a classification of its own.
    static EOperationType classifyOperation(const BaseEvent& event);

    EOperationType operationType() const { return operationType_; }
    const BaseEvent* event() const { return event_; }
    const EventAffectProcessState& affectedProcesses() const { return affected_; }
    // `function(state, process)` for each affected process. A template, not a std::function:
    // each event's caches ask it twice, mostly of events that affect none, and making and
    // calling the std::function was a sixth of the evaluator's per-event upkeep of its caches
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: EvaluationCtx::setEvent
    // 2.29 M instructions to 1.89 M, RuleEvaluator::consume 21.70 M to 21.31 M).
    template <class Function>
    void forEachAffectedProcess(Function&& function) const {
        if (affected_.state == EventAffectProcessState::None) {
            return;
        }
        for (std::uint64_t i = 0; i < affected_.count; ++i) {
            function(affected_.state, affected_.processes[i]);
        }
    }

    bool isNotProcessStartOrEnd() const;
    bool isRepeatableOperation() const { return rules::isRepeatableOperation(operationType_); }

    bool visitEvent(const BaseEvent* event) override;
    bool visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) override;
#define NORVS_CLASSIFIED_VISIT(Class) bool visit##Class(const Class* event) override;
    NORVS_CLASSIFIED_VISIT(ProcessEvent)
    NORVS_CLASSIFIED_VISIT(OpenProcessEvent)
    NORVS_CLASSIFIED_VISIT(RegistryEvent)
    NORVS_CLASSIFIED_VISIT(FileIoCreateEvent)
    NORVS_CLASSIFIED_VISIT(FileIoInfoEvent)
    NORVS_CLASSIFIED_VISIT(FileRenameEvent)
    NORVS_CLASSIFIED_VISIT(FileIoReadWriteEvent)
    NORVS_CLASSIFIED_VISIT(TcpIpEvent)
    NORVS_CLASSIFIED_VISIT(TcpIpProtocolIdentifiedEvent)
    NORVS_CLASSIFIED_VISIT(HttpEvent)
    NORVS_CLASSIFIED_VISIT(MetadataEvent)
    NORVS_CLASSIFIED_VISIT(NimbraEvent)
    NORVS_CLASSIFIED_VISIT(OriginUrlEvent)
    NORVS_CLASSIFIED_VISIT(ScriptExecutedEvent)
    NORVS_CLASSIFIED_VISIT(ReferencedModuleEvent)
    NORVS_CLASSIFIED_VISIT(RuleActivatedAlarmEvent)
    NORVS_CLASSIFIED_VISIT(MalwareAlarmEvent)
    NORVS_CLASSIFIED_VISIT(ExploitDetectedAlarmEvent)
    NORVS_CLASSIFIED_VISIT(FirewallDetectionAlarmEvent)
    NORVS_CLASSIFIED_VISIT(BlockedAddressAlarmEvent)
    NORVS_CLASSIFIED_VISIT(CryptoBlockerDetectionAlarmEvent)
    NORVS_CLASSIFIED_VISIT(DllLoadEvent)
    NORVS_CLASSIFIED_VISIT(ModuleDropEvent)
    NORVS_CLASSIFIED_VISIT(DnsResolveEvent)
    NORVS_CLASSIFIED_VISIT(UserLogonActivityEvent)
    NORVS_CLASSIFIED_VISIT(UserRemoteLogonActivityEvent)
    NORVS_CLASSIFIED_VISIT(UserManagementActivityEvent)
    NORVS_CLASSIFIED_VISIT(UserInGroupManagementActivityEvent)
    NORVS_CLASSIFIED_VISIT(AmsiTriggerEvent)
    NORVS_CLASSIFIED_VISIT(WmiPersistenceEvent)
    NORVS_CLASSIFIED_VISIT(WmiExecutionEvent)
    NORVS_CLASSIFIED_VISIT(WmiQueryEvent)
    NORVS_CLASSIFIED_VISIT(CodeInjectionEvent)
    NORVS_CLASSIFIED_VISIT(DriverEvent)
    NORVS_CLASSIFIED_VISIT(FileAttributeEvent)
    NORVS_CLASSIFIED_VISIT(SystemApiCallEvent)
    NORVS_CLASSIFIED_VISIT(BehavioralEvent)
    NORVS_CLASSIFIED_VISIT(WinServicesActivityEvent)
    NORVS_CLASSIFIED_VISIT(WinScheduledTaskEvent)
    NORVS_CLASSIFIED_VISIT(WinVirtualDiskMountedEvent)
    NORVS_CLASSIFIED_VISIT(BitsJobAddFileEvent)
    NORVS_CLASSIFIED_VISIT(VolumeShadowCopyDeleteEvent)
    NORVS_CLASSIFIED_VISIT(USBMountEvent)
#undef NORVS_CLASSIFIED_VISIT

private:
    const BaseEvent* event_ = nullptr;
    EventAffectProcessState affected_;
    EOperationType operationType_ = NoOperation;
};

}  // namespace rules
