#pragma once
// What the server event writer of one agent computer keeps between batches, and between the
// writers of successive connections of that computer: the processes still running (each with
// its reference, so that later events of a known process need no database lookup), the command
// lines stored lately with their row ids, and the event records that processes still waiting
// for their row need in the next batch.
//
// It is the state that the writer hands out and takes back (getState, setState); whoever keeps
// it between connections calls `expire` from time to time (the IState operation): it drops the
// processes not used for "Server.CachedProcessLifeTime" (default 3 hours) and the command lines
// stored longer ago than "Server.CachedCmdLineLifeTime" (default 1 hour), both microseconds
// read once at construction; an entry exactly that old stays. Dropping the last handle of a
// command line releases its interned text.
//
// Every container allocates through the tracking allocator under this class's name, so the
// memory report shows what the caches of all computers hold.
//
// Not locked: the writer that uses the cache serialises its batches, and `expire` must not run
// while that writer consumes or flushes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/IState.h"
#include "ETWMonitorCommon/Utility/MemoryResourceContainer.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "server/eventwriter/worker/SqlEventRecord.h"

class ConfigurationManager;
class IReporting;
class ProcessReference;

class ProcessCache : public IState,
                     public hvalloc::MemoryResourceContainer<hvalloc::FakeMemoryResource> {
public:
    static constexpr std::uint64_t kDefaultProcessLifetime = 10'800'000'000;
    static constexpr std::uint64_t kDefaultCommandLineLifetime = 3'600'000'000;

    // The time of last use and of expiry; empty: the system clock.
    using Clock = std::function<utils::TimePoint()>;

    struct RunningProcess {
        std::shared_ptr<ProcessReference> reference;
        utils::TimePoint lastUsed;
    };
    struct CachedCommandLine {
        std::int64_t rowId;
        utils::TimePoint insertedAt;
    };

    // `configuration` may be null: the default lifetimes.
    explicit ProcessCache(const ConfigurationManager* configuration, Clock clock = {});
    ~ProcessCache() override;
    ProcessCache(const ProcessCache&) = delete;
    ProcessCache& operator=(const ProcessCache&) = delete;

    void expire() override;

    // The cached reference of `process`, its last use set to now, when its image is the one
    // cached; else the cached reference's exec origin when that has the image (the entry
    // untouched); else nothing, and an entry with another image is dropped so that the process
    // is looked up afresh.
    std::shared_ptr<ProcessReference> findProcess(const ProcessInfo& process);
    // Caches `reference` under the process's start key unless an entry is there already (which
    // stays); in both cases the reference learns that key.
    void addProcess(const ProcessInfo& process, const std::shared_ptr<ProcessReference>& reference);
    // When the process ended. False when nothing was cached under the key.
    bool eraseProcess(std::int64_t startKey);
    // A process under `startKey` started afresh: its entry goes, and with it the entries of the
    // images it replaced by exec under the same pid.
    void evictChain(std::int64_t startKey);
    // Calls `visit` for every cached process, in the map's order.
    void forEachProcess(
        const std::function<void(const std::shared_ptr<ProcessReference>&)>& visit) const;
    std::size_t processCount() const { return runningProcesses_.size(); }

    // The creation number of the next new process reference, counting from 0.
    std::uint64_t nextSequenceNumber() { return creationCounter_++; }

    // The row id of a command line stored lately.
    std::optional<std::int64_t> findCommandLine(const CommandLine& commandLine) const;
    // Remembers the row of a stored command line from now on; an entry there already stays.
    void addCommandLine(const CommandLine& commandLine, std::int64_t rowId);
    std::size_t commandLineCount() const { return cachedCommandLines_.size(); }

    // Asks every cached process to copy the records it still needs from the batch's `records`,
    // then lets go of the spare storage of the carried list when less than a third of it is in
    // use (a failed allocation keeps the old storage). An exception from copying a record
    // passes on; the records copied before it stay carried.
    void keepPendingRecords(const SqlEventRecords& records);
    // Moves the carried records, in order, to the front of `records` (the empty queue of a new
    // batch), empties the carried list and lets every cached process make its carried
    // positions current. Logs "SqlWriter: Restore {} events from previous batches" at Debug
    // level when it moved any; returns their count.
    std::size_t restorePendingRecords(SqlEventRecords& records, IReporting* reporting);
    CarryOverRecords& carryOverRecords() { return carryOverRecords_; }
    const CarryOverRecords& carryOverRecords() const { return carryOverRecords_; }

    utils::Duration processLifetime() const { return processLifetime_; }
    utils::Duration commandLineLifetime() const { return commandLineLifetime_; }

private:
    // Interned command lines are one entry per text: the entry's address is their identity.
    struct CommandLineIdentityHash {
        std::size_t operator()(const CommandLine& commandLine) const noexcept {
            return std::hash<const void*>()(&commandLine.get());
        }
    };
    struct CommandLineIdentityEqual {
        bool operator()(const CommandLine& a, const CommandLine& b) const noexcept {
            return &a.get() == &b.get();
        }
    };
    template <typename T>
    using Allocator = hvalloc::track::LoggingAllocator<T, ProcessCache>;

    utils::TimePoint now() const { return clock_ ? clock_() : utils::systemNow(); }

    std::unordered_map<std::int64_t, RunningProcess, std::hash<std::int64_t>,
                       std::equal_to<std::int64_t>,
                       Allocator<std::pair<const std::int64_t, RunningProcess>>>
        runningProcesses_;
    std::uint64_t creationCounter_ = 0;
    std::unordered_map<CommandLine, CachedCommandLine, CommandLineIdentityHash,
                       CommandLineIdentityEqual,
                       Allocator<std::pair<const CommandLine, CachedCommandLine>>>
        cachedCommandLines_;
    utils::Duration processLifetime_;
    utils::Duration commandLineLifetime_;
    CarryOverRecords carryOverRecords_;
    Clock clock_;
};
