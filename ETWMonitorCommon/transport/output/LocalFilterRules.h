#pragma once
// The rule-driven local event filter: an event is dropped before it reaches a server batch
// when a filter rule fires on it with an alarm or the DropEvent action. The rules are the
// agent's own rule language, evaluated by a private rules engine over the property groups
// that the filter admits.
//
// A built-in rule is always loaded first; it drops the events of the detection-and-response
// server's own executable, "hvserver.exe", when the maker signed it as trusted. A filter
// given by policy (Agent.LocalEventFilter, base64 of a rule document) replaces it. A policy
// filter that does not load leaves no filter at all in force until the next reload; a policy
// value that is not base64 is refused with an Error and the built-in rule stays.
//
// LocalFilterRules may be reloaded from any thread; the engine swap and the creation of
// evaluators are serialised by its engine holder. A FilteringEvaluator owns copies of the
// engine's rules and providers, so a reload never changes an evaluator in use: the new
// filter applies from the next evaluator on. A FilteringEvaluator is used by one thread.
//
// Process events are never dropped (the filter sees process starts and ends only to keep its
// process state), but their rules' actions still act: HideCommandLine leaves the command line
// of the process out of every process record written after it, in this batch and in every
// later one, for as long as the process's record lives, whichever evaluator filters them.
// The shared process record is not touched: other threads read it.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/transport/output/LocalEventFilter.h"
#include "rules/engine/RuleEngineSyncWrapper.h"

class ConfigurationManager;
class IModuleInfoCache;
class INode;
class IReporting;

namespace filters {

// The built-in filter rule as stored: standard base64 of its rule document.
extern const std::string_view kBuiltInFilterRuleBase64;

// The processes whose command line a filter rule hid, each for as long as its record lives.
// Any thread may use it.
class HiddenCommandLines {
public:
    void hide(const std::shared_ptr<const ProcessInfo>& process);
    bool hides(const ProcessInfo& process) const;

private:
    mutable std::mutex mutex_;
    // By address; the weak reference tells a record still alive from a later one at the same
    // address. Entries of ended records go once the map has doubled since the last sweep.
    mutable std::map<const ProcessInfo*, std::weak_ptr<const ProcessInfo>> processes_;
    std::size_t sweepAt_ = 64;
    // Most agents hide nothing: then a lookup takes no lock.
    std::atomic<bool> any_{false};
};

class FilteringEvaluator final : public IFilteringEvaluator,
                                 public IEventsConsumer,
                                 public ConstVisitor {
public:
    // Evaluates with the engine `holder` holds now, for events of `computer`; without an
    // engine every event is kept. What a rule hides goes to `hidden`, which outlives the
    // evaluator.
    FilteringEvaluator(rules::IRuleEngineSyncWrapper& holder, std::shared_ptr<INode> computer,
                       HiddenCommandLines& hidden);
    ~FilteringEvaluator() override;

    bool operator()(BaseEvent* event) override;
    void clearCache() override;
    bool hidesCommandLineOf(const ProcessInfo& process) const override;

    // The rule evaluator's findings for the event being filtered.
    bool consume(BaseEvent* output) override;

    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override;
    bool visitHideCommandLineEvent(const HideCommandLineEvent* event) override;
    bool visitDropEvent(const DropEvent* event) override;

private:
    std::unique_ptr<rules::IRuleEvaluator> ruleEvaluator_;
    bool matched_ = false;
    HiddenCommandLines* hidden_;
};

class LocalFilterRules final : public ILocalFilterRules {
public:
    // Loads the filter at once (reload). The pointers are borrowed and must outlive the
    // filter and every evaluator it creates; the module cache serves the module and
    // reputation properties of the rules.
    LocalFilterRules(IReporting* reporting, ConfigurationManager* configuration,
                     IModuleInfoCache* moduleInfoCache);
    LocalFilterRules(const LocalFilterRules&) = delete;
    LocalFilterRules& operator=(const LocalFilterRules&) = delete;

    // True when a filter from the configuration is in force; logs "Rule filtering is
    // enabled" or "... disabled" at Debug.
    bool reload() override;
    // Replaces the engine by one of the rule document `text`; true when an engine is in
    // force afterwards. Until it returns, evaluators are created without rules.
    bool loadRules(std::string_view text);

    std::unique_ptr<IFilteringEvaluator> createEvaluator(const MachineInfo& computer) override;

private:
    IReporting* reporting_;
    ConfigurationManager* configuration_;
    IModuleInfoCache* moduleInfoCache_;
    // Two reloads at once would otherwise interleave their built-in and policy loads.
    std::mutex reloadMutex_;
    rules::RuleEngineSyncWrapper engineHolder_;
    // Kept over reloads: a command line once hidden stays hidden.
    HiddenCommandLines hiddenCommandLines_;
};

}  // namespace filters
