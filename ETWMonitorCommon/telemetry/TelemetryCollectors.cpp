#include "ETWMonitorCommon/telemetry/TelemetryCollectors.h"

#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"

namespace telemetry {

namespace {

constexpr const char* kHardwareCollectionError = "Error during hw telemetry collection";

std::string collectorMetricPrefix(ITelemetryClient& client) {
    return applicationKindName(client.identification().application);
}

}  // namespace

void TelemetryHWCollector::collect(ITelemetryClient& client) {
    const std::string prefix = collectorMetricPrefix(client);
    client.addMetric(prefix + "/HV_Version",
                     MetricString(Value<std::string>{std::string(version_)}));
    const HardwareInfo hardware = readHardware_();
    if (!hardware.hasValue()) {
        if (reporting_ != nullptr) {
            logFormatted(reporting_, ReportingLevelDebug, "{}", kHardwareCollectionError);
        }
        client.addMetric(prefix + "/Errors",
                         MetricsCounted(kHardwareCollectionError, Counter<long long>{1}));
        return;
    }
    client.addMetric(prefix + "/System_Os", MetricString(Value<std::string>{hardware.osName()}));
    client.addMetric(prefix + "/System_Hw",
                     MetricString(Value<std::string>{hardware.architecture()}));
    client.addMetric(prefix + "/System_Memory",
                     MetricInt(Value<long long>{hardware.physicalMemoryMiB()}));
}

void TelemetryCloudCollector::collect(ITelemetryClient& client) {
    client.addMetric(collectorMetricPrefix(client) + "/Cloud/Requests",
                     MetricInt(Value<long long>{cloud_->requestedModulesCount()}));
}

}  // namespace telemetry
