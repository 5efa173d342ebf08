#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace {

// A purge aims to free this share of the limit.
constexpr double kConnectionPurgeShare = 0.00025;
constexpr double kConnectionLimitGrowth = 1.1;

struct PurgeCandidate {
    std::int64_t lastSeen;
    std::uint32_t pid;
    std::uint64_t connectionId;
};

}  // namespace

void TcpIpConnectionsManager::InfoDeleter::operator()(
    ExtendedTcpIpConnectionInfo* info) const noexcept {
    hvalloc::track::LoggingAllocator<ExtendedTcpIpConnectionInfo, ExtendedTcpIpConnectionInfo>
        allocator;
    info->~ExtendedTcpIpConnectionInfo();
    allocator.deallocate(info, 1);
}

TcpIpConnectionsManager::InfoPointer TcpIpConnectionsManager::copyInfo(
    const ExtendedTcpIpConnectionInfo& info) {
    hvalloc::track::LoggingAllocator<ExtendedTcpIpConnectionInfo, ExtendedTcpIpConnectionInfo>
        allocator;
    ExtendedTcpIpConnectionInfo* memory = allocator.allocate(1);
    try {
        return InfoPointer(new (memory) ExtendedTcpIpConnectionInfo(info));
    } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
    }
}

TcpIpConnectionsManager::TcpIpConnectionsManager(IReporting* reporting,
                                                 std::int64_t staleConnectionTime,
                                                 std::uint64_t memoryLimit,
                                                 std::int64_t maxIdleConnectionTime)
    : reporting_(reporting),
      staleConnectionTime_(staleConnectionTime),
      memoryLimit_(memoryLimit),
      maxIdleConnectionTime_(maxIdleConnectionTime) {}

TcpIpConnectionsManager::~TcpIpConnectionsManager() = default;

void TcpIpConnectionsManager::addConnection(std::uint32_t pid, std::uint64_t connectionId,
                                            const ExtendedTcpIpConnectionInfo& info,
                                            std::int64_t now) {
    const ConnectionLookup existing = lookup(connectionId, std::nullopt);
    if (existing.found && existing.ownerPid != pid) {
        return;
    }
    removeStaleConnections(now);
    enforceMemoryLimit(now);
    forgetLastFound();
    const auto [process, inserted] = processes_.try_emplace(pid);
    ProcessConnections& connections = process->second;
    if (inserted) {
        // The maps' own swap: std::swap moved them three times over, 133 instructions and
        // 14 cold cache lines a connection (see dropEmptied).
        connections.swap(spareConnections_);
    } else if (connections.contains(connectionId)) {
        return;
    }
    InfoPointer copy = detailsOf(info);
    owners_.emplace(connectionId, pid);
    try {
        connections.emplace(connectionId, ConnectionEntry{std::move(copy), now});
    } catch (...) {
        owners_.erase(connectionId);
        throw;
    }
    memoryUsage_ += kEntryCost + kInfoCost;
}

TcpIpConnectionsManager::InfoPointer TcpIpConnectionsManager::detailsOf(
    const ExtendedTcpIpConnectionInfo& info) {
    if (!spareInfo_) {
        return copyInfo(info);
    }
    // Field by field: the implicit assignment copied the address a byte at a time, 158
    // instructions a connection (callgrind, BM_AgentEventPath/ecs:1 over 2,000 processes: the
    // 2,000 reuses 0.40 M instructions before, see addConnection for after).
    static_assert(sizeof(ExtendedTcpIpConnectionInfo) == 40 + sizeof(std::wstring),
                  "a field added to the details must be copied here too");
    ExtendedTcpIpConnectionInfo& kept = *spareInfo_;
    std::memcpy(kept.address, info.address, sizeof kept.address);
    kept.inbound = info.inbound;
    kept.established = info.established;
    kept.hostName = info.hostName;
    kept.created = info.created;
    return std::move(spareInfo_);
}

void TcpIpConnectionsManager::keepInfo(InfoPointer info) {
    if (!spareInfo_) {
        spareInfo_ = std::move(info);
    }
}

void TcpIpConnectionsManager::dropEmptied(
    Map<std::uint32_t, ProcessConnections>::iterator process) {
    if (!process->second.empty()) {
        return;
    }
    // The maps' own swap, as in addConnection (callgrind, BM_AgentEventPath/ecs:1 over 2,000
    // processes: std::swap's three moves 0.53 M instructions and 33 k first-level instruction
    // cache misses for the 2,000 connections' registrations and closes).
    if (spareConnections_.bucket_count() < process->second.bucket_count()) {
        spareConnections_.swap(process->second);
    }
    processes_.erase(process);
}

ConnectionLookup TcpIpConnectionsManager::lookup(std::uint64_t connectionId,
                                                 std::optional<std::int64_t> refresh) {
    if (lastFound_.entry == nullptr || lastFound_.connectionId != connectionId) {
        const auto owner = owners_.find(connectionId);
        if (owner == owners_.end()) {
            return {};
        }
        ProcessConnections& connections = processes_.find(owner->second)->second;
        lastFound_ = {connectionId, owner->second, &connections.find(connectionId)->second};
    }
    ConnectionEntry& entry = *lastFound_.entry;
    if (refresh) {
        entry.lastSeen = *refresh;
    }
    return {true, connectionId, lastFound_.pid, entry.info.get()};
}

TcpIpConnectionsManager::ConnectionEntry* TcpIpConnectionsManager::entryOf(
    const ConnectionLookup& connection) {
    if (!connection.found) {
        return nullptr;
    }
    if (lastFound_.entry != nullptr && lastFound_.connectionId == connection.connectionId &&
        lastFound_.pid == connection.ownerPid) {
        return lastFound_.entry;
    }
    const auto process = processes_.find(connection.ownerPid);
    if (process == processes_.end()) {
        return nullptr;
    }
    const auto entry = process->second.find(connection.connectionId);
    return entry == process->second.end() ? nullptr : &entry->second;
}

void TcpIpConnectionsManager::markEstablished(const ConnectionLookup& connection) {
    if (ConnectionEntry* entry = entryOf(connection); entry && entry->info) {
        entry->info->established = true;
    }
}

void TcpIpConnectionsManager::releaseConnectionInfo(const ConnectionLookup& connection) {
    if (ConnectionEntry* entry = entryOf(connection); entry && entry->info) {
        keepInfo(std::move(entry->info));
        memoryUsage_ -= kInfoCost;
    }
}

void TcpIpConnectionsManager::removeConnection(const ConnectionLookup& connection) {
    if (ConnectionEntry* entry = entryOf(connection)) {
        memoryUsage_ -= entry->memoryCost();
        keepInfo(std::move(entry->info));
        forgetLastFound();
        const auto process = processes_.find(connection.ownerPid);
        process->second.erase(connection.connectionId);
        owners_.erase(connection.connectionId);
        dropEmptied(process);
    }
}

void TcpIpConnectionsManager::removeProcess(std::uint32_t pid) {
    const auto process = processes_.find(pid);
    if (process == processes_.end()) {
        return;
    }
    forgetLastFound();
    for (const auto& [id, entry] : process->second) {
        memoryUsage_ -= entry.memoryCost();
        owners_.erase(id);
    }
    processes_.erase(process);
}

std::uint64_t TcpIpConnectionsManager::connectionCount() const {
    return owners_.size();
}

void TcpIpConnectionsManager::removeStaleConnections(std::int64_t now) {
    const std::int64_t staleTime = staleConnectionTime_ * 1000;
    if (now - lastStaleCheck_ <= staleTime) {
        return;
    }
    lastStaleCheck_ = now;
    forgetLastFound();
    const std::uint64_t before = connectionCount();
    std::uint64_t removed = 0;
    for (auto& [pid, connections] : processes_) {
        removed += boost::unordered::erase_if(connections, [&](const auto& item) {
            const ConnectionEntry& entry = item.second;
            const bool stale =
                entry.info && !entry.info->established && entry.info->created < now - staleTime;
            if (stale) {
                memoryUsage_ -= entry.memoryCost();
                owners_.erase(item.first);
            }
            return stale;
        });
    }
    if (removed != 0) {
        logFormatted(reporting_, ReportingLevelDebug, "Removing stale connections: {}/{} removed",
                     removed, before);
    }
}

void TcpIpConnectionsManager::enforceMemoryLimit(std::int64_t now) {
    if (memoryUsage_ < memoryLimit_) {
        return;
    }
    const auto target = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(memoryLimit_) * kConnectionPurgeShare));
    const std::uint64_t total = connectionCount();
    std::uint64_t capacity = target + 23 < kEntryCost ? 1 : (target + 23) / kEntryCost;
    capacity = std::min(capacity, total);
    const std::int64_t threshold = now - maxIdleConnectionTime_ * 1000;

    // A max-heap on lastSeen keeps the `capacity` oldest idle entries without sorting all.
    std::vector<PurgeCandidate> held;
    const auto newerFirst = [](const PurgeCandidate& a, const PurgeCandidate& b) {
        return a.lastSeen < b.lastSeen;
    };
    for (const auto& [pid, connections] : processes_) {
        for (const auto& [id, entry] : connections) {
            if (entry.lastSeen >= threshold || capacity == 0) {
                continue;
            }
            if (held.size() < capacity) {
                held.push_back({entry.lastSeen, pid, id});
                std::push_heap(held.begin(), held.end(), newerFirst);
            } else if (entry.lastSeen < held.front().lastSeen) {
                std::pop_heap(held.begin(), held.end(), newerFirst);
                held.back() = {entry.lastSeen, pid, id};
                std::push_heap(held.begin(), held.end(), newerFirst);
            }
        }
    }
    if (held.empty()) {
        memoryLimit_ =
            static_cast<std::uint64_t>(static_cast<double>(memoryLimit_) * kConnectionLimitGrowth);
        logFormatted(reporting_, ReportingLevelDebug,
                     "All connections are active - memory limit increased: connections = {}, "
                     "memory limit = {} B",
                     total, memoryLimit_);
        return;
    }
    std::sort_heap(held.begin(), held.end(), newerFirst);
    forgetLastFound();
    std::uint64_t freed = 0;
    std::uint64_t removed = 0;
    for (const PurgeCandidate& candidate : held) {
        if (freed >= target) {
            break;
        }
        ConnectionEntry* entry = entryOf({true, candidate.connectionId, candidate.pid, nullptr});
        const std::uint64_t cost = entry->memoryCost();
        processes_.find(candidate.pid)->second.erase(candidate.connectionId);
        owners_.erase(candidate.connectionId);
        memoryUsage_ -= cost;
        freed += cost;
        ++removed;
    }
    if (freed < target) {
        memoryLimit_ += target - freed;
    }
    logFormatted(reporting_, ReportingLevelDebug, "Purged connections: {}/{} removed", removed,
                 total);
}
