#pragma once
// What one handler call waits for. A handler builds one on its context, names the
// dependency its packet resolves (if any), asks for what it needs and commits:
//
//     PacketDependencies dependencies(context);
//     dependencies.setResolves(event_dependencies::WaitingProcess{pid});
//     dependencies.waitForProcess(parentPid);
//     if (dependencies.commit()) {
//         return;  // queued; the packet comes back as a replay
//     }
//
// A wait adds nothing when its stall setting is 0, when the thing is already known, on a
// replay (a replayed handler always completes), when the dependency timed out before, or
// (metadata and cloud data) when no request could be started. A packet with nothing to
// wait for is still queued, without a dependency, when earlier packets are queued, so that
// its events do not overtake theirs.
//
// Lives on the handler's stack, under the parser's lock.

#include <cstdint>
#include <optional>
#include <string>

#include "ETWMonitorCommon/acquisition/DependencyQueue.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"

class PacketDependencies {
public:
    explicit PacketDependencies(RawPacketsParser::EventHandlerContext& context);

    PacketDependencies& waitForProcess(std::uint32_t pid);
    // `current`, when given, is the module's record as the cache would answer it now, asked of
    // the record instead of the cache.
    PacketDependencies& waitForFinalMetadata(const UniqueModuleIdentifier& module,
                                             const std::wstring& imagePath,
                                             const ModuleMetadata* current = nullptr);
    PacketDependencies& waitForNimbra(const UniqueModuleIdentifier& module);
    PacketDependencies& waitForConnection(std::uint64_t connectionId);
    void setResolves(const EventDependency& dependency) { resolves_ = dependency; }
    // Final metadata of the module arrived with this packet: it resolves the waits for it
    // (and tells the collector, which times its requests).
    PacketDependencies& resolveFinalMetadata(bool final, const UniqueModuleIdentifier& module);
    // The packet is handled now even while other packets are queued, unless it waits for
    // something itself: it may be what they wait for.
    void takeNoPlaceInQueue() { forceQueue_ = false; }

    bool forceQueue() const { return forceQueue_; }
    // The record the last waitForProcess found; null when it found none or did not look.
    const std::shared_ptr<ProcessInfo>& waitedProcess() const { return waitedProcess_; }
    const DependencySet& depends() const { return depends_; }

    // Queues a copy of the packet when it waits for something or must keep its place
    // behind queued packets; true when it did, and the handler then builds nothing now.
    bool commit();

private:
    bool admits(const EventDependency& dependency, std::uint64_t stall) const;
    void add(const EventDependency& dependency, std::uint64_t stall);

    RawPacketsParser::EventHandlerContext& context_;
    RawPacketsParser& parser_;
    const RawPacketsParserConfiguration& configuration_;
    DependencyQueue& queue_;
    std::optional<EventDependency> resolves_;
    DependencySet depends_;
    std::shared_ptr<ProcessInfo> waitedProcess_;
    std::uint64_t longestStall_ = 0;
    bool forceQueue_;
    bool useSnapshotStall_;
};
