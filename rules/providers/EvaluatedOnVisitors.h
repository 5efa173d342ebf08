#pragma once
// Which module or which process of an event a module, reputation, enterprise or process
// information provider describes. A provider's context set-up lets the event accept one of
// these; the visit's result says whether the provider applies, and the visitor's fields are
// what it then reads.
//
// While the context stands on a process as subject (process stage, process creation, parent
// or ancestor), the module visitors describe that process's image whatever the event. The
// client and service process visitors always pick the event's own record, since "the client"
// of an event does not change with the ancestor being tested.

#include <cstdint>

#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ProcessInfo;

namespace rules {

class IConditionEvaluationCtx;

class GetEvaluatedOnModuleHashVisitor : public ConstVisitor {
public:
    // With `skipSubstituteHashes` a module whose hashes the packet parser made up (no real
    // digest was carried) is not described: reputation lookups by such a hash mean nothing.
    GetEvaluatedOnModuleHashVisitor(const IConditionEvaluationCtx& context,
                                    bool skipSubstituteHashes)
        : context_(context), skipSubstituteHashes_(skipSubstituteHashes) {}

    const UniqueModuleIdentifier& moduleIdentifier() const { return module_; }

    bool visitEvent(const BaseEvent* event) override;
    bool visitDllLoadEvent(const DllLoadEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override;
    bool visitDriverEvent(const DriverEvent* event) override;
    bool visitWinServicesActivityEvent(const WinServicesActivityEvent* event) override;
    bool visitWinScheduledTaskEvent(const WinScheduledTaskEvent* event) override;

protected:
    bool isProcessScope() const;
    // The image of `process`; false without one.
    bool takeImage(const ProcessInfo* process);
    bool takeModule(const UniqueModuleIdentifier& module, bool substituteHash);

private:
    const IConditionEvaluationCtx& context_;
    UniqueModuleIdentifier module_;
    bool skipSubstituteHashes_;
};

// Describes, for WMI calls and queries, the image of the client that made them.
class GetEvaluatedOnClientModuleHashVisitor : public GetEvaluatedOnModuleHashVisitor {
public:
    using GetEvaluatedOnModuleHashVisitor::GetEvaluatedOnModuleHashVisitor;

    bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override;
    bool visitWmiQueryEvent(const WmiQueryEvent* event) override;
};

// Every visit applies; a provider reading a null process() does not describe the event.
class GetEvaluatedOnProcessVisitor : public ConstVisitor {
public:
    explicit GetEvaluatedOnProcessVisitor(const IConditionEvaluationCtx& context)
        : context_(context) {}

    const ProcessInfo* process() const { return process_; }
    std::uint32_t processLevel() const { return processLevel_; }
    std::uint32_t processDistance() const { return processDistance_; }
    // The bytes an outbound-traffic event reports the process sent in total; 0 otherwise.
    std::uint64_t sentBytes() const { return sentBytes_; }

    bool visitEvent(const BaseEvent* event) override;
    bool visitOutboundTrafficEvent(const OutboundTrafficEvent* event) override;

protected:
    // Level, distance and byte count stay as they are.
    bool choose(const ProcessInfo* process) {
        process_ = process;
        return true;
    }

private:
    const IConditionEvaluationCtx& context_;
    const ProcessInfo* process_ = nullptr;
    std::uint32_t processLevel_ = 0;
    std::uint32_t processDistance_ = 0;
    std::uint64_t sentBytes_ = 0;
};

// The client of a WMI call or query, the process a code injection went into.
class GetEvaluatedOnClientProcessVisitor : public GetEvaluatedOnProcessVisitor {
public:
    using GetEvaluatedOnProcessVisitor::GetEvaluatedOnProcessVisitor;

    bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override;
    bool visitWmiQueryEvent(const WmiQueryEvent* event) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override;
};

// The process of the service a service event is about.
class GetEvaluatedOnServiceProcessVisitor : public GetEvaluatedOnProcessVisitor {
public:
    using GetEvaluatedOnProcessVisitor::GetEvaluatedOnProcessVisitor;

    bool visitWinServicesActivityEvent(const WinServicesActivityEvent* event) override;
};

}  // namespace rules
