#include "ETWMonitorCommon/response/LocalRuleActionsHandler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/response/KillProcessAndLog.h"
#include "ETWMonitorCommon/response/RiskScoreIncreaseHistory.h"

namespace {

constexpr std::uint32_t kDefaultRiskScoreThreshold = 500;
constexpr std::uint64_t kDefaultRiskScoreResetInterval = 21600000000;  // six hours

std::int64_t timestampMicroseconds(const BaseEvent::Timestamp& timestamp) {
    return timestamp.time_since_epoch().count();
}

// The process whose history entry an increase is recorded under: the one the rule was
// evaluated on, which for a parent-process action is not the event's own process.
std::shared_ptr<ProcessInfo> evaluatedProcessOf(const RiskScoreIncreasedEvent& event) {
    if (event.relatedProcess && *event.relatedProcess) {
        return *event.relatedProcess;
    }
    return event.matchedProcess;
}

}  // namespace

RiskScoreSettings readRiskScoreSettings(const ConfigurationManager* configuration) {
    RiskScoreSettings settings;
    settings.threshold = configuration->getUnsigned(L"Agent.ReputationRiskScoreThreshold",
                                                    kDefaultRiskScoreThreshold);
    // Read as a duration in microseconds and used as such: the timestamps it is compared with
    // count microseconds too.
    settings.resetInterval = configuration->getUInt64(L"Agent.ReputationRiskScoreResetInterval",
                                                      kDefaultRiskScoreResetInterval);
    return settings;
}

LocalRuleActionsHandler::LocalRuleActionsHandler(
    IReporting* reporting, IEndpointClient* killClient, IModuleInfoCache* moduleInfoCache,
    ModuleReputationProperties::Settings&& reputationSettings, RiskScoreIncreaseHistory* history,
    std::uint32_t threshold, std::uint64_t resetInterval)
    : reporting_(reporting),
      killClient_(killClient),
      reputation_(reporting, moduleInfoCache, std::move(reputationSettings)),
      threshold_(threshold),
      resetInterval_(resetInterval),
      history_(history) {}

LocalRuleActionsHandler::~LocalRuleActionsHandler() = default;

bool LocalRuleActionsHandler::consume(BaseEvent* event) {
    return event->accept(static_cast<Visitor&>(*this));
}

std::unique_ptr<KillProcessEvent> LocalRuleActionsHandler::takeGeneratedEvent() {
    return std::move(pendingKill_);
}

bool LocalRuleActionsHandler::visitKillProcessEvent(KillProcessEvent* event) {
    const std::shared_ptr<ProcessInfo>& process = event->process;
    if (!process) {
        return true;
    }
    const bool toBeKilled = reputation_.isUntrusted(*process, event->ruleId, true) ||
                            reputation_.hasReputationException(*process, event->ruleId);
    const std::string name = utils::wideToUtf8(process->imageFileName());
    if (!toBeKilled) {
        logFormatted(reporting_, ReportingLevelInfo,
                     "Process \"{}\", PID {} WILL NOT be killed. It is either trusted or Nimbra "
                     "data is missing. Triggering rule: {}",
                     name, process->pid, event->ruleId);
        return true;
    }
    logFormatted(reporting_, ReportingLevelInfo,
                 "Process \"{}\", PID {} WILL be killed. Triggering rule: {}", name, process->pid,
                 event->ruleId);
    // With the executable's hash the kill checks that the pid still runs that executable, so
    // a process that ended meanwhile and whose pid was reused is not hit. A made-up hash
    // would never match, so such a process is killed by pid alone.
    const UniqueModuleIdentifier target =
        process->fakeHash ? UniqueModuleIdentifier() : process->umid;
    return !killProcessAndLog(reporting_, killClient_, process->pid, target);
}

bool LocalRuleActionsHandler::visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) {
    if (!event->internalTimestamp) {
        logFormatted(reporting_, ReportingLevelError,
                     "Internal timestamp is not set. The IncreaseRiskScore action could not be "
                     "performed.");
        return true;
    }
    const std::shared_ptr<ProcessInfo>& process = event->process;
    if (!process || !event->alarmUuid) {
        return true;
    }
    const bool increase =
        event->allowMultipleAlarmsPerProcess ||
        history_->recordIncrease(evaluatedProcessOf(*event), event->ruleId, *event->alarmUuid);
    bool increased = false;
    if (increase) {
        const std::int64_t interval = static_cast<std::int64_t>(std::min<std::uint64_t>(
            resetInterval_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        increased =
            process->addRiskScore(static_cast<std::uint32_t>(event->increase),
                                  timestampMicroseconds(*event->internalTimestamp), interval);
    }
    const std::uint32_t score = process->riskScore();
    if (score >= threshold_) {
        TriggeredRule rule;
        rule.ruleId = event->ruleId;
        rule.alarmUuid = event->alarmUuid;
        auto kill = std::make_unique<KillProcessEvent>(process, event->timestamp, std::move(rule),
                                                       event->isParentProcess, true);
        kill->internalTimestamp = event->internalTimestamp;
        kill->stateFlag = event->stateFlag;
        kill->databaseEventId = event->databaseEventId;
        kill->databaseClientId = event->databaseClientId;
        pendingKill_ = std::move(kill);
    }
    if (!increased) {
        return true;
    }
    event->riskScore = static_cast<std::int32_t>(score);
    return false;
}

bool LocalRuleActionsHandler::visitRuleMarkedSuspiciousModuleEvent(
    RuleMarkedSuspiciousModuleEvent* event) {
    if (!event->process) {
        return true;
    }
    event->process->addSuspiciousModule(event->umid);
    return false;
}
