#pragma once
// The holder through which every user reaches an engine, so that a rebuilt engine can
// replace the old one while events are being evaluated.
//
// Every engine operation is forwarded to the engine currently held, under one mutex that is
// held for the whole call; setEngine swaps under the same mutex, so it waits for a running
// call and an engine is never destroyed while one of its operations runs. Without an engine
// every operation answers "nothing" (false, no evaluator, (0, 0)). Evaluators created
// through the wrapper belong to the caller and use no wrapper lock.
//
// After each swap the registered listeners are told, outside both mutexes, so a listener may
// call back into the wrapper; a listener whose owner is gone is skipped.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rules/engine/IEngine.h"

namespace rules {

class IEngineListener {
public:
    virtual ~IEngineListener() = default;
    virtual void onEngineChanged() = 0;
};

class IRuleEngineSyncWrapper : public IEngine {
public:
    // Takes the engine over; null empties the wrapper.
    virtual void setEngine(std::unique_ptr<IEngine> engine) = 0;
    // `owner` tells whether the listener still lives.
    virtual void addEngineListener(IEngineListener* listener, std::weak_ptr<void> owner) = 0;
};

class RuleEngineSyncWrapper final : public IRuleEngineSyncWrapper {
public:
    RuleEngineSyncWrapper() = default;
    ~RuleEngineSyncWrapper() override;
    RuleEngineSyncWrapper(const RuleEngineSyncWrapper&) = delete;
    RuleEngineSyncWrapper& operator=(const RuleEngineSyncWrapper&) = delete;

    bool parseFilter(RuleMetadata& metadata, const pugi::xml_node& definition,
                     utils::ErrorInfo& error) override;
    bool checkRule(RuleMetadata& metadata, const pugi::xml_node& rule, utils::ErrorInfo& error,
                   bool enabled, const std::optional<RuleActionTypes>& userActions,
                   const std::optional<DiagnosticTask>& diagnostic) override;
    bool addRuleFromXml(RuleMetadata& metadata, const pugi::xml_node& rule, std::int32_t id,
                        std::int32_t familyId, const RuleGuidSet& explainSet,
                        utils::ErrorInfo& error, bool enabled,
                        const std::optional<RuleActionTypes>& userActions,
                        const std::optional<DiagnosticTask>& diagnostic) override;
    bool addExclusionFromXml(RuleMetadata& metadata, const pugi::xml_node& rule, std::int32_t id,
                             utils::ErrorInfo& error, bool enabled) override;
    bool attachExclusions(std::int32_t ruleId,
                          const std::vector<std::int32_t>& exclusionIds) override;
    // Without an engine the computer node stays with the caller (also with targets).
    std::unique_ptr<IRuleEvaluator> createEvaluator(std::shared_ptr<INode>&& computerNode,
                                                    machine_data::OsFamily os,
                                                    IEventsConsumer* downstream) override;
    std::unique_ptr<IRuleEvaluator> createEvaluatorWithTargets(
        ITargetsForRulesAndExclusionsHandler* targets, std::shared_ptr<INode>&& computerNode,
        machine_data::OsFamily os, IEventsConsumer* downstream) override;
    void forEachProvider(const std::function<void(IPropertiesProvider*)>& function) override;
    std::pair<std::uint64_t, std::uint64_t> conditionsCount() override;
    // Without an engine `function` sees no rules. It runs under the wrapper's mutex, so the
    // engine it reads cannot be replaced meanwhile.
    void withSqlSources(const std::function<void(const RuleSqlSources&)>& function) override;

    void setEngine(std::unique_ptr<IEngine> engine) override;
    void addEngineListener(IEngineListener* listener, std::weak_ptr<void> owner) override;
    bool hasEngine() const;

private:
    using Listener = std::pair<IEngineListener*, std::weak_ptr<void>>;

    mutable std::mutex engineMutex_;
    std::mutex listenersMutex_;
    std::unique_ptr<IEngine> engine_;
    std::vector<Listener> listeners_;
};

}  // namespace rules
