#pragma once
// The last two steps of a stored-event read. RequireProcessVisitor answers whether an event
// that found no process is invalid without one. PrepareEventVisitor attaches the further
// processes of the kinds that have them, completes process-creation events (the created
// process, its parent link, its image path and, on request, the module information of its
// image) and hands each event to the consumer. Both live for one read on its thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "ETWMonitorCommon/events/Visitor.h"
#include "server/reader/EventContainer.h"

class IEventsConsumer;
class IModuleInfoCache;
class IReporting;

// The process of a database id: empty for -1 and for an id the read did not load.
using ProcessLookup = std::function<std::shared_ptr<ProcessInfo>(std::int64_t)>;
ProcessLookup makeProcessLookup(const EventContainer& container);

class RequireProcessVisitor : public ConstVisitor {
public:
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
    bool visitOutboundTrafficEvent(const OutboundTrafficEvent* event) override;
    bool visitExploitDetectedAlarmEvent(const ExploitDetectedAlarmEvent* event) override;
    bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override;
    bool visitCryptoBlockerDetectionAlarmEvent(
        const CryptoBlockerDetectionAlarmEvent* event) override;
    bool visitDllLoadEvent(const DllLoadEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    bool visitScriptExecutedEvent(const ScriptExecutedEvent* event) override;
    bool visitDropEvent(const DropEvent* event) override;
    bool visitStoreEvent(const StoreEvent* event) override;
    bool visitDnsResolveEvent(const DnsResolveEvent* event) override;
    bool visitAmsiTriggerEvent(const AmsiTriggerEvent* event) override;
    bool visitMarkAsCompromisedEvent(const MarkAsCompromisedEvent* event) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override;
    bool visitDriverEvent(const DriverEvent* event) override;
    bool visitFileAttributeEvent(const FileAttributeEvent* event) override;
    bool visitSystemApiCallEvent(const SystemApiCallEvent* event) override;
    bool visitBehavioralEvent(const BehavioralEvent* event) override;
};

class PrepareEventVisitor : public Visitor {
public:
    PrepareEventVisitor(IReporting* reporting, IEventsConsumer* consumer,
                        const ProcessLookup* processLookup, EventContainer* container,
                        IModuleInfoCache* moduleInfoCache, std::uint32_t maxProcessDepth,
                        da::ModuleMetadataFlags metadataFlags);

    bool visitEvent(BaseEvent* event) override;
    bool visitProcessEvent(ProcessEvent* event) override;
    bool visitOpenProcessEvent(OpenProcessEvent* event) override;
    bool visitWmiExecutionEvent(WmiExecutionEvent* event) override;
    bool visitWmiQueryEvent(WmiQueryEvent* event) override;
    bool visitCodeInjectionEvent(CodeInjectionEvent* event) override;
    bool visitWinServicesActivityEvent(WinServicesActivityEvent* event) override;

    IReporting* reporting;
    IEventsConsumer* consumer;
    const ProcessLookup* processLookup;
    EventContainer* container;
    IModuleInfoCache* moduleInfoCache;
    std::int64_t relatedProcessId = -1;
    std::int64_t secondRelatedProcessId = -1;
    std::uint32_t maxProcessDepth;
    da::ModuleMetadataFlags metadataFlags;

private:
    bool deliver(BaseEvent* event);
    void tryGenerateMetadataEventForProcess(ProcessEvent* event);

    bool missingCacheReported_ = false;
};
