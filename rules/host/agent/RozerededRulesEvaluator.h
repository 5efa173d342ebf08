#pragma once
// The agent's rules host: the stage of the server output that evaluates each batch against
// the detection rules on this machine before the batch serializer sees it.
//
// For every event of a batch the host runs the rule evaluator; what the rules produce goes
// through the local remediation chain (which carries out kills and risk-score increases here)
// and lands right behind the event that caused it. The event itself travels on unless its
// kind is masked by "Agent.FilterOutDatabaseEvents" or a rule asked to drop it; a detection or
// a store request keeps it. The batch's detections then pass the extended incident rules
// once more, and the batch goes to the next stage, followed by the next stage's `finish` when
// it holds a severe detection or an action that changes the machine.
//
// Local evaluation is on when "Agent.EvaluateDetectionsOnServer" is false or the host was
// built with `forceEnabled`; otherwise batches pass through unchanged. `reloadEngine` builds a
// new engine from the stored rules and exclusions, with a new remediation chain and evaluator
// over it, all aside, and swaps the three in together only once all are built: a failed
// rebuild leaves the previous three in force.
//
// Thread safety: one mutex serialises consumeBatch (the asynchronous queue's worker) and
// reloadEngine (start-up, rules-data downloads, policy changes); a rebuild holds it for its
// whole length. The next stage is called outside the mutex for batches and inside it for the
// processing-state event of a rebuild, so it must guard itself. The borrowed pointers must
// outlive the host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ETWMonitorCommon/events/AlarmsCollector.h"
#include "ETWMonitorCommon/events/EventsQueue.h"
#include "ETWMonitorCommon/events/Forwarder.h"
#include "ETWMonitorCommon/response/RiskScoreIncreaseHistory.h"
#include "endpoint/IPolicyChangeListener.h"
#include "rules/engine/RuleEngineSyncWrapper.h"
#include "rules/host/IRozerededRulesEvaluator.h"
#include "rules/host/agent/RozerededEventFilters.h"
#include "rules/providers/PropertyProviders.h"

class ConfigurationManager;
class IEndpointClient;
class IGroupsManager;
class IModuleInfoCache;
class IPeriodicScheduler;
class IReporting;
class LocalRemediationWrapper;
class RulesEvaluationDataStorage;
namespace telemetry {
class ITelemetryClient;
}

using ProviderFactoryList = std::vector<rules::ProviderFactory>;

// The property groups of the agent's engine, in the order the host creates them, resolved by
// group name from rules::providerFactories(); throws std::logic_error when a name is
// missing there.
ProviderFactoryList agentProviderFactories();

class RozerededRulesEvaluator final : public IRozerededRulesEvaluator,
                                      public IPolicyChangeListener {
public:
    // Reads "Agent.FlushAlarmsFromSeverity"; builds no engine (see createRozerededRulesEvaluator).
    // `providerFactories` are the property groups every rebuild creates, in order.
    RozerededRulesEvaluator(IReporting* reporting, ConfigurationManager* configuration,
                            IModuleInfoCache* moduleInfoCache, IEndpointClient* endpointClient,
                            IGroupsManager* groupsManager,
                            telemetry::ITelemetryClient* telemetryClient,
                            RulesEvaluationDataStorage* rulesStorage,
                            std::unique_ptr<IOwnedBatchEventsConsumer> next,
                            IPeriodicScheduler* scheduler, bool forceEnabled,
                            ProviderFactoryList providerFactories = agentProviderFactories());
    ~RozerededRulesEvaluator() override;
    RozerededRulesEvaluator(const RozerededRulesEvaluator&) = delete;
    RozerededRulesEvaluator& operator=(const RozerededRulesEvaluator&) = delete;

    // Evaluates the batch in place and hands it to the next stage; true. On return the batch
    // holds the events that travelled on. An exception while evaluating is logged: what was
    // evaluated travels on with the rest of the batch unevaluated.
    bool consumeBatch(Batch& batch) override;
    void flush() override;
    bool finish() override;
    // Throws when the rebuild fails; the previous engine, chain and evaluator stay in force.
    void reloadEngine() override;
    void onPolicyChanged() override;

    // The detection score from which a batch makes the next stage write out at once.
    std::int32_t flushAlarmsFromSeverity() const { return flushAlarmsFromSeverity_; }

private:
    void reportProcessingState();
    void addRulesTo(rules::IEngine& engine);
    std::unique_ptr<LocalRemediationWrapper> makeRemediationWrapper();
    EventFilterFlags readFilterFlags();
    void evaluateEvent(std::unique_ptr<BaseEvent>& event, EventFilter::AndProcessEnd& filter,
                       Batch& output);
    void passOnUnevaluated(Batch& batch, std::size_t failedAt, Batch& output, const char* reason);
    void evaluateAlarmsAgain();
    void appendResults(Batch& output);
    void reportMemoryUsageWhenDue();

    IReporting* reporting_;
    ConfigurationManager* configuration_;
    IModuleInfoCache* moduleInfoCache_;
    IEndpointClient* endpointClient_;
    IGroupsManager* groupsManager_;
    telemetry::ITelemetryClient* telemetryClient_;
    RulesEvaluationDataStorage* rulesStorage_;
    ProviderFactoryList providerFactories_;
    std::unique_ptr<IOwnedBatchEventsConsumer> next_;
    [[maybe_unused]] IPeriodicScheduler* scheduler_;

    std::mutex mutex_;
    bool forceEnabled_;
    bool enabled_ = false;
    // Logged once while the configured mask stays invalid.
    bool invalidFilterLogged_ = false;
    rules::RuleEngineSyncWrapper engine_;
    // Downstream of the remediation chain: what the rules produce for the event under
    // evaluation lands in resultsQueue_, its detections also in alarmsCollector_.
    SimpleForwarder forwarder_;
    EventsQueue resultsQueue_;
    AlarmsCollector alarmsCollector_;
    // Outlives every chain: a rebuild must not forget which alarms raised which scores.
    RiskScoreIncreaseHistory riskScoreRecords_;
    std::unique_ptr<LocalRemediationWrapper> remediationWrapper_;
    std::unique_ptr<rules::IRuleEvaluator> evaluator_;
    const std::int32_t flushAlarmsFromSeverity_;
    std::chrono::steady_clock::time_point lastMemoryReport_;
};

// Builds the host and runs its first reloadEngine; what that throws reaches the caller and
// the host is gone.
std::unique_ptr<RozerededRulesEvaluator> createRozerededRulesEvaluator(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IEndpointClient* endpointClient, IGroupsManager* groupsManager,
    telemetry::ITelemetryClient* telemetryClient, RulesEvaluationDataStorage* rulesStorage,
    std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler* scheduler,
    bool forceEnabled, ProviderFactoryList providerFactories = agentProviderFactories());
