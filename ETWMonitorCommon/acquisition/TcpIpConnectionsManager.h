#pragma once
// The raw-packet parser's memory of open TCP/IP connections: each connection id maps to
// the process that opened or accepted it and to the details its connect packet carried
// (remote endpoint, direction, host name). Later packets of a connection carry only the
// id, so every lookup goes by id across all processes: an index from id to owner answers
// it in one probe. The index holds exactly the ids of the per-process maps, and every
// change to those maps (addition, removal, process removal, expiry, purge) goes through it.
//
// The table bounds itself: connections never established within the stale time are dropped
// (at most one pass per stale time), and above the memory limit the connections idle
// longest are purged. Only addConnection runs these passes. Memory is accounted as 24 bytes
// per entry plus 64 while it holds its details; the limit only ever grows.
//
// Times are raw steady-clock readings in nanoseconds; durations are given in microseconds.
// No lock of its own: the parser uses it only under its packet lock. A ConnectionLookup is
// valid until the table next changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

class IReporting;

struct ExtendedTcpIpConnectionInfo {
    // The raw-packet address value as received; for an accepted connection the port bytes
    // hold the local port.
    std::uint8_t address[30]{};
    bool inbound = false;
    bool established = false;
    std::wstring hostName;
    std::int64_t created = 0;
};

class TcpIpConnectionsManager;

struct ConnectionLookup {
    bool found = false;
    std::uint64_t connectionId = 0;
    std::uint32_t ownerPid = 0;
    ExtendedTcpIpConnectionInfo* connectionInfo = nullptr;

    std::uint32_t pid() const { return ownerPid; }
    ExtendedTcpIpConnectionInfo* info() const { return connectionInfo; }
};

class TcpIpConnectionsManager {
public:
    static constexpr std::uint64_t kEntryCost = 24;
    static constexpr std::uint64_t kInfoCost = 64;

    TcpIpConnectionsManager(IReporting* reporting, std::int64_t staleConnectionTime,
                            std::uint64_t memoryLimit, std::int64_t maxIdleConnectionTime);
    ~TcpIpConnectionsManager();
    TcpIpConnectionsManager(const TcpIpConnectionsManager&) = delete;
    TcpIpConnectionsManager& operator=(const TcpIpConnectionsManager&) = delete;

    // The first registration of an id wins: an id another pid holds is ignored, and an id
    // the same pid holds keeps its first entry.
    void addConnection(std::uint32_t pid, std::uint64_t connectionId,
                       const ExtendedTcpIpConnectionInfo& info, std::int64_t now);
    ConnectionLookup lookup(std::uint64_t connectionId, std::optional<std::int64_t> refresh);
    ConnectionLookup findConnection(std::uint64_t connectionId, std::int64_t now) {
        return lookup(connectionId, now);
    }
    void markEstablished(const ConnectionLookup& connection);
    // Drops the details; the id stays known (and is never stale afterwards).
    void releaseConnectionInfo(const ConnectionLookup& connection);
    void removeConnection(const ConnectionLookup& connection);
    void removeProcess(std::uint32_t pid);

    void removeStaleConnections(std::int64_t now);
    void enforceMemoryLimit(std::int64_t now);

    std::uint64_t connectionCount() const;
    std::uint64_t memoryUsage() const { return memoryUsage_; }
    std::uint64_t memoryLimit() const { return memoryLimit_; }

private:
    struct InfoDeleter {
        void operator()(ExtendedTcpIpConnectionInfo* info) const noexcept;
    };
    using InfoPointer = std::unique_ptr<ExtendedTcpIpConnectionInfo, InfoDeleter>;

    struct ConnectionEntry {
        InfoPointer info;
        std::int64_t lastSeen = 0;
        std::uint64_t memoryCost() const { return info ? kEntryCost + kInfoCost : kEntryCost; }
    };
    template <typename K, typename V>
    using Map = boost::unordered_flat_map<
        K, V, boost::hash<K>, std::equal_to<K>,
        hvalloc::track::LoggingAllocator<std::pair<const K, V>, TcpIpConnectionsManager>>;
    using ProcessConnections = Map<std::uint64_t, ConnectionEntry>;

    static InfoPointer copyInfo(const ExtendedTcpIpConnectionInfo& info);
    // The details of a new connection, in the block a closed one left when there is one.
    InfoPointer detailsOf(const ExtendedTcpIpConnectionInfo& info);
    void keepInfo(InfoPointer info);
    // A process's map emptied by a close leaves the table, its room kept for the next process
    // that opens one.
    void dropEmptied(Map<std::uint32_t, ProcessConnections>::iterator process);
    ConnectionEntry* entryOf(const ConnectionLookup& connection);
    // The maps' elements move when they grow or lose one: every change forgets the last find.
    void forgetLastFound() { lastFound_.entry = nullptr; }

    IReporting* reporting_;
    Map<std::uint32_t, ProcessConnections> processes_;
    // Connection id -> owning pid. Measured on the replay bench, walking every process's
    // map per lookup was half of the parser's time; the index costs about 16 bytes a
    // connection (plus the flat map's slack) and is not part of memoryUsage(), which keeps
    // the accounting the purges are tuned to.
    Map<std::uint64_t, std::uint32_t> owners_;
    // The entry found last, with its id and owner: a connection's packets come one after
    // another, each found again by its id in the index, its owner's map and that map
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the lookups 0.57 M instructions
    // through the maps, 0.19 M with the last find kept; the delivering thread 22.09 M to
    // 21.85 M).
    struct LastFound {
        std::uint64_t connectionId = 0;
        std::uint32_t pid = 0;
        ConnectionEntry* entry = nullptr;
    } lastFound_;
    // A process's map and a connection's details are made once per process and once per
    // connection, and most processes open a connection or two and close them before they end:
    // the last emptied map and the last details let go are kept for the next rather than
    // freed and allocated again (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // 400 connections' registrations and closes 0.85 M instructions before, 0.69 M after; the
    // delivering thread 16.88 M to 16.76 M).
    ProcessConnections spareConnections_;
    InfoPointer spareInfo_;
    std::int64_t lastStaleCheck_ = 0;
    std::uint64_t memoryUsage_ = 0;
    std::int64_t staleConnectionTime_;
    std::uint64_t memoryLimit_;
    std::int64_t maxIdleConnectionTime_;
};
