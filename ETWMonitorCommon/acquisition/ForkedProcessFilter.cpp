#include "ETWMonitorCommon/acquisition/ForkedProcessFilter.h"

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

constexpr std::uint32_t kForkFilterCreate = 1;
constexpr std::uint32_t kForkFilterTerminate = 2;
constexpr std::uint32_t kForkFilterDcEnd = 4;
constexpr std::uint32_t kForkFilterExec = 40;

}  // namespace

bool RawPacketsParser::ForkedProcessFilter::consume(BaseEvent* event) {
    return event->accept(*this);
}

bool RawPacketsParser::ForkedProcessFilter::visitEvent(BaseEvent* event) {
    if (!reportForkStart(event->process)) {
        return false;
    }
    return next_->consume(event);
}

bool RawPacketsParser::ForkedProcessFilter::visitProcessEvent(ProcessEvent* event) {
    const std::shared_ptr<ProcessInfo>& process = event->process;
    if (!process) {
        return next_->consume(event);
    }
    if (event->type == kForkFilterTerminate || event->type == kForkFilterDcEnd) {
        if (!reportForkStart(process)) {
            return false;
        }
        if (process->pendingForkCount != 0) {
            return true;  // sent by releaseParentStop from the record's stop
        }
        return next_->consume(event);
    }
    if (!reportForkStart(process->parent())) {
        return false;
    }
    if (process->forked) {
        if (const auto& parent = process->parent()) {
            ++parent->pendingForkCount;
        }
        return true;
    }
    if (!next_->consume(event)) {
        return false;
    }
    const std::shared_ptr<ProcessInfo>& parent = process->parent();
    if (event->type == kForkFilterExec && parent && parent->pid != process->pid &&
        settleFork(*parent)) {
        return releaseParentStop(parent);
    }
    return true;
}

bool RawPacketsParser::ForkedProcessFilter::reportForkStart(
    const std::shared_ptr<ProcessInfo>& process) {
    if (!process || !process->isUnreportedFork()) {
        return true;
    }
    ProcessEvent created(process, utils::toTimePoint(process->startTime), kForkFilterCreate);
    if (!next_->consume(&created)) {
        return false;
    }
    process->forkStartReported = true;
    const std::shared_ptr<ProcessInfo>& parent = process->parent();
    if (parent && settleFork(*parent)) {
        return releaseParentStop(parent);
    }
    return true;
}

bool RawPacketsParser::ForkedProcessFilter::releaseParentStop(
    const std::shared_ptr<ProcessInfo>& process) {
    if (!process || process->pendingForkCount != 0 || !process->stop) {
        return true;
    }
    ProcessEvent ended(process, utils::toTimePoint(process->stop->stoppedAt),
                       process->stop->realStop ? kForkFilterTerminate : kForkFilterDcEnd);
    return next_->consume(&ended);
}

bool RawPacketsParser::ForkedProcessFilter::settleFork(ProcessInfo& parent) {
    if (parent.pendingForkCount == 0) {
        return false;
    }
    --parent.pendingForkCount;
    return true;
}
