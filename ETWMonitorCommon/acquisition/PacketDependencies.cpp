#include "ETWMonitorCommon/acquisition/PacketDependencies.h"

#include <limits>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

namespace {

// receiveTime + stall, the stall in microseconds; a stall too long for the clock waits
// until the clock's end rather than wrapping into the past.
std::int64_t stallDeadline(std::int64_t receiveTime, std::uint64_t stallMicroseconds) {
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;
    if (stallMicroseconds > static_cast<std::uint64_t>(kLatest) / kNanosecondsPerMicrosecond) {
        return kLatest;
    }
    const auto stall = static_cast<std::int64_t>(stallMicroseconds * kNanosecondsPerMicrosecond);
    return receiveTime > kLatest - stall ? kLatest : receiveTime + stall;
}

}  // namespace

PacketDependencies::PacketDependencies(RawPacketsParser::EventHandlerContext& context)
    : context_(context),
      parser_(context.parser),
      configuration_(context.parser.configuration()),
      queue_(context.dependencyQueue),
      forceQueue_(!context.dependencyQueue.empty() && !context.isReplay),
      useSnapshotStall_(context.snapshotInProgress) {}

bool PacketDependencies::admits(const EventDependency& dependency, std::uint64_t stall) const {
    return stall != 0 && !context_.isReplay && !queue_.isAbandoned(dependency);
}

void PacketDependencies::add(const EventDependency& dependency, std::uint64_t stall) {
    if (stall > longestStall_) {
        longestStall_ = stall;
    }
    depends_.insert(dependency);
}

PacketDependencies& PacketDependencies::waitForProcess(std::uint32_t pid) {
    const std::uint64_t stall = configuration_.processStallDuration;
    if (stall == 0) {
        return *this;
    }
    waitedProcess_ = parser_.findProcess(pid, parser_.receiveTimeCount());
    if (waitedProcess_ || parser_.isKnownPid(pid)) {
        return *this;
    }
    const EventDependency dependency = event_dependencies::WaitingProcess{pid};
    if (admits(dependency, stall)) {
        add(dependency, stall);
    }
    return *this;
}

// The path is copied for the collector only when a request is started: most waits end at
// the checks before it (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 400
// library loads' copies of their paths, 0.10 M instructions and 400 allocations, gone).
PacketDependencies& PacketDependencies::waitForFinalMetadata(const UniqueModuleIdentifier& module,
                                                             const std::wstring& imagePath,
                                                             const ModuleMetadata* current) {
    const std::uint64_t stall = configuration_.metadataStallDuration;
    IModuleInfoCache* cache = parser_.moduleInfoCache_;
    if (stall == 0 || !parser_.isOnline() || cache == nullptr ||
        (current != nullptr ? hasSufficientModuleMetadata(*current)
                            : hasSufficientModuleMetadata(cache, module))) {
        return *this;
    }
    const EventDependency dependency = event_dependencies::WaitingFinalMetadata{module};
    if (admits(dependency, stall) && parser_.collectMetadata(module, std::optional(imagePath))) {
        add(dependency, stall);
    }
    return *this;
}

PacketDependencies& PacketDependencies::waitForNimbra(const UniqueModuleIdentifier& module) {
    const std::uint64_t stall = configuration_.nimbraStallDuration;
    IModuleInfoCache* cache = parser_.moduleInfoCache_;
    if (stall == 0 || !parser_.isOnline() || cache == nullptr ||
        !cache->isCloudDataStale(module, parser_.receiveTimeCount())) {
        return *this;
    }
    const EventDependency dependency = event_dependencies::WaitingForNimbra{module};
    if (admits(dependency, stall) && parser_.collectNimbra(module)) {
        add(dependency, stall);
    }
    return *this;
}

PacketDependencies& PacketDependencies::resolveFinalMetadata(bool final,
                                                             const UniqueModuleIdentifier& module) {
    if (!final) {
        return *this;
    }
    resolves_ = event_dependencies::WaitingFinalMetadata{module};
    if (IMetadataCollector* collector = parser_.metadataCollector_) {
        collector->notifyMetadataCollection(module, &parser_.collectingPool());
    }
    return *this;
}

PacketDependencies& PacketDependencies::waitForConnection(std::uint64_t connectionId) {
    const std::uint64_t stall = configuration_.connectionStallDuration;
    if (stall == 0 || parser_.isConnectionKnown(connectionId)) {
        return *this;
    }
    const EventDependency dependency = event_dependencies::WaitingConnection{connectionId};
    if (admits(dependency, stall)) {
        add(dependency, stall);
    }
    return *this;
}

bool PacketDependencies::commit() {
    if (depends_.empty() && !forceQueue_) {
        return false;
    }
    const std::uint64_t stall =
        useSnapshotStall_ ? configuration_.snapshotStallDuration : longestStall_;
    StalledEventPacket packet;
    const auto* bytes = static_cast<const std::uint8_t*>(context_.packet.GetData());
    packet.packet.assign(bytes, bytes + context_.packet.GetLength());
    packet.deadline = depends_.empty() ? parser_.receiveTimeCount()
                                       : stallDeadline(parser_.receiveTimeCount(), stall);
    packet.depends = std::move(depends_);
    packet.resolves = resolves_;
    if (!forceQueue_) {
        logFormatted(context_.reporting, ReportingLevelDebug,
                     "Event queue: packet processing stalled for event {}, {}",
                     hv::rawPacketEventName(context_.eventType), describeStalledPacket(packet));
    }
    queue_.push(std::move(packet));
    return true;
}
