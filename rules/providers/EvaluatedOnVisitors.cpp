/*
 * Matches an event to the one module identifier or process record that a provider will read. The
 * module visitors check the context's scope first: at process scope they go to visitEvent, which
 * takes the image of the context's process, and otherwise they take the module or process record
 * held in the event. The result stays in the visitor's own fields, so a caller visits first and
 * reads the accessors after. The base process visitor fills its fields from the context, while the
 * client and service variants put in a record from the event without asking for the scope.
 */
#include "rules/providers/EvaluatedOnVisitors.h"

#include <variant>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/IConditionEvaluationCtx.h"

namespace rules {

bool GetEvaluatedOnModuleHashVisitor::isProcessScope() const {
    return context_.isProcessScope();
}

bool GetEvaluatedOnModuleHashVisitor::takeImage(const ProcessInfo* process) {
    if (process == nullptr) {
        return false;
    }
    return takeModule(process->umid, process->fakeHash);
}

bool GetEvaluatedOnModuleHashVisitor::takeModule(const UniqueModuleIdentifier& module,
                                                 bool substituteHash) {
    // The refusal comes before the assignment, so after a false result module_ still holds what it
    // held before; moduleIdentifier() has a meaning only after a visit that returned true.
    if (skipSubstituteHashes_ && substituteHash) {
        return false;
    }
    module_ = module;
    return true;
}

bool GetEvaluatedOnModuleHashVisitor::visitEvent(const BaseEvent*) {
    return takeImage(context_.getProcess());
}

bool GetEvaluatedOnModuleHashVisitor::visitDllLoadEvent(const DllLoadEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeModule(event->umid, event->fakeHash);
}

bool GetEvaluatedOnModuleHashVisitor::visitModuleDropEvent(const ModuleDropEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    // A drop event passes false here, so skipSubstituteHashes_ cannot turn its module away.
    return takeModule(event->umid, false);
}

// The process through which the call was invoked is the event's target process.
bool GetEvaluatedOnModuleHashVisitor::visitWmiExecutionEvent(const WmiExecutionEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeImage(event->targetProcess.get());
}

bool GetEvaluatedOnModuleHashVisitor::visitCodeInjectionEvent(const CodeInjectionEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeImage(event->targetProcess.get());
}

bool GetEvaluatedOnModuleHashVisitor::visitDriverEvent(const DriverEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeModule(event->umid, event->fakeHash);
}

bool GetEvaluatedOnModuleHashVisitor::visitWinServicesActivityEvent(
    const WinServicesActivityEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeModule(event->umid, false);
}

bool GetEvaluatedOnModuleHashVisitor::visitWinScheduledTaskEvent(
    const WinScheduledTaskEvent* event) {
    // get_if yields null for an action of another kind; such a task is described by the image of
    // the process in context.
    const auto* program = std::get_if<ScheduledTaskExecAction>(&event->action);
    if (isProcessScope() || program == nullptr) {
        return visitEvent(event);
    }
    return takeModule(program->umid, false);
}

bool GetEvaluatedOnClientModuleHashVisitor::visitWmiExecutionEvent(const WmiExecutionEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeImage(event->clientProcess.get());
}

bool GetEvaluatedOnClientModuleHashVisitor::visitWmiQueryEvent(const WmiQueryEvent* event) {
    if (isProcessScope()) {
        return visitEvent(event);
    }
    return takeImage(event->clientProcess.get());
}

bool GetEvaluatedOnProcessVisitor::visitEvent(const BaseEvent*) {
    process_ = context_.getProcess();
    processLevel_ = context_.getProcessLevel();
    processDistance_ = context_.getProcessDistance();
    return true;
}

bool GetEvaluatedOnProcessVisitor::visitOutboundTrafficEvent(const OutboundTrafficEvent* event) {
    sentBytes_ = event->sentBytesSumTotal;
    return visitEvent(event);
}

bool GetEvaluatedOnClientProcessVisitor::visitWmiExecutionEvent(const WmiExecutionEvent* event) {
    // A null client still counts as a visit that applies, with process() null. Level and distance
    // keep their initial 0 on a fresh visitor, since visitEvent does not run.
    return choose(event->clientProcess.get());
}

bool GetEvaluatedOnClientProcessVisitor::visitWmiQueryEvent(const WmiQueryEvent* event) {
    return choose(event->clientProcess.get());
}

bool GetEvaluatedOnClientProcessVisitor::visitCodeInjectionEvent(const CodeInjectionEvent* event) {
    return choose(event->targetProcess.get());
}

bool GetEvaluatedOnServiceProcessVisitor::visitWinServicesActivityEvent(
    const WinServicesActivityEvent* event) {
    return choose(event->serviceProcess.get());
}

}  // namespace rules
