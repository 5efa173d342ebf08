#pragma once
// Carries out on this machine the rule actions that need no server: killing a process,
// raising a process's risk score (and ordering a kill once it reaches the threshold) and
// marking a module as suspicious for a process.
//
// The rules host's local remediation stage owns one handler per rule reload and feeds it on
// its consuming thread; the handler has no lock. It borrows the reporting sink, the kill
// client, the module information cache and the risk-score history, which all outlive it. A
// kill goes through killProcessAndLog; whether a process may be killed is decided by its
// cloud reputation and the configured reputation exceptions.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/reputation/ModuleReputationProperties.h"
#include "ETWMonitorCommon/response/ILocalRuleActionsHandler.h"

class ConfigurationManager;
class IEndpointClient;
class IModuleInfoCache;
class IReporting;
class RiskScoreIncreaseHistory;

struct RiskScoreSettings {
    // A process whose score reaches this is killed.
    std::uint32_t threshold = 500;
    // Microseconds after the last increase from which a non-zero score starts again at 0.
    std::uint64_t resetInterval = 0;
};

// "Agent.ReputationRiskScoreThreshold" (default 500) and "Agent.ReputationRiskScoreResetInterval",
// a duration such as "6h" (default six hours). The interval is kept in microseconds, the unit
// of the event timestamps it is compared with.
RiskScoreSettings readRiskScoreSettings(const ConfigurationManager* configuration);

class LocalRuleActionsHandler : public ILocalRuleActionsHandler, public Visitor {
public:
    LocalRuleActionsHandler(IReporting* reporting, IEndpointClient* killClient,
                            IModuleInfoCache* moduleInfoCache,
                            ModuleReputationProperties::Settings&& reputationSettings,
                            RiskScoreIncreaseHistory* history, std::uint32_t threshold,
                            std::uint64_t resetInterval);
    ~LocalRuleActionsHandler() override;

    // The visit's answer: true when the handler dealt with the event (it must not travel on).
    // Events of other classes answer false.
    bool consume(BaseEvent* event) override;
    std::unique_ptr<KillProcessEvent> takeGeneratedEvent() override;

    // Kills the event's process when it is untrusted or has a reputation exception; passes the
    // event on (false) only when the kill succeeded.
    bool visitKillProcessEvent(KillProcessEvent* event) override;
    // Raises the process's score and writes the result into the event, which then travels on
    // (false); a score at or above the threshold generates a kill. An event that raised
    // nothing is swallowed.
    bool visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) override;
    // Adds the module to the process's suspicious modules; the event travels on.
    bool visitRuleMarkedSuspiciousModuleEvent(RuleMarkedSuspiciousModuleEvent* event) override;

private:
    IReporting* reporting_;
    IEndpointClient* killClient_;
    ModuleReputationProperties reputation_;
    std::uint32_t threshold_;
    std::uint64_t resetInterval_;
    std::unique_ptr<KillProcessEvent> pendingKill_;
    RiskScoreIncreaseHistory* history_;
};
