#pragma once
// The ECS pipeline's memory of what single events do not carry: per process, how many
// registry operations, dropped executables, child processes, HTTP requests, DNS queries and
// outbound connections it has had, which modules it loaded and how many alarms each rule
// raised for it; per alarm, the response actions rules took because of it.
//
// The pipeline hands every event to consume before the converters see it, so a record built
// for an event already counts that event. The record builders read the state through
// processStatistics and alarmActions; nothing here is stored or sent by itself.
//
// Process entries are keyed by the address of the process record and remember the record by a
// weak pointer, so an entry keeps its place when the record is gone; such an entry reads as
// missing. Entries are created on demand and removed only by ZombiesDisposedEvent, or made anew
// when a later record takes the address of one that is gone. Alarm entries are created for
// alarms that received an action and are never removed: they are few (one per alarm that a
// rule acted on) and a builder may still ask for an old one.
//
// No locking: consume and the readers run on the pipeline's one thread. A pointer returned by
// a reader stays valid until the next consume.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ecs_management/statistics/LoadedModules.h"

class ProcessInfo;
class RuleActionEvent;

namespace ecs_management {

struct ProcessStatistics {
    std::uint32_t registryCount = 0;
    std::uint32_t droppedExecutableCount = 0;
    // Processes started with this one as parent.
    std::uint32_t childProcessCount = 0;
    std::uint32_t httpRequestCount = 0;
    std::uint32_t dnsQueryCount = 0;
    std::uint32_t outboundConnectionCount = 0;
    LoadedModules loadedModules;
    // Alarms raised for the process, by the id of the rule that fired.
    std::unordered_map<std::int32_t, std::int32_t> alarmCounts;
};

// The kinds of response action recorded per alarm, in the order of AlarmActions::lists.
enum class AlarmActionKind : std::size_t {
    Shutdown,
    Reboot,
    LogOutUser,
    IsolateFromNetwork,
    BlockProcessExecutable,
    BlockModule,
    BlockProcessSuspiciousModules,
    KillProcess,
};
inline constexpr std::size_t kAlarmActionKindCount = 8;

// The name an incident-indicator record gives the kind: "Shutdown", "Reboot", "LogOutUser",
// "IsolateFromNetwork", "BlockProcessExecutable", "BlockModule",
// "BlockProcessSuspiciousModules", "KillProcess".
std::string_view alarmActionName(AlarmActionKind kind);

struct ActionRecord {
    // The rule-action event's actionUuid.
    boost::uuids::uuid actionUuid{};
    // The rule-action event's timestamp.
    utils::TimePoint time{};
};

// Records in arrival order, one list per kind.
struct AlarmActions {
    std::array<std::vector<ActionRecord>, kAlarmActionKindCount> lists;

    const std::vector<ActionRecord>& of(AlarmActionKind kind) const {
        return lists[static_cast<std::size_t>(kind)];
    }
};

class EcsLocalStatisticsCounter : public IEventsConsumer, public ConstVisitor {
public:
    EcsLocalStatisticsCounter() = default;
    // It remembers an entry of its own table.
    EcsLocalStatisticsCounter(const EcsLocalStatisticsCounter&) = delete;
    EcsLocalStatisticsCounter& operator=(const EcsLocalStatisticsCounter&) = delete;

    // True when the event is of one of the seventeen classes the counter reads (whether or not
    // it changed anything), false for any other class.
    bool consume(BaseEvent* event) override;

    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override;
    bool visitRegistryEvent(const RegistryEvent* event) override;
    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitOutboundTrafficEvent(const OutboundTrafficEvent* event) override;
    bool visitDnsResolveEvent(const DnsResolveEvent* event) override;
    // Counts a child of the event's process's parent; the event's type is not looked at.
    bool visitProcessEvent(const ProcessEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    bool visitDllLoadEvent(const DllLoadEvent* event) override;
    bool visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) override;
    bool visitIsolationByRuleEvent(const IsolationByRuleEvent* event) override;
    bool visitRebootEvent(const RebootEvent* event) override;
    bool visitShutdownEvent(const ShutdownEvent* event) override;
    bool visitLogOutEvent(const LogOutEvent* event) override;
    bool visitBlockProcessExecutableEvent(const BlockProcessExecutableEvent* event) override;
    bool visitBlockModuleEvent(const BlockModuleEvent* event) override;
    bool visitBlockProcessSuspiciousModulesEvent(
        const BlockProcessSuspiciousModulesEvent* event) override;
    bool visitKillProcessEvent(const KillProcessEvent* event) override;

    // Null when the process has no entry or its record is gone.
    const ProcessStatistics* processStatistics(const std::weak_ptr<ProcessInfo>& process) const;
    // The same for a process held, asked without a weak reference made for the call.
    const ProcessStatistics* processStatistics(const std::shared_ptr<ProcessInfo>& process) const;
    // Null when no action of the alarm was seen.
    const AlarmActions* alarmActions(const boost::uuids::uuid& alarmUuid) const;
    // Records in all lists together.
    static std::size_t actionCount(const AlarmActions& actions);
    // True when the rule raised more than one alarm for the process. The counter sees an alarm
    // before the converter does, so the first alarm of a rule for a process reads false and
    // every later one true.
    bool isRepeatedAlarm(const std::weak_ptr<ProcessInfo>& process, std::int32_t ruleId) const;

private:
    struct ProcessEntry {
        // The record the entry counts for: its owner tells the entry from one of a record gone
        // before that had the same address.
        std::weak_ptr<ProcessInfo> process;
        ProcessStatistics statistics;
    };

    // Null for an event without a process.
    ProcessStatistics* statisticsOf(const std::shared_ptr<ProcessInfo>& process);
    // Nothing for an event without a process.
    void addOne(const std::shared_ptr<ProcessInfo>& process,
                std::uint32_t ProcessStatistics::*counter);
    bool recordAction(const RuleActionEvent& event, AlarmActionKind kind);
    // The entry of a live process, null when it has none.
    ProcessEntry* entryOf(const std::shared_ptr<ProcessInfo>& process) const;

    std::unordered_map<boost::uuids::uuid, AlarmActions> actionsByAlarm_;
    // By the record's address rather than in a tree ordered by owner, which walked some eleven
    // nodes of 2,000 for a process's first event: the counter's 14,032 events took 1.62 M
    // instructions, 1.41 M so (first-level instruction misses 70.5 k to 67.9 k), and the
    // vendor process blocks that read it for 12,000 records 5.91 M to 5.82 M, their data misses
    // 53.2 k to 41.9 k (callgrind with its cache model, BM_AgentEventPath/ecs:1, the default
    // stream).
    std::unordered_map<const ProcessInfo*, ProcessEntry> statisticsByProcess_;
    // The entry processStatistics or statisticsOf last found, for the events and records of one
    // process that come one after another: a node of the table stays where it is until erased
    // (a rehash moves no element), so this is good until an erase, which clears it. Looked up
    // in the map each time, the 2,404 readings of the replay stream's records took 0.24 M
    // instructions, 0.11 M so, and the converters 35.17 M to 34.92 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes; the path 87.50 M to 86.82 M).
    mutable ProcessEntry* lastFound_ = nullptr;
};

}  // namespace ecs_management
