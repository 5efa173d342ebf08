#pragma once
// The process table every event source resolves pids against: the live processes, one
// record per pid, and the ended ones, which stay findable for a while so that late events
// can still name them. Base of the live raw-packet parser, the event-log reader and the
// server's reader of stored events.
//
// Times: every `now` is a signed 64-bit reading of the caller's clock; the table only
// subtracts and compares them. Disposal runs inside findProcess (there is no timer), at
// most once per kDisposeInterval, and drops ended records idle for kEndedProcessIdleLimit.
// The ended records are kept in the order of their last access as well, so that a pass looks
// at the idle ones only, not at every ended record.
// The limits are in the raw-packet parser's unit, steady-clock nanoseconds: 0.5 s and 180 s.
//
// Hooks: onProcessRemoved fires when a record leaves the live processes,
// onProcessesDisposed when records are dropped for good (idle, replaced by a new record
// under the same pid, or their pid reused). Both run synchronously inside the operation,
// with the table already updated. clearProcesses and clearEndedProcesses fire no hook.
//
// Not thread-safe: the callers serialise access (the raw-packet parser under its packet
// lock).

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/acquisition/process/ProcessInfoBuilder.h"

class ConfigurationManager;
namespace telemetry {
class ITelemetryClient;
}

// Common.MaxProcessDepth, 2000 when unset: the depth limit of the process hierarchy for the
// parsers that take it from configuration.
std::uint32_t readMaxProcessDepth(const ConfigurationManager& configuration);

class ParserBase : public ProcessInfoBuilder {
public:
    struct EndedProcess {
        std::shared_ptr<ProcessInfo> process;
        std::int64_t lastAccess;
        // Its place in the order of last accesses.
        std::list<std::uint32_t>::iterator byAccess;
    };

    struct PredefinedProcess {
        std::wstring name;
        std::uint32_t pid;
    };

    // Names the event id of the packet being handled, for the unknown-process messages.
    // The raw-packet parser passes its event-name table; without one every id is
    // "UnknownEvent".
    using EventNameFunction = std::string_view (*)(std::uint32_t eventId);

    static constexpr std::int64_t kDisposeInterval = 500000000;
    static constexpr std::int64_t kEndedProcessIdleLimit = 180000000000;
    static constexpr std::uint32_t kNoPid = 0xFFFFFFFF;

    // `reporting` and `telemetry` (may be null) are borrowed. The predefined processes start as
    // kernel_task (pid 0).
    ParserBase(IReporting* reporting, std::uint32_t maxProcessDepth, bool createUnknownProcesses,
               telemetry::ITelemetryClient* telemetry, bool computeStartKeys,
               EventNameFunction eventName = nullptr);
    ~ParserBase() override;

    // Empty when not found; runs the disposal pass first. An ended record found gets its
    // idle time restarted.
    std::shared_ptr<ProcessInfo> findProcess(std::uint32_t pid, std::int64_t now);
    // As findProcess, but an unknown pid gets a placeholder record when it is predefined or
    // placeholders are on (empty otherwise, counted as "Unknown_Process" in telemetry). `eventTime`
    // (system clock, microseconds since 1970) becomes the placeholder's start time.
    std::shared_ptr<ProcessInfo> getOrCreateProcess(std::uint32_t pid, std::int64_t now,
                                                    std::int64_t eventTime, std::uint32_t eventId);
    // Registers a built record as live and returns its argument (an empty one throws
    // std::invalid_argument). An ended record of the
    // same pid is disposed of; a different live record of the same pid leaves the live
    // processes and is disposed of, so that whatever hangs off it is released.
    virtual const std::shared_ptr<ProcessInfo>& addProcess(
        const std::shared_ptr<ProcessInfo>& record);
    // The process ended: its live record is marked exited and moves among the ended ones.
    void removeProcess(std::uint32_t pid, std::int64_t now);
    // Moves the live record with the lowest pid among the ended ones, without marking it
    // exited, and returns it; empty when no process is live.
    std::shared_ptr<ProcessInfo> takeFirstProcess(std::int64_t now);

    bool isProcessLive(std::uint32_t pid) const { return liveProcesses_.count(pid) != 0; }
    bool isKnownPid(std::uint32_t pid) const { return predefinedProcessName(pid).has_value(); }
    std::optional<std::wstring> predefinedProcessName(std::uint32_t pid) const;
    void addPredefinedProcesses(const std::vector<PredefinedProcess>& processes);

    void clearProcesses();
    void clearEndedProcesses();

    telemetry::ITelemetryClient* telemetryClient() const { return telemetry_; }

protected:
    virtual void onProcessRemoved(std::shared_ptr<ProcessInfo>& process);
    // The hook may keep the records.
    virtual void onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>> processes);

private:
    using LiveProcesses = std::map<std::uint32_t, std::shared_ptr<ProcessInfo>>;

    void disposeIdleProcesses(std::int64_t now);
    void moveToEnded(LiveProcesses::iterator live, std::int64_t now);
    // Puts the entry of `pid`, last accessed at `lastAccess`, in its place in endedByAccess_.
    void placeByAccess(EndedProcess& ended, std::uint32_t pid);
    // try_emplace of the record under its pid, in the node the last ended record left.
    std::pair<LiveProcesses::iterator, bool> insertLive(const std::shared_ptr<ProcessInfo>& record);

    bool createUnknownProcesses_;
    telemetry::ITelemetryClient* telemetry_;
    EventNameFunction eventName_;
    LiveProcesses liveProcesses_;
    // The node of the live record that ended last, empty of its record: every process comes
    // and goes once, and its node was allocated and freed with it (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 400 records' additions and ends
    // 0.315 M instructions before, 0.262 M after).
    LiveProcesses::node_type spareLive_;
    // The live entry findProcess found last; null once it leaves the live processes. A map's
    // entries stay in place while others come and go.
    std::pair<const std::uint32_t, std::shared_ptr<ProcessInfo>>* lastLive_ = nullptr;
    std::unordered_map<std::uint32_t, EndedProcess> endedProcesses_;
    // The pids of the ended records, least recently accessed first: a pass every half second
    // over all of them cost as much as the handling of the packets in between, once an agent
    // that saw 600 short processes a second kept 100,000 ended ones (perf, 3 % of the demo
    // agent under that load).
    std::list<std::uint32_t> endedByAccess_;
    std::int64_t lastDisposeTime_ = 0;
    std::vector<PredefinedProcess> predefinedProcesses_;
};
