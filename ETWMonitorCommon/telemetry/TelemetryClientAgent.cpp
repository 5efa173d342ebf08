#include "ETWMonitorCommon/telemetry/TelemetryClientAgent.h"

#include <cstdint>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/telemetry/TelemetryCollectors.h"
#include "endpoint/IMachineStateManager.h"

namespace telemetry {

std::vector<std::string> TelemetryClientAgent::collect(bool clearAfterwards) {
    std::lock_guard collection(collectionMutex_);
    runCollectors();
    // Asked before the metrics are locked: a collector may be the first to need it.
    const std::string machineId = identification().machineId;

    std::lock_guard lock(metricsMutex_);
    JsonSerializer serializer(true, "");
    serializer.beginObject();
    serializer << ISerializer::key(S_MACHINE_ID_FIELD);
    serializer.value(machineId);
    const auto build = static_cast<std::uint32_t>(build_info::versionBuild());
    serializer << ISerializer::key(S_BUILD_VERSION_FIELD);
    serializer.value(ISerializer::WrappedValue<std::uint32_t>(build));
    serializer << ISerializer::key(S_PLATFORM_FIELD);
    serializer.value(machine_data::osFamilyName(machine_data::currentOsFamily()));
    for (const auto& [name, metric] : metrics_) {
        serializer.key(name.data(), name.size());
        serializeMetricWithType(serializer, *metric);
    }
    serializer.endObject();
    if (clearAfterwards) {
        metrics_.clear();
    }
    return {serializer.str()};
}

bool TelemetryClientAgent::merge(const std::string&) {
    return false;
}

TelemetryClientIdentification makeAgentTelemetryIdentification(IMachineStateManager* machineState) {
    const boost::uuids::uuid machine = machineState != nullptr
                                           ? machineState->getMachineInfo().uuid.value()
                                           : machine_data::readManagementAgentInstanceId();
    return {ApplicationKind::Agent, boost::uuids::to_string(machine)};
}

std::unique_ptr<ITelemetryClient> createTelemetryClientAgent(
    IReporting* reporting, cloudutils::ICloudUtils* cloud, IMachineStateManager* machineState,
    const ConfigurationManager* configuration) {
    auto client = std::make_unique<TelemetryClientAgent>(
        [machineState] { return makeAgentTelemetryIdentification(machineState); }, configuration,
        reporting);
    client->addCollector(
        std::make_unique<TelemetryHWCollector>(reporting, build_info::versionString()));
    client->addCollector(std::make_unique<TelemetryCloudCollector>(cloud));
    return client;
}

}  // namespace telemetry
