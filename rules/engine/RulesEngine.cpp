/*
 * Compiles rule and exclusion elements into shared Rule objects and hands out evaluators that run
 * them. A rule's header is read first and its definition compiled next; the compiled form refers
 * to conditions by their index in one engine-wide pool. Exclusions are compiled on their own and
 * attached to a rule afterwards by id. Creating an evaluator copies the rule list and clones
 * providers and conditions, so rules must be loaded and exclusions attached before the evaluator
 * is made. The SQL records are built from the same list and pool.
 */
#include "rules/engine/RulesEngine.h"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "libwardhook/tutils/TextCase.h"
#include "localisation/LocalizedString.h"
#include "rules/engine/ITargetsForRulesAndExclusionsHandler.h"
#include "rules/engine/RuleDefinitionCompiler.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/engine/RuleLoader.h"

namespace rules {

namespace {

bool isRuleElement(const pugi::xml_node& node) {
    return tutils::ascii_equal_nocase(std::string_view(node.name()), "rule");
}

// Reports a message that takes no values, at the position of the given node.
void recordEngineError(utils::ErrorInfo& error, const pugi::xml_node& at, std::int32_t messageId) {
    LocalizedString message;
    addLocalizedMessage(message, messageId);
    fillErrorInfo(error, at, std::move(message));
}

// Narrows a RuleEvaluator to the rules and exclusions aimed at its computer's groups. The
// filter reads the handler's lists whenever the wrapped evaluator rebuilds its rule set, so
// changed targets take effect at the next updateRuleSet, init or releaseCache.
class RuleEvaluatorWithTargets final : public IRuleEvaluator {
public:
    // The wrapper owns the evaluator but only borrows the handler, which must stay alive as long
    // as rule sets are still being rebuilt through this object.
    RuleEvaluatorWithTargets(std::unique_ptr<RuleEvaluator> evaluator,
                             ITargetsForRulesAndExclusionsHandler* targetsHandler)
        : evaluator_(std::move(evaluator)), targetsHandler_(targetsHandler) {}

    bool consume(BaseEvent* event) override { return evaluator_->consume(event); }
    void flush() override { evaluator_->flush(); }
    bool finish() override { return evaluator_->finish(); }
    void resetCache() override { evaluator_->resetCache(); }

    void init(IReporting* reporting, ConfigurationManager* configuration,
              const std::shared_ptr<INode>& computer, machine_data::OsFamily os,
              IEventsConsumer* downstream) override {
        // The filters are set before the evaluator's own init runs. Without a computer there are
        // no groups to compare with, so an empty filter list is passed, which refuses nothing.
        if (computer) {
            applyTargets(computer);
        } else {
            evaluator_->updateRuleSet({});
        }
        evaluator_->init(reporting, configuration, computer, os, downstream);
    }

    void releaseCache() override {
        // The empty list carries no target filter, unlike the one init passes for a computer.
        evaluator_->updateRuleSet({});
        evaluator_->releaseCache();
    }

    // The caller's filters and the targets must all accept a rule.
    void updateRuleSet(const std::vector<RulesFilter>& filters) override {
        // The evaluator's own record of its node: it is the node its context was built with,
        // and it stays readable after releaseCache dropped the context.
        const std::shared_ptr<INode>& computer = evaluator_->setup().computer;
        // An evaluator without a computer has no targets to apply, so the caller's filters stand
        // alone.
        if (!computer) {
            evaluator_->updateRuleSet(filters);
            return;
        }
        // The caller's list is const, so the target filter is appended to a copy.
        std::vector<RulesFilter> combined = filters;
        combined.push_back(getRulesFilter(computer));
        evaluator_->updateRuleSet(combined);
    }

    void reportMemoryUsage(IReporting* reporting) override {
        evaluator_->reportMemoryUsage(reporting);
    }

    void applyTargets(const std::shared_ptr<INode>& computer) {
        evaluator_->updateRuleSet({getRulesFilter(computer)});
    }

private:
    // Both lambdas hold the node by shared pointer, which keeps it alive with the filter, but hold
    // the wrapper by plain pointer, so a filter must not outlive it. The node chain is fetched at
    // each test and not stored, so a test sees the chain as it is then. Rules are matched by
    // family id, exclusions by their own id, since exclusions are compiled with family -1.
    RulesFilter getRulesFilter(const std::shared_ptr<INode>& computer) const {
        return RulesFilter{[this, computer](const std::shared_ptr<Rule>& rule) {
                               return isRuleTargeted(*targetsHandler_, getNodeChain(computer),
                                                     rule->familyId());
                           },
                           [this, computer](const std::shared_ptr<Rule>& exclusion) {
                               return isExclusionTargeted(*targetsHandler_, getNodeChain(computer),
                                                          exclusion->id());
                           }};
    }

    std::unique_ptr<RuleEvaluator> evaluator_;
    ITargetsForRulesAndExclusionsHandler* targetsHandler_;
};

class RulesEngine final : public IEngine {
public:
    RulesEngine(IReporting* reporting, ConfigurationManager* configuration,
                telemetry::ITelemetryClient* telemetry, IModuleInfoCache* moduleInfoCache,
                std::vector<std::unique_ptr<IPropertiesProvider>>&& providers)
        : reporting_(reporting),
          configuration_(configuration),
          telemetry_(telemetry),
          moduleInfoCache_(moduleInfoCache) {
        // The name is copied into its own string while the pointer still holds the provider; it
        // becomes the key under which makeEvaluator later finds the clone belonging to a
        // condition.
        for (std::unique_ptr<IPropertiesProvider>& provider : providers) {
            std::wstring name(provider->getName());
            providers_.emplace(std::move(name), std::move(provider));
        }
        // The loop left only null pointers behind; the caller gets back an empty vector instead.
        providers.clear();
        conditionIndex_.max_load_factor(1.0F);
        exclusions_.max_load_factor(1.0F);
    }

    ~RulesEngine() override {
        // The lookup tables go before the pool they relate to. Popping from the back destroys the
        // conditions last added first, an order that the vector's own destructor does not promise.
        exclusions_.clear();
        conditionIndex_.clear();
        while (!conditions_.empty()) {
            conditions_.pop_back();
        }
    }

    bool parseFilter(RuleMetadata& metadata, const pugi::xml_node& definition,
                     utils::ErrorInfo& error) override {
        // The compiled result is dropped and only success, error and metadata reach the caller.
        // The site works on the engine's own pool and index, though, not on copies.
        CompiledDefinition compiled;
        ExpressionParserSiteHelper site(providers_, conditions_, conditionIndex_);
        return compileDefinition(site, metadata, definition, error, compiled);
    }

    bool checkRule(RuleMetadata& metadata, const pugi::xml_node& rule, utils::ErrorInfo& error,
                   bool enabled, const std::optional<RuleActionTypes>&,
                   const std::optional<DiagnosticTask>& diagnostic) override {
        const std::lock_guard lock(mutex_);
        // The rules are built with id and family 0 and discarded on return; rules_ is not touched.
        // The metadata is used as passed in, because the header is not read here, and the unnamed
        // action choice has no effect.
        std::vector<std::shared_ptr<Rule>> compiled;
        return compileRuleElement(utils::xml::skipComments(rule), metadata, 0, 0, false, enabled,
                                  diagnostic, error, compiled);
    }

    bool addRuleFromXml(RuleMetadata& metadata, const pugi::xml_node& rule, std::int32_t id,
                        std::int32_t familyId, const RuleGuidSet& explainSet,
                        utils::ErrorInfo& error, bool enabled,
                        const std::optional<RuleActionTypes>& userActions,
                        const std::optional<DiagnosticTask>& diagnostic) override {
        if (!isRuleElement(rule)) {
            recordEngineError(error, rule, 247);
            return false;
        }
        const std::lock_guard lock(mutex_);
        const pugi::xml_node node = utils::xml::skipComments(rule);
        // The header has to be read before compiling: its GUID decides whether the rule is in the
        // explain set, and compileRule copies name, severity, actions and the rest out of the
        // metadata.
        if (!loadRuleMetadata(metadata, node, error, false, userActions)) {
            return false;
        }
        // Rules are collected here and reach rules_ only once all of them are built. If the third
        // detection of a sequence fails, the first two are dropped with this list and the engine
        // holds no partial sequence.
        std::vector<std::shared_ptr<Rule>> compiled;
        if (!compileRuleElement(node, metadata, id, familyId, explainSet.contains(metadata.guid),
                                enabled, diagnostic, error, compiled)) {
            return false;
        }
        for (std::shared_ptr<Rule>& entry : compiled) {
            // The detections of one rule share its id, and emplace keeps an existing key. With 7
            // entries in the list, three detections land at positions 7, 8 and 9 and the id stays
            // mapped to 7.
            firstEntryOfRule_.emplace(entry->id(), rules_.size());
            rules_.push_back(RuleEntry{std::move(entry), {}});
        }
        return true;
    }

    bool addExclusionFromXml(RuleMetadata& metadata, const pugi::xml_node& rule, std::int32_t id,
                             utils::ErrorInfo& error, bool enabled) override {
        if (!isRuleElement(rule)) {
            recordEngineError(error, rule, 99);
            return false;
        }
        const std::lock_guard lock(mutex_);
        // An exclusion is kept for its definition; a header problem stays reported only.
        loadRuleMetadata(metadata, rule, error, false, std::nullopt);
        // Compiled apart, so that the condition builder, which starts each comparison with
        // a clean record, does not wipe the header's report.
        utils::ErrorInfo compileError;
        // Family -1 and no explain flag: an exclusion is found by its own id alone.
        std::shared_ptr<Rule> exclusion =
            compileRule(rule, metadata, id, -1, false, enabled, compileError);
        if (!exclusion) {
            error = std::move(compileError);
            return false;
        }
        // An id that is already present keeps its earlier exclusion, because emplace does not
        // overwrite.
        exclusions_.emplace(id, std::move(exclusion));
        return true;
    }

    bool attachExclusions(std::int32_t ruleId,
                          const std::vector<std::int32_t>& exclusionIds) override {
        const std::lock_guard lock(mutex_);
        // The rule must have been added before its exclusions are attached; an unknown rule id
        // returns false with nothing changed.
        const auto first = firstEntryOfRule_.find(ruleId);
        if (first == firstEntryOfRule_.end()) {
            return false;
        }
        // The pointer stays good through the loop because rules_ does not grow while the lock is
        // held.
        RuleEntry* const entry = &rules_[first->second];
        bool allFound = true;
        // A missing id does not stop the others. With ids 4 and 9 of which only 4 is loaded, 4 is
        // attached and the result is false. Entries share the compiled exclusion, so one exclusion
        // can serve many rules. Nothing checks for repeats: attaching the same id twice lists it
        // twice.
        for (const std::int32_t id : exclusionIds) {
            const auto found = exclusions_.find(id);
            if (found == exclusions_.end()) {
                allFound = false;
                continue;
            }
            entry->exclusions.push_back(found->second);
        }
        return allFound;
    }

    std::unique_ptr<IRuleEvaluator> createEvaluator(std::shared_ptr<INode>&& computerNode,
                                                    machine_data::OsFamily os,
                                                    IEventsConsumer* downstream) override {
        const std::lock_guard lock(mutex_);
        return makeEvaluator(std::move(computerNode), os, downstream);
    }

    std::unique_ptr<IRuleEvaluator> createEvaluatorWithTargets(
        ITargetsForRulesAndExclusionsHandler* targets, std::shared_ptr<INode>&& computerNode,
        machine_data::OsFamily os, IEventsConsumer* downstream) override {
        if (targets == nullptr) {
            throw std::invalid_argument("An evaluator with targets needs a targets handler");
        }
        // The lock is held until the targets have been applied as well. The mutex is not
        // recursive, so a targets handler must not call back into the locking methods of this
        // engine from there.
        const std::lock_guard lock(mutex_);
        // A second reference is kept because the next call moves computerNode away, and the node
        // is still needed to apply the targets.
        std::shared_ptr<INode> node = computerNode;
        auto wrapper = std::make_unique<RuleEvaluatorWithTargets>(
            makeEvaluator(std::move(computerNode), os, downstream), targets);
        if (node) {
            wrapper->applyTargets(node);
        }
        return wrapper;
    }

    void forEachProvider(const std::function<void(IPropertiesProvider*)>& function) override {
        // These are the engine's own providers. Evaluators work with clones taken when they were
        // created.
        for (const auto& [name, provider] : providers_) {
            function(provider.get());
        }
    }

    std::pair<std::uint64_t, std::uint64_t> conditionsCount() override {
        const std::lock_guard lock(mutex_);
        // The second number is a part of the first: a pool of 10 conditions, 6 of them property
        // comparisons, gives 10 and 6. Conditions are counted once each, however many rules refer
        // to them.
        const auto comparisons = static_cast<std::uint64_t>(std::count_if(
            conditions_.begin(), conditions_.end(),
            [](const std::unique_ptr<ICondition>& c) { return c->isPropertyComparison(); }));
        return {conditions_.size(), comparisons};
    }

    // No engine lock: the rule list and the pool only grow while the engine is filled, and
    // afterwards every caller comes through the synchronised wrapper.
    void withSqlSources(const std::function<void(const RuleSqlSources&)>& function) override {
        RuleSqlSources sources;
        sources.reporting = reporting_;
        sources.rules.reserve(rules_.size());
        for (const RuleEntry& entry : rules_) {
            RuleSqlEntry converted{sqlSourceOf(*entry.rule), {},
                                   entry.rule->id(),         entry.rule->name(),
                                   entry.rule->severity(),   false};
            // Attaching takes disabled exclusions too, so they are left out here. The rule itself
            // is listed whether or not it is enabled.
            for (const std::shared_ptr<Rule>& exclusion : entry.exclusions) {
                if (exclusion->enabled()) {
                    converted.exclusions.push_back(sqlSourceOf(*exclusion));
                }
            }
            const auto& byType = entry.rule->definition().operationConditions;
            // The position in the array is the operation type's numeric value. A repeatable type
            // counts only if the rule has a condition for it, and one such type is enough.
            for (std::size_t type = 0; type < byType.size(); ++type) {
                if (!byType[type].empty() &&
                    isRepeatableOperation(static_cast<EOperationType>(type))) {
                    converted.repeatable = true;
                }
            }
            sources.rules.push_back(std::move(converted));
        }
        function(sources);
    }

private:
    // Under the engine mutex.
    std::unique_ptr<RuleEvaluator> makeEvaluator(std::shared_ptr<INode>&& computerNode,
                                                 machine_data::OsFamily os,
                                                 IEventsConsumer* downstream) {
        EvaluatorSetup setup;
        setup.reporting = reporting_;
        setup.telemetry = telemetry_;
        setup.moduleInfoCache = moduleInfoCache_;
        // Both lists start out complete. The entries are copied while the Rule objects behind them
        // stay shared, so a rule added to the engine later does not appear in this evaluator.
        setup.rules = rules_;
        setup.allRules = rules_;
        // Providers are cloned first because each cloned condition below is bound to the copy of
        // its provider.
        for (const auto& [name, provider] : providers_) {
            setup.providers.emplace(name, provider->clone());
        }
        setup.conditions = std::make_unique<ConditionList>();
        setup.conditions->reserve(conditions_.size());
        // The pool is cloned whole and in order, since compiled definitions name conditions by
        // index: condition 12 here must be condition 12 of the engine. Skipping an unused one
        // would shift all that follow. A condition without a provider is cloned with a null one.
        for (const std::unique_ptr<ICondition>& condition : conditions_) {
            IPropertiesProvider* copy = nullptr;
            if (const IPropertiesProvider* own = condition->provider()) {
                const auto found = setup.providers.find(std::wstring(own->getName()));
                copy = found == setup.providers.end() ? nullptr : found->second.get();
            }
            setup.conditions->push_back(condition->clone(copy));
        }
        setup.downstream = downstream;
        // The context gets a raw pointer to the condition list. The list lives on the heap behind
        // a unique pointer, so its address survives the move of the setup. This must also come
        // before the computer node is moved out below.
        setup.context =
            makeEvaluationContext(reporting_, configuration_, setup.conditions.get(), computerNode);
        setup.os = os;
        setup.computer = std::move(computerNode);
        // Without a configuration the evaluator runs as an agent.
        setup.applicationKind = configuration_ == nullptr ? ApplicationKind::Agent
                                                          : configuration_->getApplicationKind();
        return std::make_unique<RuleEvaluator>(std::move(setup));
    }

    RuleSqlSource sqlSourceOf(const Rule& rule) const {
        RuleSqlSource source(static_cast<std::uint32_t>(rule.id()), &conditions_);
        const CompiledDefinition& definition = rule.definition();
        // A rule without a process condition has a negative index, which conditionAt turns into a
        // null pointer.
        source.processCondition = conditionAt(definition.processCondition);
        for (const AncestorCondition& ancestor : definition.ancestorConditions) {
            // An ancestor element without a condition tests nothing.
            if (ancestor.condition >= 0) {
                // The index is kept here, not a pointer; the record's condition list is what
                // resolves it. The negative case was ruled out above, so the cast to unsigned
                // cannot wrap.
                source.conditionRefs.push_back(
                    ConditionRef{static_cast<std::uint32_t>(ancestor.condition), ancestor.distance,
                                 static_cast<std::uint8_t>(ancestor.unique)});
            }
        }
        // Flattens the per-type lists into one multimap, so two conditions for the same operation
        // type become two entries under one key.
        for (std::size_t type = 0; type < definition.operationConditions.size(); ++type) {
            for (const OperationCondition& operation : definition.operationConditions[type]) {
                source.operations.emplace(static_cast<EOperationType>(type),
                                          conditionAt(operation.condition));
            }
        }
        source.operationsConjunctive = definition.allOperationsRequired;
        return source;
    }

    // The sign is tested before the cast, which would turn -1 into a huge number. With 5
    // conditions in the pool, 0 to 4 give a pointer, while -1 and 5 give null.
    const ICondition* conditionAt(std::int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < conditions_.size()
                   ? conditions_[static_cast<std::size_t>(index)].get()
                   : nullptr;
    }

    // One rule from the `definition` (else `body`) child of `element`.
    std::shared_ptr<Rule> compileRule(const pugi::xml_node& element, const RuleMetadata& metadata,
                                      std::int32_t id, std::int32_t familyId, bool explain,
                                      bool enabled, utils::ErrorInfo& error) {
        pugi::xml_node definition;
        // The fallback to the body child matters for detections and exclusions; compileRuleElement
        // has already insisted on a definition in the rule element itself. Message 248 appears
        // only when both are missing.
        if (!findChild(element, ERuleElement::definition, definition) &&
            !findChild(element, ERuleElement::body, definition)) {
            LocalizedString message;
            addLocalizedMessage(message, 248, "definition");
            fillErrorInfo(error, element, std::move(message));
            return nullptr;
        }
        CompiledDefinition compiled;
        ExpressionParserSiteHelper site(providers_, conditions_, conditionIndex_);
        if (!compileDefinition(site, metadata, definition, error, compiled)) {
            return nullptr;
        }
        ActionParameters parameters(metadata.actionParameters.begin(),
                                    metadata.actionParameters.end());
        // Copied and not moved, because the detections of a sequence are all built from the same
        // metadata and each rule needs its own definition to hold its step number.
        hvr::ExtendedIncidentDefinition extended = metadata.extendedIncidentDefinition;
        return std::make_shared<Rule>(
            id, familyId, metadata.guid, metadata.severity, std::move(compiled), metadata.name,
            metadata.actions, std::move(parameters), metadata.targetOs, explain, enabled,
            metadata.isSilent, metadata.category, metadata.explanation, std::move(extended));
    }

    // A rule element with its `definition`: one rule, or one per detection of its sequence
    // (else threshold). True only when every one was built.
    bool compileRuleElement(const pugi::xml_node& node, const RuleMetadata& metadata,
                            std::int32_t id, std::int32_t familyId, bool explain, bool enabled,
                            const std::optional<DiagnosticTask>& diagnostic,
                            utils::ErrorInfo& error, std::vector<std::shared_ptr<Rule>>& out) {
        // The error is left as it was when there is no definition, so a false result can come
        // without a message.
        pugi::xml_node definition;
        // Only the obsolete `body`: nothing to load, and nothing to say about it.
        if (!findChild(node, ERuleElement::definition, definition)) {
            return false;
        }
        pugi::xml_node group;
        // A sequence or threshold is looked for inside the definition, and its detections are then
        // compiled like separate rules under one id. If both are present, the sequence wins.
        if (findChild(definition, ERuleElement::sequence, group) ||
            findChild(definition, ERuleElement::threshold, group)) {
            pugi::xml_node detection;
            while (nextChild(group, ERuleElement::detection, detection)) {
                std::shared_ptr<Rule> rule =
                    compileRule(detection, metadata, id, familyId, explain, enabled, error);
                if (!rule) {
                    return false;
                }
                out.push_back(std::move(rule));
            }
        } else {
            std::shared_ptr<Rule> rule =
                compileRule(node, metadata, id, familyId, explain, enabled, error);
            if (!rule) {
                return false;
            }
            out.push_back(std::move(rule));
        }
        // Runs after all detections are built because the step count is not known earlier: three
        // detections get indexes 0, 1 and 2 and a count of 3. The numbers come from positions in
        // the output list, so callers must pass it in empty.
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto* steps = boost::get<hvr::sequence::SequenceRuleDefinition>(
                &out[i]->extendedIncidentDefinition());
            // The pointer form of boost::get returns null for another alternative, so rules that
            // are no sequence steps are skipped here and can still receive the diagnostic task.
            if (steps != nullptr) {
                steps->stepIndex = static_cast<std::int32_t>(i);
                steps->stepCount = static_cast<std::int32_t>(out.size());
            }
            if (diagnostic) {
                out[i]->setDiagnostic(diagnostic);
            }
        }
        return true;
    }

    IReporting* reporting_;
    ConfigurationManager* configuration_;
    telemetry::ITelemetryClient* telemetry_;
    IModuleInfoCache* moduleInfoCache_;
    ProvidersMap providers_;
    // Not recursive: private helpers such as makeEvaluator expect it to be held and must not lock
    // it again.
    std::mutex mutex_;
    // Entries are only appended; firstEntryOfRule_ stores positions in this list, so removing or
    // reordering entries would send exclusions to the wrong rule.
    std::vector<RuleEntry> rules_;
    // Where each rule id's first entry stands in `rules_`: the exclusions go to the first
    // detection of a sequence. A search of the list per attached rule took 13 % of a 420 ms
    // rebuild over 10,000 rules with one exclusion each (perf, rules host benchmark).
    std::unordered_map<std::int32_t, std::size_t> firstEntryOfRule_;
    // A condition's position is its identity for the compiled rules and for the clones in
    // evaluators. The pool may grow, but a condition must keep its place until the engine is
    // destroyed.
    ConditionList conditions_;
    ConditionIndex conditionIndex_;
    // Keyed by exclusion id. Attached exclusions are also held by the rule entries through shared
    // pointers.
    std::unordered_map<std::int32_t, std::shared_ptr<Rule>> exclusions_;
};

}  // namespace

std::unique_ptr<IEngine> createRulesEngine(
    IReporting* reporting, ConfigurationManager* configuration,
    telemetry::ITelemetryClient* telemetry, IModuleInfoCache* moduleInfoCache,
    std::vector<std::unique_ptr<IPropertiesProvider>>&& providers) {
    return std::make_unique<RulesEngine>(reporting, configuration, telemetry, moduleInfoCache,
                                         std::move(providers));
}

bool addRulesFromXml(IEngine& engine, const pugi::xml_node& root, utils::ErrorInfo& error) {
    // Each rule starts from fresh defaults: the header reader fills only what a rule
    // states, so a shared record would hand one rule's sequence or silent flag to the next.
    const RuleGuidSet noExplain;
    // The root may itself be a rule; it then gets id and family -1, the same as the first rule of
    // a list.
    if (isRuleElement(root)) {
        RuleMetadata metadata;
        return engine.addRuleFromXml(metadata, root, -1, -1, noExplain, error, true, std::nullopt,
                                     std::nullopt);
    }
    // Ids run downwards, so three rules get -1, -2 and -3, each used as family id too. The counter
    // moves only after a rule was added, so it also tells whether there was one.
    std::int32_t nextId = -1;
    for (const pugi::xml_node& child : root.children()) {
        if (!isRuleElement(child)) {
            continue;
        }
        RuleMetadata metadata;
        // The first failing rule ends the loop, and the rules added before it stay in the engine.
        if (!engine.addRuleFromXml(metadata, child, nextId, nextId, noExplain, error, true,
                                   std::nullopt, std::nullopt)) {
            return false;
        }
        --nextId;
    }
    // Still at its start value, the counter shows that the root had no rule child; other children
    // are passed over without an error.
    if (nextId == -1) {
        recordEngineError(error, root, 247);
        return false;
    }
    return true;
}

}  // namespace rules
