#include "rules/engine/RuleEngineSyncWrapper.h"

namespace rules {

RuleEngineSyncWrapper::~RuleEngineSyncWrapper() {
    listeners_.clear();
    engine_.reset();
}

bool RuleEngineSyncWrapper::parseFilter(RuleMetadata& metadata, const pugi::xml_node& definition,
                                        utils::ErrorInfo& error) {
    const std::lock_guard lock(engineMutex_);
    return engine_ && engine_->parseFilter(metadata, definition, error);
}

bool RuleEngineSyncWrapper::checkRule(RuleMetadata& metadata, const pugi::xml_node& rule,
                                      utils::ErrorInfo& error, bool enabled,
                                      const std::optional<RuleActionTypes>& userActions,
                                      const std::optional<DiagnosticTask>& diagnostic) {
    const std::lock_guard lock(engineMutex_);
    return engine_ && engine_->checkRule(metadata, rule, error, enabled, userActions, diagnostic);
}

bool RuleEngineSyncWrapper::addRuleFromXml(RuleMetadata& metadata, const pugi::xml_node& rule,
                                           std::int32_t id, std::int32_t familyId,
                                           const RuleGuidSet& explainSet, utils::ErrorInfo& error,
                                           bool enabled,
                                           const std::optional<RuleActionTypes>& userActions,
                                           const std::optional<DiagnosticTask>& diagnostic) {
    const std::lock_guard lock(engineMutex_);
    return engine_ && engine_->addRuleFromXml(metadata, rule, id, familyId, explainSet, error,
                                              enabled, userActions, diagnostic);
}

bool RuleEngineSyncWrapper::addExclusionFromXml(RuleMetadata& metadata, const pugi::xml_node& rule,
                                                std::int32_t id, utils::ErrorInfo& error,
                                                bool enabled) {
    const std::lock_guard lock(engineMutex_);
    return engine_ && engine_->addExclusionFromXml(metadata, rule, id, error, enabled);
}

bool RuleEngineSyncWrapper::attachExclusions(std::int32_t ruleId,
                                             const std::vector<std::int32_t>& exclusionIds) {
    const std::lock_guard lock(engineMutex_);
    return engine_ && engine_->attachExclusions(ruleId, exclusionIds);
}

std::unique_ptr<IRuleEvaluator> RuleEngineSyncWrapper::createEvaluator(
    std::shared_ptr<INode>&& computerNode, machine_data::OsFamily os, IEventsConsumer* downstream) {
    const std::lock_guard lock(engineMutex_);
    if (!engine_) {
        return nullptr;
    }
    return engine_->createEvaluator(std::move(computerNode), os, downstream);
}

std::unique_ptr<IRuleEvaluator> RuleEngineSyncWrapper::createEvaluatorWithTargets(
    ITargetsForRulesAndExclusionsHandler* targets, std::shared_ptr<INode>&& computerNode,
    machine_data::OsFamily os, IEventsConsumer* downstream) {
    const std::lock_guard lock(engineMutex_);
    if (!engine_) {
        return nullptr;
    }
    return engine_->createEvaluatorWithTargets(targets, std::move(computerNode), os, downstream);
}

void RuleEngineSyncWrapper::forEachProvider(
    const std::function<void(IPropertiesProvider*)>& function) {
    const std::lock_guard lock(engineMutex_);
    if (engine_) {
        const std::function<void(IPropertiesProvider*)> copy = function;
        engine_->forEachProvider(copy);
    }
}

std::pair<std::uint64_t, std::uint64_t> RuleEngineSyncWrapper::conditionsCount() {
    const std::lock_guard lock(engineMutex_);
    return engine_ ? engine_->conditionsCount() : std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

void RuleEngineSyncWrapper::withSqlSources(
    const std::function<void(const RuleSqlSources&)>& function) {
    const std::lock_guard lock(engineMutex_);
    if (engine_) {
        engine_->withSqlSources(function);
    } else {
        function(RuleSqlSources{});
    }
}

void RuleEngineSyncWrapper::setEngine(std::unique_ptr<IEngine> engine) {
    {
        const std::lock_guard lock(engineMutex_);
        std::swap(engine_, engine);
        // The previous engine dies under the lock, so no forwarded call can still be in it.
        engine.reset();
    }
    std::vector<Listener> listeners;
    {
        const std::lock_guard lock(listenersMutex_);
        listeners = listeners_;
    }
    for (const auto& [listener, owner] : listeners) {
        if (const std::shared_ptr<void> alive = owner.lock(); alive && listener != nullptr) {
            listener->onEngineChanged();
        }
    }
}

void RuleEngineSyncWrapper::addEngineListener(IEngineListener* listener,
                                              std::weak_ptr<void> owner) {
    const std::lock_guard lock(listenersMutex_);
    listeners_.emplace_back(listener, std::move(owner));
}

bool RuleEngineSyncWrapper::hasEngine() const {
    const std::lock_guard lock(engineMutex_);
    return engine_ != nullptr;
}

}  // namespace rules
