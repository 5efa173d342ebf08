#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"

#include <limits>
#include <tuple>
#include <utility>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"

namespace ecs_management {

namespace {

constexpr std::array<std::string_view, kAlarmActionKindCount> kAlarmActionNames{
    "Shutdown",
    "Reboot",
    "LogOutUser",
    "IsolateFromNetwork",
    "BlockProcessExecutable",
    "BlockModule",
    "BlockProcessSuspiciousModules",
    "KillProcess",
};

}  // namespace

std::string_view alarmActionName(AlarmActionKind kind) {
    return kAlarmActionNames[static_cast<std::size_t>(kind)];
}

bool EcsLocalStatisticsCounter::consume(BaseEvent* event) {
    return event != nullptr && event->accept(static_cast<ConstVisitor&>(*this));
}

ProcessStatistics* EcsLocalStatisticsCounter::statisticsOf(
    const std::shared_ptr<ProcessInfo>& process) {
    if (!process) {
        return nullptr;
    }
    // The events of one process come one after another, as the records read them: the entry
    // last found is asked first, and the map is searched by the process itself, a key made only
    // for a new entry. Searched with a key made for every event, the counter's 2,824 events took
    // 0.36 M instructions, 0.32 M so, and the converters 29.77 M to 29.70 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes; the path 64.47-64.48 M either way).
    if (lastFound_ != statisticsByProcess_.end() && !lastFound_->first.owner_before(process) &&
        !process.owner_before(lastFound_->first)) {
        // An iterator to the same entry, for writing: the map itself is not const here.
        return &statisticsByProcess_.erase(lastFound_, lastFound_)->second;
    }
    auto place = statisticsByProcess_.lower_bound(process);
    if (place == statisticsByProcess_.end() || process.owner_before(place->first)) {
        place = statisticsByProcess_.emplace_hint(place, std::piecewise_construct,
                                                  std::forward_as_tuple(process),
                                                  std::forward_as_tuple());
    }
    lastFound_ = place;
    return &place->second;
}

void EcsLocalStatisticsCounter::addOne(const std::shared_ptr<ProcessInfo>& process,
                                       std::uint32_t ProcessStatistics::*counter) {
    if (auto* statistics = statisticsOf(process)) {
        ++(statistics->*counter);
    }
}

bool EcsLocalStatisticsCounter::visitRegistryEvent(const RegistryEvent* event) {
    addOne(event->process, &ProcessStatistics::registryCount);
    return true;
}

bool EcsLocalStatisticsCounter::visitModuleDropEvent(const ModuleDropEvent* event) {
    addOne(event->process, &ProcessStatistics::droppedExecutableCount);
    return true;
}

bool EcsLocalStatisticsCounter::visitHttpEvent(const HttpEvent* event) {
    addOne(event->process, &ProcessStatistics::httpRequestCount);
    return true;
}

bool EcsLocalStatisticsCounter::visitDnsResolveEvent(const DnsResolveEvent* event) {
    addOne(event->process, &ProcessStatistics::dnsQueryCount);
    return true;
}

bool EcsLocalStatisticsCounter::visitOutboundTrafficEvent(const OutboundTrafficEvent* event) {
    addOne(event->process, &ProcessStatistics::outboundConnectionCount);
    return true;
}

bool EcsLocalStatisticsCounter::visitProcessEvent(const ProcessEvent* event) {
    if (event->process) {
        addOne(event->process->parent(), &ProcessStatistics::childProcessCount);
    }
    return true;
}

bool EcsLocalStatisticsCounter::visitDllLoadEvent(const DllLoadEvent* event) {
    if (auto* statistics = statisticsOf(event->process)) {
        statistics->loadedModules.add(event->umid);
    }
    return true;
}

bool EcsLocalStatisticsCounter::visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) {
    if (auto* statistics = statisticsOf(event->process)) {
        auto& count = statistics->alarmCounts[event->ruleId];
        // Saturates: a wrapped count would read as a first alarm again.
        if (count < std::numeric_limits<std::int32_t>::max()) {
            ++count;
        }
    }
    return true;
}

bool EcsLocalStatisticsCounter::visitZombiesDisposedEvent(const ZombiesDisposedEvent* event) {
    for (const auto& process : event->processes) {
        if (process) {
            lastFound_ = statisticsByProcess_.end();
            statisticsByProcess_.erase(ProcessKey(process));
        }
    }
    return true;
}

bool EcsLocalStatisticsCounter::recordAction(const RuleActionEvent& event, AlarmActionKind kind) {
    if (event.alarmUuid) {
        actionsByAlarm_[*event.alarmUuid].lists[static_cast<std::size_t>(kind)].push_back(
            ActionRecord{event.actionUuid, event.timestamp});
    }
    return true;
}

bool EcsLocalStatisticsCounter::visitShutdownEvent(const ShutdownEvent* event) {
    return recordAction(*event, AlarmActionKind::Shutdown);
}

bool EcsLocalStatisticsCounter::visitRebootEvent(const RebootEvent* event) {
    return recordAction(*event, AlarmActionKind::Reboot);
}

bool EcsLocalStatisticsCounter::visitLogOutEvent(const LogOutEvent* event) {
    return recordAction(*event, AlarmActionKind::LogOutUser);
}

bool EcsLocalStatisticsCounter::visitIsolationByRuleEvent(const IsolationByRuleEvent* event) {
    return recordAction(*event, AlarmActionKind::IsolateFromNetwork);
}

bool EcsLocalStatisticsCounter::visitBlockProcessExecutableEvent(
    const BlockProcessExecutableEvent* event) {
    return recordAction(*event, AlarmActionKind::BlockProcessExecutable);
}

bool EcsLocalStatisticsCounter::visitBlockModuleEvent(const BlockModuleEvent* event) {
    return recordAction(*event, AlarmActionKind::BlockModule);
}

bool EcsLocalStatisticsCounter::visitBlockProcessSuspiciousModulesEvent(
    const BlockProcessSuspiciousModulesEvent* event) {
    return recordAction(*event, AlarmActionKind::BlockProcessSuspiciousModules);
}

bool EcsLocalStatisticsCounter::visitKillProcessEvent(const KillProcessEvent* event) {
    return recordAction(*event, AlarmActionKind::KillProcess);
}

template <typename Process>
const ProcessStatistics* EcsLocalStatisticsCounter::findStatistics(const Process& process) const {
    // Equivalent keys as the map orders them: the same owner.
    if (lastFound_ != statisticsByProcess_.end() && !lastFound_->first.owner_before(process) &&
        !process.owner_before(lastFound_->first)) {
        return &lastFound_->second;
    }
    auto found = statisticsByProcess_.find(process);
    if (found == statisticsByProcess_.end()) {
        return nullptr;
    }
    lastFound_ = found;
    return &found->second;
}

const ProcessStatistics* EcsLocalStatisticsCounter::processStatistics(
    const std::weak_ptr<ProcessInfo>& process) const {
    return process.expired() ? nullptr : findStatistics(process);
}

const ProcessStatistics* EcsLocalStatisticsCounter::processStatistics(
    const std::shared_ptr<ProcessInfo>& process) const {
    // A weak reference made of the process for every record, its count raised and lowered
    // again, the 12,000 telemetry records' vendor process blocks took 7.53 M instructions,
    // 7.24 M so (callgrind, BM_AgentEventPath/ecs:1, the default stream).
    return process ? findStatistics(process) : nullptr;
}

const AlarmActions* EcsLocalStatisticsCounter::alarmActions(
    const boost::uuids::uuid& alarmUuid) const {
    auto found = actionsByAlarm_.find(alarmUuid);
    return found != actionsByAlarm_.end() ? &found->second : nullptr;
}

std::size_t EcsLocalStatisticsCounter::actionCount(const AlarmActions& actions) {
    std::size_t count = 0;
    for (const auto& list : actions.lists) {
        count += list.size();
    }
    return count;
}

bool EcsLocalStatisticsCounter::isRepeatedAlarm(const std::weak_ptr<ProcessInfo>& process,
                                                std::int32_t ruleId) const {
    const auto* statistics = processStatistics(process);
    if (statistics == nullptr) {
        return false;
    }
    auto found = statistics->alarmCounts.find(ruleId);
    return found != statistics->alarmCounts.end() && found->second > 1;
}

}  // namespace ecs_management
