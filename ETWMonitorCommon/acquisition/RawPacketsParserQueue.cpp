// The parser's side of the dependency queue: replaying what became ready, resolving, the
// process-table hooks that resolve on the queue's behalf, and the stop.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/PlatformStubs.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

constexpr std::uint32_t kRunningProcessEndType = 4;  // "Process/DCEnd"

// The longest the queue's timer sleeps before it reads the parser's clock again: stall
// settings may be longer than any wait the steady clock can hold.
constexpr std::chrono::hours kLongestQueueTimerSleep{1};
// The shortest, unless the first packet is due already.
constexpr std::chrono::milliseconds kShortestQueueTimerSleep{1};

}  // namespace

void RawPacketsParser::drainEventQueue(bool flush) {
    maxPendingCount_ = std::max(maxPendingCount_, dependencyQueue_.pendingCount());
    if (flush && !dependencyQueue_.empty()) {
        logFormatted(log(), ReportingLevelDebug, "Event queue: flushing unprocessed events ({})",
                     dependencyQueue_.pendingCount());
    }
    // Deadlines are judged against receiveTime: the time the current packet entered, or the
    // parser's clock as the queue's timer read it when it woke. An empty queue has nothing to
    // reorder or hand out, and is what almost every packet finds (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 6,800 drains 0.88 M instructions before, 0.33 M
    // after).
    while (!dependencyQueue_.empty()) {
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
    forgetOperationsManager(process);
}

void RawPacketsParser::onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>> processes) {
    // An ended record stays findable, and a handler may have made it a cache since it ended.
    for (const std::shared_ptr<ProcessInfo>& process : processes) {
        forgetOperationsManager(process);
        connectionsManager_->removeProcess(process->pid);
    }
    ZombiesDisposedEvent event(std::move(processes));
    send(event);
}

RawPacketsParser::ActingPid RawPacketsParser::readActingPid(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    // With nothing queued, a process found is all the wait would find, and it would queue
    // nothing: answered without setting up the wait (callgrind, BM_AgentEventPath/ecs:1 over
    // 400 processes: 3,200 acting processes of file and exit packets 0.74 M instructions with
    // the wait set up, 0.41 M without; the delivering thread 21.63 M to 21.27 M with the
    // connections' ids below).
    if (dependencyQueue_.empty() && configuration_.processStallDuration != 0) {
        if (std::shared_ptr<ProcessInfo> process = findProcess(pid, receiveTimeCount())) {
            return {true, pid, std::move(process)};
        }
    }
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid);
    const bool ready = !dependencies.commit();
    return {ready, pid, ready ? dependencies.waitedProcess() : nullptr};
}

std::shared_ptr<ProcessInfo> RawPacketsParser::actingProcess(EventHandlerContext& context) {
    ActingPid acting = readActingPid(context);
    if (!acting.ready) {
        return {};
    }
    // The wait looked the record up a moment ago, and nothing since changed the table
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 2,800 acting processes of file
    // writes and opens 0.99 M instructions before, 0.80 M after).
    if (acting.process) {
        return std::move(acting.process);
    }
    return packetProcess(context, acting.pid);
}

RawPacketsParser::ProcessPair RawPacketsParser::readSourceAndTarget(EventHandlerContext& context) {
    const std::uint32_t source = context.requireProcessPid();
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

void RawPacketsParser::armQueueTimer(std::int64_t parserNow) noexcept {
    const std::optional<std::int64_t> deadline = dependencyQueue_.nextDeadline();
    if (!deadline || queueTimerStopping_) {
        queueTimerDue_.reset();  // a timer that wakes for nothing goes back to sleep
        return;
    }
    // The parser's clock has this long to run until the deadline; the steady clock is
    // assumed to run at the same pace (the agent passes the steady clock itself), and the
    // timer checks the parser's clock when it wakes.
    std::chrono::nanoseconds left{0};
    if (*deadline >= parserNow) {
        const std::uint64_t difference =
            static_cast<std::uint64_t>(*deadline) - static_cast<std::uint64_t>(parserNow);
        const auto longest =
            static_cast<std::uint64_t>(std::chrono::nanoseconds(kLongestQueueTimerSleep).count());
        // Not below the floor: a parser clock that stands still at the deadline would
        // otherwise have the timer read it without pause.
        left = std::max(std::chrono::nanoseconds(std::min(difference, longest)),
                        std::chrono::nanoseconds(kShortestQueueTimerSleep));
    }
    // A deadline is passed once the clock is later than it.
    const auto due = std::chrono::steady_clock::now() + left + std::chrono::nanoseconds(1);
    if (!queueTimerDue_ || due < *queueTimerDue_) {
        queueTimerDue_ = due;
        queueTimerWake_.notify_one();
    }
}

void RawPacketsParser::runQueueTimer() {
    utils::setCurrentThreadName("Event Queue Timer");
    std::unique_lock lock(mutex_);
    while (!queueTimerStopping_) {
        if (!queueTimerPoked_) {
            if (!queueTimerDue_) {
                queueTimerWake_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < *queueTimerDue_) {
                queueTimerWake_.wait_until(lock, *queueTimerDue_);
                continue;
            }
        }
        queueTimerPoked_ = false;
        queueTimerDue_.reset();
        const std::optional<std::int64_t> deadline = dependencyQueue_.nextDeadline();
        if (!deadline || !clock_) {
            continue;
        }
        // Handlers and consumers run here as they do for a packet: a call back into the
        // parser is refused, not deadlocked.
        lockOwner_.store(ownerToken(), std::memory_order_relaxed);
        std::int64_t parserNow = receiveTimeCount();
        try {
            const SteadyTime now = clock_();
            parserNow = now.time_since_epoch().count();
            if (parserNow > *deadline) {
                receiveTime_ = now;
                drainEventQueue(false);
                ++queueTimerDrains_;
            }
        } catch (const std::exception& e) {
            // Nobody is there to take the failure; the packet that failed is gone, as it would
            // be for a packet's caller, and the queue goes on.
            logFormatted(log(), e, ReportingLevelError,
                         "RawPacketsParser: replaying stalled packets failed");
        } catch (...) {
            logFormatted(log(), ReportingLevelError,
                         "RawPacketsParser: replaying stalled packets failed");
        }
        lockOwner_.store(nullptr, std::memory_order_relaxed);
        queueTimerRan_.notify_all();
        armQueueTimer(parserNow);
    }
}

void RawPacketsParser::stopQueueTimer() {
    {
        const std::lock_guard lock(mutex_);
        queueTimerStopping_ = true;
        queueTimerDue_.reset();
    }
    queueTimerWake_.notify_all();
    if (queueTimer_.joinable()) {
        queueTimer_.join();
    }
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
    stopQueueTimer();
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
