#include "ETWMonitorCommon/telemetry/server/TelemetryClientVantor.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/MachineData.h"

namespace telemetry {

namespace {

constexpr std::array<std::pair<std::wstring_view, std::int32_t>, 3> kUserAdvancementLevels = {{
    {L"ItAdmin", ItAdmin},
    {L"SecurityAdmin", SecurityAdmin},
    {L"SecurityOperationCenter", SecurityOperationCenter},
}};

constexpr std::array<std::string_view, 6> kPayloadHeaderNames = {
    TelemetryClientBase::S_BUILD_VERSION_FIELD, TelemetryClientBase::S_MACHINE_ID_FIELD,
    TelemetryClientBase::S_PLATFORM_FIELD,      TelemetryClientBase::S_DEBUG_FIELD,
    TelemetryClientBase::S_CLOUD_FIELD,         TelemetryClientBase::S_USER_ADVANCEMENT_LEVEL_FIELD,
};

bool isPayloadHeaderName(std::string_view name) {
    for (const std::string_view header : kPayloadHeaderNames) {
        if (header == name) {
            return true;
        }
    }
    return false;
}

// One {"type", "value"} member as a new metric; null when it cannot be read.
std::unique_ptr<MetricInterface> readPayloadMetric(
    const JsonValue& member, const std::vector<std::unique_ptr<MetricInterface>>& prototypes) {
    if (!member.isObject()) {
        return nullptr;
    }
    const JsonObject& object = *member.asObject();
    if (object.size() != 2) {
        return nullptr;
    }
    const std::shared_ptr<JsonValue> type = object.find("type");
    const std::shared_ptr<JsonValue> value = object.find("value");
    if (type == nullptr || value == nullptr || !type->isString()) {
        return nullptr;
    }
    std::unique_ptr<MetricInterface> metric = createMetricByType(prototypes, type->text());
    if (metric == nullptr || !metric->deserialize(value.get())) {
        return nullptr;
    }
    return metric;
}

void storeMergedMetric(std::map<std::string, std::unique_ptr<MetricInterface>, std::less<>>& map,
                       const std::string& name, std::unique_ptr<MetricInterface> metric) {
    if (const auto found = map.find(name); found != map.end()) {
        found->second->aggregate(metric.get());
    } else {
        map.emplace(name, std::move(metric));
    }
}

}  // namespace

std::size_t AgentTelemetryKeyHash::operator()(const AgentTelemetryKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>()(key.machineId);
    seed ^= std::hash<std::int32_t>()(key.buildVersion) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
}

UserAdvancementLevel readUserAdvancementLevel(const ConfigurationManager* configuration) {
    if (configuration == nullptr) {
        return ItAdmin;
    }
    return static_cast<UserAdvancementLevel>(configuration->getEnum(
        L"Server", L"UserAdvancementLevel", ItAdmin, kUserAdvancementLevels));
}

TelemetryClientVantor::TelemetryClientVantor(IdentificationFactory factory,
                                             const ConfigurationManager* configuration,
                                             IReporting* reporting, EDbmsType dbms)
    : TelemetryClientBase(std::move(factory), configuration, reporting),
      machineId_(identification().machineId),
      buildVersion_(static_cast<std::uint32_t>(build_info::versionBuild())),
      isCloud_(configuration != nullptr && configuration->getBool(L"Server.Cloud", false)),
      dbms_(dbms),
      userAdvancementLevel_(readUserAdvancementLevel(configuration)) {
    agentMetrics_.max_load_factor(1.0F);
}

void TelemetryClientVantor::writeHeader(ISerializer& serializer) const {
    serializer << ISerializer::key(S_MACHINE_ID_FIELD);
    serializer.value(machineId_);
    serializer << ISerializer::key(S_BUILD_VERSION_FIELD);
    serializer.value(ISerializer::WrappedValue<std::uint32_t>(buildVersion_));
    serializer << ISerializer::key(S_PLATFORM_FIELD);
    serializer.value(machine_data::osFamilyName(machine_data::currentOsFamily()));
    if (isCloud_) {
        serializer << ISerializer::key(S_CLOUD_FIELD);
        serializer.value(1);
    }
    serializer << ISerializer::key("dbms");
    serializer.value(dbms_ == EDbmsType::MySql ? "MySQL" : "SQLServer");
    serializer << ISerializer::key(S_USER_ADVANCEMENT_LEVEL_FIELD);
    serializer << userAdvancementLevel_;
}

void TelemetryClientVantor::appendMessages(std::vector<std::string>& messages,
                                           const MetricMap& metrics,
                                           const AgentTelemetryKey* agent) const {
    for (const auto& [name, metric] : metrics) {
        for (const std::string& record : metric->clone()->toRecords(name)) {
            JsonSerializer serializer(false, "");
            serializer.beginObject();
            writeHeader(serializer);
            if (agent != nullptr) {
                serializer << ISerializer::key("agentMachineId");
                serializer.value(agent->machineId);
                const auto build = static_cast<std::uint32_t>(agent->buildVersion);
                serializer << ISerializer::key("agentBuildVersion");
                serializer.value(ISerializer::WrappedValue<std::uint32_t>(build));
            }
            serializer << ISerializer::key("Msg");
            serializer.raw(record);
            serializer.endObject();
            messages.push_back(serializer.str());
        }
    }
}

std::vector<std::string> TelemetryClientVantor::collect(bool clearAfterwards) {
    std::lock_guard collection(collectionMutex_);
    runCollectors();
    std::lock_guard lock(metricsMutex_);
    std::vector<std::string> messages;
    appendMessages(messages, metrics_, nullptr);
    for (const auto& [agent, metrics] : agentMetrics_) {
        appendMessages(messages, metrics, &agent);
    }
    if (clearAfterwards) {
        metrics_.clear();
        agentMetrics_.clear();
    }
    return messages;
}

bool TelemetryClientVantor::merge(const std::string& json) {
    std::lock_guard lock(metricsMutex_);
    std::shared_ptr<JsonValue> root;
    try {
        root = parseJsonText(json, true);
    } catch (const JsonParserError&) {
        return false;
    }
    if (root == nullptr || !root->isObject()) {
        return false;
    }
    const JsonObject& object = *root->asObject();
    MetricMap* target = &metrics_;
    const std::shared_ptr<JsonValue> build = object.find(S_BUILD_VERSION_FIELD);
    const std::shared_ptr<JsonValue> machine = object.find(S_MACHINE_ID_FIELD);
    std::optional<AgentTelemetryKey> agent;
    if (build != nullptr && machine != nullptr) {
        try {
            agent =
                AgentTelemetryKey{machine->asString(), static_cast<std::int32_t>(build->asInt64())};
        } catch (const JsonParserError&) {
            return false;
        }
    }
    bool allRead = true;
    for (const auto& [name, member] : object) {
        if (isPayloadHeaderName(name)) {
            continue;
        }
        std::unique_ptr<MetricInterface> metric;
        try {
            metric = readPayloadMetric(*member, prototypes_);
        } catch (const JsonParserError&) {
        } catch (const boost::bad_lexical_cast&) {
        }
        if (metric == nullptr) {
            allRead = false;
            continue;
        }
        if (agent && target == &metrics_) {
            // The entry exists only once the agent sent a metric that could be read.
            target = &agentMetrics_[*agent];
        }
        storeMergedMetric(*target, name, std::move(metric));
    }
    return allRead;
}

std::size_t TelemetryClientVantor::agentCount() {
    std::lock_guard lock(metricsMutex_);
    return agentMetrics_.size();
}

}  // namespace telemetry
