#include "ETWMonitorCommon/transport/output/LocalFilterRules.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "rules/engine/RulesEngine.h"
#include "rules/providers/PropertyProviders.h"
#include "server/groups/DummyNodeFromNodeInfo.h"

namespace filters {

// The rule document, lines ended by CR LF: drop every event of a process whose image is
// "hvserver.exe", signed by "Norv Ltd." (the signer text with its quotation marks) with a
// signature type of at least 90 (trusted).
const std::string_view kBuiltInFilterRuleBase64 =
    "PHJ1bGU+DQoJPGRlc2NyaXB0aW9uPg0KCQk8bmFtZT5GaWx0ZXIgZXZlbnRzIGZvcjogaHZzZXJ2ZXIuZXhl"
    "PC9uYW1lPg0KCQk8Y2F0ZWdvcnk+ZGVmYXVsdDwvY2F0ZWdvcnk+DQoJPC9kZXNjcmlwdGlvbj4NCgk8ZGVm"
    "aW5pdGlvbj4NCgkJPHByb2Nlc3M+DQoJCQk8b3BlcmF0b3IgdHlwZT0iQU5EIj4NCgkJCQk8Y29uZGl0aW9u"
    "IGNvbXBvbmVudD0iTW9kdWxlIiBwcm9wZXJ0eT0iU2lnbmF0dXJlVHlwZSIgY29uZGl0aW9uPSJncmVhdGVy"
    "T3JFcXVhbCIgdmFsdWU9IjkwIi8+DQoJCQkJPGNvbmRpdGlvbiBjb21wb25lbnQ9IkZpbGVJdGVtIiBwcm9w"
    "ZXJ0eT0iRmlsZU5hbWUiIGNvbmRpdGlvbj0iaXMiIHZhbHVlPSJodnNlcnZlci5leGUiLz4NCgkJCQk8Y29u"
    "ZGl0aW9uIGNvbXBvbmVudD0iTW9kdWxlIiBwcm9wZXJ0eT0iU2lnbmVyTmFtZSIgY29uZGl0aW9uPSJpcyIg"
    "dmFsdWU9IiZxdW90O05vcnYgTHRkLiZxdW90OyIvPg0KCQkJPC9vcGVyYXRvcj4NCgkJPC9wcm9jZXNzPg0K"
    "CTwvZGVmaW5pdGlvbj4NCgk8YWN0aW9uIG5hbWU9IkRyb3BFdmVudCIvPg0KPC9ydWxlPg0K";

namespace {

// The filter's rules are written for the agent's events.
constexpr machine_data::OsFamily kLocalFilterPlatform = 1;  // OSX

const std::string& builtInFilterRule() {
    static const std::string text =
        base64::decode(kBuiltInFilterRuleBase64.data(), kBuiltInFilterRuleBase64.size());
    return text;
}

// Every filter engine reports to this one client, which keeps nothing: the filter's own
// rule statistics are of no interest to the telemetry service.
telemetry::ITelemetryClient& filterTelemetry() {
    static telemetry::TelemetryClientDummy client(ApplicationKind::Agent);
    return client;
}

class IgnoreProcessEvent final : public ConstVisitor {
public:
    bool visitProcessEvent(const ProcessEvent*) override { return true; }
};

}  // namespace

void HiddenCommandLines::hide(const std::shared_ptr<const ProcessInfo>& process) {
    std::lock_guard lock(mutex_);
    processes_.insert_or_assign(process.get(), process);
    any_.store(true, std::memory_order_release);
    if (processes_.size() >= sweepAt_) {
        std::erase_if(processes_, [](const auto& entry) { return entry.second.expired(); });
        sweepAt_ = std::max<std::size_t>(64, 2 * processes_.size());
    }
}

bool HiddenCommandLines::hides(const ProcessInfo& process) const {
    if (!any_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto found = processes_.find(&process);
    if (found == processes_.end()) {
        return false;
    }
    if (found->second.expired()) {
        // Another record now lives at that address.
        processes_.erase(found);
        return false;
    }
    return true;
}

FilteringEvaluator::FilteringEvaluator(rules::IRuleEngineSyncWrapper& holder,
                                       std::shared_ptr<INode> computer, HiddenCommandLines& hidden)
    : ruleEvaluator_(holder.createEvaluator(std::move(computer), kLocalFilterPlatform, this)),
      hidden_(&hidden) {}

FilteringEvaluator::~FilteringEvaluator() = default;

bool FilteringEvaluator::operator()(BaseEvent* event) {
    if (!ruleEvaluator_) {
        return true;
    }
    matched_ = false;
    ruleEvaluator_->consume(event);
    // A process event is kept even when matched; the visit to tell one is needed only then.
    if (!matched_) {
        return true;
    }
    IgnoreProcessEvent isProcessEvent;
    return event->accept(static_cast<ConstVisitor&>(isProcessEvent));
}

void FilteringEvaluator::clearCache() {
    if (ruleEvaluator_) {
        ruleEvaluator_->resetCache();
    }
}

bool FilteringEvaluator::consume(BaseEvent* output) {
    matched_ = output->accept(static_cast<ConstVisitor&>(*this)) || matched_;
    return matched_;
}

bool FilteringEvaluator::visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent*) {
    return true;
}

bool FilteringEvaluator::hidesCommandLineOf(const ProcessInfo& process) const {
    return hidden_->hides(process);
}

bool FilteringEvaluator::visitHideCommandLineEvent(const HideCommandLineEvent* event) {
    if (event->process) {
        hidden_->hide(event->process);
    }
    return false;
}

bool FilteringEvaluator::visitDropEvent(const DropEvent*) {
    return true;
}

LocalFilterRules::LocalFilterRules(IReporting* reporting, ConfigurationManager* configuration,
                                   IModuleInfoCache* moduleInfoCache)
    : reporting_(reporting), configuration_(configuration), moduleInfoCache_(moduleInfoCache) {
    reload();
}

bool LocalFilterRules::reload() {
    std::lock_guard lock(reloadMutex_);
    loadRules(builtInFilterRule());
    bool configured = false;
    if (const auto value = configuration_->findProperty(L"Agent.LocalEventFilter")) {
        std::string text;
        try {
            text = base64::decode(value->data(), value->size());
        } catch (const base64::decode_error& e) {
            // Refusing the value keeps the agent starting and the policy applying.
            logFormatted(reporting_, e, ReportingLevelError,
                         "LocalFilterRules: Agent.LocalEventFilter is not base64, the built-in "
                         "filter stays in force");
        }
        if (!text.empty()) {
            configured = loadRules(text);
        }
    }
    logFormatted(reporting_, ReportingLevelDebug, "Rule filtering is {}",
                 configured ? "enabled" : "disabled");
    return configured;
}

bool LocalFilterRules::loadRules(std::string_view text) {
    engineHolder_.setEngine(nullptr);
    std::unique_ptr<utils::xml::Document> document;
    try {
        document = utils::xml::loadDocument(text.data(), text.size());
    } catch (const utils::xml::ParsingError&) {
        // Our document reader words the failure for rule authors; the log names pugixml's
        // own offset and description.
        pugi::xml_document failed;
        const pugi::xml_parse_result result = failed.load_buffer(text.data(), text.size());
        logFormatted(reporting_, ReportingLevelDebug, "Document position: {}, error message: {}",
                     result.offset, result.description());
        return false;
    }

    std::vector<std::unique_ptr<rules::IPropertiesProvider>> providers;
    // The filter's groups read no other shared service.
    rules::ProviderServices services;
    services.moduleInfoCache = moduleInfoCache_;
    for (const rules::ProviderFactory& factory : rules::providerFactories()) {
        if (factory.inLocalFilter) {
            providers.push_back(factory.create(services));
        }
    }
    std::unique_ptr<rules::IEngine> engine = rules::createRulesEngine(
        reporting_, configuration_, &filterTelemetry(), moduleInfoCache_, std::move(providers));
    utils::ErrorInfo error;
    if (engine && rules::addRulesFromXml(*engine, document->document_element(), error)) {
        engineHolder_.setEngine(std::move(engine));
    } else {
        logFormatted(reporting_, ReportingLevelDebug, "Error while parsing filtering rules {}",
                     error.message.defaultText());
    }
    return engineHolder_.hasEngine();
}

std::unique_ptr<IFilteringEvaluator> LocalFilterRules::createEvaluator(
    const MachineInfo& computer) {
    return std::make_unique<FilteringEvaluator>(
        engineHolder_, std::make_shared<DummyNodeFromNodeInfo>(computer), hiddenCommandLines_);
}

}  // namespace filters
