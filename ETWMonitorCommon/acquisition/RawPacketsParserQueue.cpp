// The parser's side of the dependency queue: replaying what became ready, resolving, the
// process-table hooks that resolve on the queue's behalf, and the stop.

#include <algorithm>
#include <cstdio>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

constexpr std::uint32_t kRunningProcessEndType = 4;  // "Process/DCEnd"

}  // namespace

void RawPacketsParser::drainEventQueue(bool flush) {
    maxPendingCount_ = std::max(maxPendingCount_, dependencyQueue_.pendingCount());
    if (flush && !dependencyQueue_.empty()) {
        logFormatted(log(), ReportingLevelDebug, "Event queue: flushing unprocessed events ({})",
                     dependencyQueue_.pendingCount());
    }
    // The clock is not read again here: a stalled packet leaves by timeout only when a
    // later packet arrives, or at a flush.
    while (true) {
        DependencyQueue::readyResult ready = dependencyQueue_.popReady(receiveTimeCount(), flush);
        if (!ready.packet) {
            return;
        }
        if (ready.timedOut) {
            logFormatted(log(), ReportingLevelDebug,
                         "Event queue: waiting time exceeded, resolving; {}, size: ({}/{})",
                         describeStalledPacket(*ready.packet), dependencyQueue_.pendingCount(),
                         maxPendingCount_);
        }
        // The bytes belong to this frame while the handler runs, whatever the handler does
        // to the queue.
        const std::vector<std::uint8_t> bytes = std::move(ready.packet->packet);
        const CRawPacket packet(bytes.data(), bytes.size());
        EventHandlerContext context(*this, packet, true);
        dispatchPacket(context);
    }
}

void RawPacketsParser::resolveDependency(const EventDependency& dependency) {
    if (dependencyQueue_.resolve(dependency)) {
        logFormatted(log(), ReportingLevelDebug, "Event queue: resolving {}",
                     describeDependency(dependency));
    }
}

const std::shared_ptr<ProcessInfo>& RawPacketsParser::addProcess(
    const std::shared_ptr<ProcessInfo>& record) {
    if (record) {
        resolveDependency(event_dependencies::WaitingProcess{record->pid});
    }
    return ParserBase::addProcess(record);
}

void RawPacketsParser::onProcessRemoved(std::shared_ptr<ProcessInfo>& process) {
    operationsManagers_.erase(process);
}

void RawPacketsParser::onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>> processes) {
    // An ended record stays findable, and a handler may have made it a cache since it ended.
    for (const std::shared_ptr<ProcessInfo>& process : processes) {
        operationsManagers_.erase(process);
        connectionsManager_->removeProcess(process->pid);
    }
    ZombiesDisposedEvent event(std::move(processes));
    send(event);
}

RawPacketsParser::ActingPid RawPacketsParser::readActingPid(EventHandlerContext& context) {
    const std::uint32_t pid = requireRawPacketDword(context.reader, hv::ATT_PROCESS_PID);
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid);
    return {!dependencies.commit(), pid};
}

std::shared_ptr<ProcessInfo> RawPacketsParser::actingProcess(EventHandlerContext& context) {
    const ActingPid acting = readActingPid(context);
    if (!acting.ready) {
        return {};
    }
    return packetProcess(context, acting.pid);
}

RawPacketsParser::ProcessPair RawPacketsParser::readSourceAndTarget(EventHandlerContext& context) {
    const std::uint32_t source = requireRawPacketDword(context.reader, hv::ATT_PROCESS_PID);
    const std::uint32_t target = requireRawPacketDword(context.reader, hv::ATT_PROCESS_TARGET_PID);
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(source).waitForProcess(target);
    return {!dependencies.commit(), source, target};
}

std::shared_ptr<ProcessInfo> RawPacketsParser::packetProcess(EventHandlerContext& context,
                                                             std::uint32_t pid) {
    return getOrCreateProcess(pid, receiveTimeCount(), packetTimestamp_.time_since_epoch().count(),
                              context.eventType);
}

void RawPacketsParser::stop() {
    {
        const PacketLock lock(*this);
        snapshotState_ = kSnapshotFinished;
        isOnline_ = false;
        drainEventQueue(true);
        reportRunningProcesses();
        logFormatted(log(), ReportingLevelDebug, "Discarded {} events ({}|{}|{})", discardedCount_,
                     beforeSnapshot_.count() / 1000, snapshotDuration_.count() / 1000,
                     afterSnapshot_.count() / 1000);
        logFormatted(log(), ReportingLevelDebug,
                     "Max processing time {}ms, max thread queue size {}, max dependency queue "
                     "size {}",
                     maxProcessingTime_.count() / 1000, collectingPool_.maxQueueSize(),
                     maxPendingCount_);
        if (isVerbose_) {
            std::fputs("\n", stdout);
            std::fflush(stdout);
        }
    }
    collectingPool_.stop();
}

void RawPacketsParser::reportRunningProcesses() {
    const utils::TimePoint now = environment_->now();
    while (std::shared_ptr<ProcessInfo> process = takeFirstProcess(receiveTimeCount())) {
        ProcessEvent event(process, now, kRunningProcessEndType);
        if (process->pendingSentBytes != 0) {
            flushOutboundTraffic(process);
        }
        process->stop = ProcessStop{now.time_since_epoch().count(), false};
        send(event);
    }
}
