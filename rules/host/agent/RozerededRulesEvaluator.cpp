#include "rules/host/agent/RozerededRulesEvaluator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/reputation/ModuleReputationProperties.h"
#include "ETWMonitorCommon/response/LocalRuleActionsHandler.h"
#include "rules/engine/ExtendedIncidentRulesFilter.h"
#include "rules/engine/RulesEngine.h"
#include "rules/host/ActionsExpirations.h"
#include "rules/host/LocalRemediationWrapper.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "server/groups/IGroupsManager.h"

namespace {

constexpr machine_data::OsFamily kHostOsFamily = 1;  // OSX
constexpr std::int32_t kDefaultFlushAlarmsFromSeverity = 70;
constexpr auto kMemoryReportInterval = std::chrono::seconds(300);

// The agent's property groups in the order every rebuild creates them.
constexpr std::array<std::wstring_view, 38> kAgentProviderGroups{
    L"FileItem",
    L"DestFileItem",
    L"ClientFileItem",
    L"FileAttribute",
    L"RegistryItem",
    L"Module",
    L"ClientModule",
    L"Network",
    L"Enterprise",  // the agent's safe flags
    L"ClientEnterprise",
    L"Nimbra",
    L"ClientNimbra",
    L"ProcessInfo",
    L"CodeInjectionInfo",
    L"ClientProcessInfo",
    L"Halvik",
    L"SystemInfo",
    L"DnsInfo",
    L"UserLogonData",
    L"TargetUser",
    L"DoneByUser",
    L"UserGroupData",
    L"WmiPersistenceInfo",
    L"WmiExecutionInfo",
    L"WmiQueryInfo",
    L"ApiCall",
    L"Scripts",
    L"OpenProcess",
    L"Endpoint",
    L"ProcessBehavior",
    L"DateTime",
    L"TarvikDetection",
    L"Service",
    L"ServiceProcessInfo",
    L"ScheduledTask",
    L"BitsJobAddFile",
    L"VolumeShadowCopyInfo",
    L"PnPDeviceInfo",
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        return lower(x) == lower(y);
    });
}

// "Agent.FlushAlarmsFromSeverity": one of the band names (letter case ignored) or the decimal
// text of one of their scores; anything else gives the default.
std::int32_t readFlushAlarmsFromSeverity(const ConfigurationManager* configuration) {
    static constexpr std::array<std::pair<std::string_view, std::int32_t>, 3> kSeverityBands{{
        {"MinInfoScoreone", 1},
        {"MinWarningScore", 40},
        {"MinThreatScore", 70},
    }};
    const std::optional<std::string> text =
        configuration ? configuration->findProperty(L"Agent.FlushAlarmsFromSeverity")
                      : std::nullopt;
    if (!text) {
        return kDefaultFlushAlarmsFromSeverity;
    }
    for (const auto& [name, score] : kSeverityBands) {
        if (equalsIgnoringAsciiCase(*text, name)) {
            return score;
        }
    }
    std::int32_t number = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, number);
    if (error == std::errc() && stop == end) {
        for (const auto& band : kSeverityBands) {
            if (band.second == number) {
                return number;
            }
        }
    }
    return kDefaultFlushAlarmsFromSeverity;
}

template <typename Visitor>
bool anyAccepted(const IOwnedBatchEventsConsumer::Batch& events, Visitor& visitor) {
    return std::any_of(events.begin(), events.end(), [&](const std::unique_ptr<BaseEvent>& event) {
        return event && event->accept(visitor);
    });
}

}  // namespace

ProviderFactoryList agentProviderFactories() {
    const std::span<const rules::ProviderFactory> table = rules::providerFactories();
    ProviderFactoryList list;
    list.reserve(kAgentProviderGroups.size());
    for (const std::wstring_view group : kAgentProviderGroups) {
        const auto found = std::find_if(table.begin(), table.end(),
                                        [&](const auto& entry) { return entry.group == group; });
        // A group missing from the table is a build of mismatched lists, not a runtime state.
        if (found == table.end()) {
            throw std::logic_error(
                fmt::format("No property group named {}", utils::wideToUtf8(group)));
        }
        list.push_back(*found);
    }
    return list;
}

RozerededRulesEvaluator::RozerededRulesEvaluator(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IEndpointClient* endpointClient, IGroupsManager* groupsManager,
    telemetry::ITelemetryClient* telemetryClient, RulesEvaluationDataStorage* rulesStorage,
    std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler* scheduler,
    bool forceEnabled, ProviderFactoryList providerFactories)
    : reporting_(reporting ? reporting : dummyReporting()),
      configuration_(configuration),
      moduleInfoCache_(moduleInfoCache),
      endpointClient_(endpointClient),
      groupsManager_(groupsManager),
      telemetryClient_(telemetryClient),
      rulesStorage_(rulesStorage),
      providerFactories_(std::move(providerFactories)),
      next_(std::move(next)),
      scheduler_(scheduler),
      forceEnabled_(forceEnabled),
      flushAlarmsFromSeverity_(readFlushAlarmsFromSeverity(configuration)),
      lastMemoryReport_(std::chrono::steady_clock::now()) {
    forwarder_.addConsumer(&resultsQueue_);
    forwarder_.addConsumer(&alarmsCollector_);
}

RozerededRulesEvaluator::~RozerededRulesEvaluator() {
    // The evaluator feeds the chain, so it goes first; the members below follow in reverse
    // order of declaration.
    evaluator_.reset();
    remediationWrapper_.reset();
}

bool RozerededRulesEvaluator::consumeBatch(Batch& batch) {
    {
        std::lock_guard lock(mutex_);
        // Without an evaluator (a first rebuild that failed) the batch passes unevaluated.
        if (enabled_ && evaluator_) {
            Batch output;
            output.reserve(batch.size());
            EventFilter::AndProcessEnd filter(readFilterFlags());
            std::size_t index = 0;
            try {
                // The events come cold from the delivering thread (the filter's first look at
                // each holds a third of this thread's second-level data misses), but asking for
                // the event two ahead and the next one's process record while the current one
                // is evaluated did not pay: side by side on two cores, 28 rounds of medians of
                // five with the machine loaded 0-20 deep, BM_AgentEventPath/ecs:1 40.95 ms before
                // and 42.10 ms after (the median of the rounds' ratios 1.019), so the loop reads
                // each event as it comes.
                for (; index < batch.size(); ++index) {
                    evaluateEvent(batch[index], filter, output);
                }
            } catch (const std::exception& e) {
                passOnUnevaluated(batch, index, output, e.what());
            } catch (...) {
                passOnUnevaluated(batch, index, output, "unknown exception");
            }
            evaluateAlarmsAgain();
            appendResults(output);
            // What did not stay is destroyed with `output` at the end of this block.
            batch.swap(output);
            // Trimmed under the lock: a rebuild on another thread replaces the chain.
            if (remediationWrapper_) {
                remediationWrapper_->trimActionHistory();
            }
            reportMemoryUsageWhenDue();
        }
    }
    // Decided before the next stage may move events out of the batch.
    FlushRequired flushRequired(flushAlarmsFromSeverity_);
    const bool writeOutNow = anyAccepted(batch, flushRequired);
    next_->consumeBatch(batch);
    if (writeOutNow) {
        next_->finish();
    }
    return true;
}

void RozerededRulesEvaluator::evaluateEvent(std::unique_ptr<BaseEvent>& event,
                                            EventFilter::AndProcessEnd& filter, Batch& output) {
    if (!event) {
        return;
    }
    // An ended process's risk-score records go before its end is evaluated; the filter's answer
    // comes from the same visit, as it reads only the event's class, which the evaluation leaves
    // as it is.
    const bool filtered = filter.filteredOut(*event);
    if (const std::shared_ptr<ProcessInfo>* ended = filter.ended()) {
        riskScoreRecords_.forgetProcess(ended->get());
    }
    evaluator_->consume(event.get());
    Batch produced = resultsQueue_.takeEvents();
    if (produced.empty()) {
        // Nothing asked to store or drop it: the filter alone decides, as below (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the rules host's evaluateEvent 6.48 M
        // instructions to 6.31 M).
        if (!filtered) {
            output.push_back(std::move(event));
        }
        return;
    }

    EventFilter::StoreVisitor storeRequest;
    EventFilter::DropVisitor dropRequest;
    const bool stored = anyAccepted(produced, storeRequest);
    const bool dropped = anyAccepted(produced, dropRequest);
    if (stored || (!filtered && !dropped)) {
        output.push_back(std::move(event));
    } else {
        // The event stays behind in the input batch; its drop requests have done their work.
        std::erase_if(produced, [&](const std::unique_ptr<BaseEvent>& result) {
            return result->accept(dropRequest);
        });
    }
    std::move(produced.begin(), produced.end(), std::back_inserter(output));
}

void RozerededRulesEvaluator::passOnUnevaluated(Batch& batch, std::size_t failedAt, Batch& output,
                                                const char* reason) {
    // What the failed evaluation produced before it stopped (a detection, an action already
    // carried out) is real: it travels on behind its event.
    Batch partial = resultsQueue_.takeEvents();
    const std::size_t unevaluated = batch.size() - failedAt;
    for (std::size_t i = failedAt; i < batch.size(); ++i) {
        if (!batch[i]) {
            continue;
        }
        if (i > failedAt) {
            // Process ends still release their risk-score records, or they would stay forever.
            if (const std::shared_ptr<ProcessInfo> ended =
                    tryGetTerminatedProcess(batch[i].get())) {
                riskScoreRecords_.forgetProcess(ended.get());
            }
        }
        output.push_back(std::move(batch[i]));
        if (i == failedAt) {
            std::move(partial.begin(), partial.end(), std::back_inserter(output));
        }
    }
    logFormatted(reporting_, ReportingLevelError,
                 "RozerededRulesEvaluator: evaluating an event failed ({}); {} events of the batch "
                 "passed on unevaluated",
                 reason, unevaluated);
}

void RozerededRulesEvaluator::evaluateAlarmsAgain() {
    const std::vector<std::unique_ptr<RuleActivatedAlarmEvent>> alarms =
        alarmsCollector_.takeAlarms();
    if (alarms.empty()) {
        return;
    }
    try {
        evaluator_->updateRuleSet({hvr::getExtendedIncidentRulesFilter()});
        for (const auto& alarm : alarms) {
            evaluator_->consume(alarm.get());
        }
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "RozerededRulesEvaluator: the extended incident rules failed on {} detections",
                     alarms.size());
    } catch (...) {
        logFormatted(
            reporting_, ReportingLevelError,
            "RozerededRulesEvaluator: the extended incident rules failed on {} detections. "
            "unknown exception",
            alarms.size());
    }
    // Every rule again, also after a failure: the next batch must see the full rule set.
    evaluator_->updateRuleSet({});
}

void RozerededRulesEvaluator::appendResults(Batch& output) {
    Batch results = resultsQueue_.takeEvents();
    std::move(results.begin(), results.end(), std::back_inserter(output));
}

void RozerededRulesEvaluator::reportMemoryUsageWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastMemoryReport_ <= kMemoryReportInterval) {
        return;
    }
    logFormatted(reporting_, ReportingLevelInfo, "RulesEngineMemoryUsage. Start");
    evaluator_->reportMemoryUsage(reporting_);
    logFormatted(reporting_, ReportingLevelInfo, "RulesEngineMemoryUsage. End");
    lastMemoryReport_ = now;
}

EventFilterFlags RozerededRulesEvaluator::readFilterFlags() {
    const std::uint32_t mask = configuration_->getUnsigned(L"Agent.FilterOutDatabaseEvents", 0);
    EventFilterFlags flags;
    flags.add(mask);
    if (flags.isValid()) {
        invalidFilterLogged_ = false;
        return flags;
    }
    // The flags' own constructor would throw here and fail every batch alike.
    if (!invalidFilterLogged_) {
        invalidFilterLogged_ = true;
        logFormatted(
            reporting_, ReportingLevelError,
            "RozerededRulesEvaluator: Agent.FilterOutDatabaseEvents {} is not a valid event "
            "filter mask; no event kind is filtered out",
            mask);
    }
    return EventFilterFlags();
}

void RozerededRulesEvaluator::flush() {
    next_->flush();
}

bool RozerededRulesEvaluator::finish() {
    return next_->finish();
}

void RozerededRulesEvaluator::onPolicyChanged() {
    reloadEngine();
}

void RozerededRulesEvaluator::reportProcessingState() {
    std::optional<EventsEvaluatedWith> state;
    if (enabled_) {
        state = EventsEvaluatedWith{
            rulesStorage_->rulesVersion(), rulesStorage_->exclusionsVersion(),
            moduleInfoCache_->safeFlagVersion(), moduleInfoCache_->modulesTagsVersion()};
    }
    next_->consume(std::make_unique<ProcessingStateEvent>(state));
}

std::unique_ptr<LocalRemediationWrapper> RozerededRulesEvaluator::makeRemediationWrapper() {
    const RiskScoreSettings riskScore = readRiskScoreSettings(configuration_);
    auto handler = std::make_unique<LocalRuleActionsHandler>(
        reporting_, endpointClient_, moduleInfoCache_,
        ModuleReputationProperties::loadSettings(*configuration_), &riskScoreRecords_,
        riskScore.threshold, riskScore.resetInterval);
    return std::make_unique<LocalRemediationWrapper>(
        reporting_, &forwarder_, std::move(handler),
        rules::loadActionsExpirations(*configuration_, reporting_));
}

void RozerededRulesEvaluator::reloadEngine() {
    std::lock_guard lock(mutex_);
    enabled_ =
        forceEnabled_ || !configuration_->getBool(L"Agent", L"EvaluateDetectionsOnServer", true);
    reportProcessingState();
    if (!enabled_) {
        return;
    }

    // Everything is built aside first; the previous engine, chain and evaluator stay in force
    // until all three new ones exist.
    std::vector<std::unique_ptr<rules::IPropertiesProvider>> providers;
    providers.reserve(providerFactories_.size());
    rules::ProviderServices services;
    services.moduleInfoCache = moduleInfoCache_;
    services.groupsManager = groupsManager_;
    for (const rules::ProviderFactory& factory : providerFactories_) {
        providers.push_back(factory.create(services));
    }
    std::unique_ptr<rules::IEngine> engine = rules::createRulesEngine(
        reporting_, configuration_, telemetryClient_, moduleInfoCache_, std::move(providers));
    addRulesTo(*engine);
    std::unique_ptr<LocalRemediationWrapper> wrapper = makeRemediationWrapper();
    std::shared_ptr<INode> computer = groupsManager_ ? groupsManager_->getGroupById(0) : nullptr;
    std::unique_ptr<rules::IRuleEvaluator> evaluator =
        engine->createEvaluator(std::move(computer), kHostOsFamily, wrapper.get());
    if (!evaluator) {
        throw std::runtime_error("RozerededRulesEvaluator: the new engine gave no evaluator");
    }

    engine_.setEngine(std::move(engine));
    std::swap(remediationWrapper_, wrapper);
    std::swap(evaluator_, evaluator);
    // The old evaluator before the old chain it fed.
    evaluator.reset();
    wrapper.reset();
}

void RozerededRulesEvaluator::addRulesTo(rules::IEngine& engine) {
    const auto start = std::chrono::system_clock::now();
    std::map<std::int32_t, std::int32_t> ruleOfFamily;
    std::set<std::int32_t> failedRules;
    std::map<std::int32_t, std::vector<std::int32_t>> exclusionsOfRule;
    std::uint64_t rulesLoaded = 0;
    std::uint64_t exclusionsLoaded = 0;

    rulesStorage_->forEachRule([&](std::int32_t id, std::int32_t familyId,
                                   const std::optional<std::uint32_t>& usersActions, bool enabled,
                                   const std::string& body,
                                   const std::optional<DiagnosticTask>& diagnostic) {
        ruleOfFamily[familyId] = id;
        pugi::xml_document document;
        bool added = false;
        if (document.load_buffer(body.data(), body.size())) {
            rules::RuleMetadata metadata;
            utils::ErrorInfo error;
            added = engine.addRuleFromXml(metadata, document.document_element(), id, familyId,
                                          rules::RuleGuidSet(), error, enabled, usersActions,
                                          diagnostic);
        }
        if (added) {
            ++rulesLoaded;
        } else {
            logFormatted(reporting_, ReportingLevelError, "Failed parsing stored rule {}/{}", id,
                         familyId);
            failedRules.insert(id);
        }
        return true;
    });
    if (rulesLoaded == 0) {
        logFormatted(reporting_, ReportingLevelDebug, "No rules were loaded");
        return;
    }

    rulesStorage_->forEachExclusion([&](std::int32_t id, bool enabled, const std::string& body,
                                        const std::vector<int>& ruleFamilyIds) {
        if (ruleFamilyIds.empty()) {
            return true;
        }
        std::vector<std::int32_t> targets;
        for (const int familyId : ruleFamilyIds) {
            const auto rule = ruleOfFamily.find(familyId);
            if (rule == ruleOfFamily.end()) {
                logFormatted(reporting_, ReportingLevelDebug,
                             "Failed adding exclusion with id {} to rule. Couldn't find rule with "
                             "familyId {}",
                             id, familyId);
            } else if (!failedRules.contains(rule->second)) {
                targets.push_back(rule->second);
            }
        }
        if (targets.empty()) {
            return true;
        }
        pugi::xml_document document;
        bool added = false;
        if (document.load_buffer(body.data(), body.size())) {
            rules::RuleMetadata metadata;
            utils::ErrorInfo error;
            added = engine.addExclusionFromXml(metadata, document.document_element(), id, error,
                                               enabled);
        }
        if (added) {
            for (const std::int32_t rule : targets) {
                exclusionsOfRule[rule].push_back(id);
            }
            ++exclusionsLoaded;
        } else {
            logFormatted(reporting_, ReportingLevelError,
                         "Failed parsing stored exclusion with id {}", id);
        }
        return true;
    });
    for (const auto& [rule, exclusions] : exclusionsOfRule) {
        engine.attachExclusions(rule, exclusions);
    }

    const auto [conditions, comparators] = engine.conditionsCount();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() - start);
    logFormatted(reporting_, ReportingLevelDebug,
                 "{} rules ({}/{} conditions) and {} exclusions loaded in {}ms. ", rulesLoaded,
                 comparators, conditions, exclusionsLoaded, elapsed.count());
}

std::unique_ptr<RozerededRulesEvaluator> createRozerededRulesEvaluator(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IEndpointClient* endpointClient, IGroupsManager* groupsManager,
    telemetry::ITelemetryClient* telemetryClient, RulesEvaluationDataStorage* rulesStorage,
    std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler* scheduler,
    bool forceEnabled, ProviderFactoryList providerFactories) {
    auto host = std::make_unique<RozerededRulesEvaluator>(
        reporting, configuration, moduleInfoCache, endpointClient, groupsManager, telemetryClient,
        rulesStorage, std::move(next), scheduler, forceEnabled, std::move(providerFactories));
    host->reloadEngine();
    return host;
}
