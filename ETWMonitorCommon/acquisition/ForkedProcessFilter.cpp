#include "ETWMonitorCommon/acquisition/ForkedProcessFilter.h"

#include <utility>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

constexpr std::uint32_t kForkFilterCreate = 1;
constexpr std::uint32_t kForkFilterTerminate = 2;
constexpr std::uint32_t kForkFilterDcEnd = 4;
constexpr std::uint32_t kForkFilterExec = 40;

}  // namespace

bool RawPacketsParser::sendOtherThanProcessEvent(std::unique_ptr<BaseEvent> event) {
    // What the filter's visit does for any class but ProcessEvent, which it visits apart. The
    // held creation is asked of the record here: almost no event's process is a fork still
    // held, and the filter's own call was a cold hop of every event (measured with the
    // timestamp setter's inline hand-on, RawPacketsParser.h).
    const ProcessInfo* const process = event->process.get();
    if (forkedProcessFilter_ && process != nullptr && process->isUnreportedFork() &&
        !forkedProcessFilter_->reportForkStart(event->process)) {
        return false;
    }
    return timestampSetter_.consumeOwned(std::move(event));
}

bool RawPacketsParser::sendProcessEvent(std::unique_ptr<ProcessEvent> event) {
    if (!forkedProcessFilter_) {
        return timestampSetter_.consumeOwned(std::move(event));
    }
    // The filter's process visit with the event handed straight to the timestamp setter (the
    // filter's own next stage) and on inline: the filter's owning entry, its slot for the event,
    // its hand-on and the setter's virtual entry were four cold hops of every process start and
    // end (callgrind --cache-sim=yes, BM_AgentEventPath/ecs:1, the default stream: the 4,000
    // process events' way to the forwarder 0.54 M instructions to 0.26 M, their first-level
    // instruction misses 35 k to 22 k).
    ProcessEvent& given = *event;
    return forkedProcessFilter_->passProcessEvent(
        given, [&] { return timestampSetter_.consumeOwned(std::move(event)); });
}

bool RawPacketsParser::ForkedProcessFilter::consume(BaseEvent* event) {
    return event->accept(*this);
}

bool RawPacketsParser::ForkedProcessFilter::consumeOwned(std::unique_ptr<BaseEvent> event) {
    BaseEvent* const given = event.get();
    const OwnedEventScope scope{owned_, std::exchange(owned_, std::move(event))};
    return given->accept(*this);
}

bool RawPacketsParser::ForkedProcessFilter::forward(BaseEvent* event) {
    if (owned_ && owned_.get() == event) {
        return next_->consumeOwned(std::move(owned_));
    }
    return next_->consume(event);
}

bool RawPacketsParser::ForkedProcessFilter::visitEvent(BaseEvent* event) {
    if (!reportForkStart(event->process)) {
        return false;
    }
    return forward(event);
}

bool RawPacketsParser::ForkedProcessFilter::visitProcessEvent(ProcessEvent* event) {
    return passProcessEvent(*event, [this, event] { return forward(event); });
}

template <typename Forward>
bool RawPacketsParser::ForkedProcessFilter::passProcessEvent(ProcessEvent& event,
                                                             Forward&& handOn) {
    const std::shared_ptr<ProcessInfo>& process = event.process;
    if (!process) {
        return handOn();
    }
    if (event.type == kForkFilterTerminate || event.type == kForkFilterDcEnd) {
        if (process->isUnreportedFork() && !reportForkStart(process)) {
            return false;
        }
        if (process->pendingForkCount != 0) {
            return true;  // sent by releaseParentStop from the record's stop
        }
        return handOn();
    }
    // Asked of the parent here, as sendOtherThanProcessEvent does: it is almost never a fork
    // still held (with the end's own ask above, callgrind, BM_AgentEventPath/ecs:1: the
    // delivering thread 75.50 M instructions to 75.38 M over 2,000 processes, 15.62 M to
    // 15.48 M over 400, its first-level instruction cache misses 2.382 M to 2.371 M and
    // 498 k to 494 k).
    if (const auto& parent = process->parent();
        parent && parent->isUnreportedFork() && !reportForkStart(parent)) {
        return false;
    }
    if (process->forked) {
        if (const auto& parent = process->parent()) {
            ++parent->pendingForkCount;
        }
        return true;
    }
    // Read before the event goes on: a stage it is handed to may delete it at once, and
    // `process` is the event's own.
    std::shared_ptr<ProcessInfo> execed;
    if (event.type == kForkFilterExec) {
        execed = process;
    }
    if (!handOn()) {
        return false;
    }
    if (!execed) {
        return true;
    }
    const std::shared_ptr<ProcessInfo>& parent = execed->parent();
    if (parent && parent->pid != execed->pid && settleFork(*parent)) {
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
