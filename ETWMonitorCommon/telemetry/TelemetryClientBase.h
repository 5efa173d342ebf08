#pragma once
// What every real telemetry client shares: the metrics by name, the attached collectors,
// the prototypes that rebuild metrics from their type names, and whether a developer or
// test configuration is in use. Two locks: the metrics mutex guards the map (every
// operation takes it alone), the collection mutex is held through a whole `collect`, taken
// first; collectors run under the collection mutex only, so their `addMetric` calls take
// the metrics mutex themselves. `addCollector` takes no lock: collectors are attached right
// after construction, before the client is shared.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

class ConfigurationManager;
class IReporting;

namespace telemetry {

class TelemetryClientBase : public ITelemetryClient {
public:
    // The names of the payload header's members.
    static constexpr const char* S_BUILD_VERSION_FIELD = "buildVersion";
    static constexpr const char* S_MACHINE_ID_FIELD = "machineId";
    static constexpr const char* S_PLATFORM_FIELD = "platform";
    static constexpr const char* S_DEBUG_FIELD = "debug";
    static constexpr const char* S_CLOUD_FIELD = "isCloud";
    static constexpr const char* S_USER_ADVANCEMENT_LEVEL_FIELD = "userAdvancementLevel";

    // Nothing is computed yet; neither pointer is owned, and `configuration` may be null
    // (no testing environment then).
    TelemetryClientBase(IdentificationFactory factory, const ConfigurationManager* configuration,
                        IReporting* reporting);
    ~TelemetryClientBase() override;

    std::size_t metricsCount() override;
    void clear() override;
    void removeMetric(std::string_view name) override;
    bool isTestingEnvironment() override;
    void addMetric(std::string_view name, const MetricInterface& metric) override;
    using ITelemetryClient::addCollector;
    void addCollector(std::unique_ptr<ITelemetryCollector>&& collector) override;

protected:
    // Runs every collector in attachment order; one that throws a std::exception is logged
    // and the next one runs. The caller holds the collection mutex.
    void runCollectors();

    std::mutex metricsMutex_;
    std::mutex collectionMutex_;
    std::map<std::string, std::unique_ptr<MetricInterface>, std::less<>> metrics_;
    const ConfigurationManager* configuration_;
    IReporting* reporting_;
    std::vector<std::unique_ptr<ITelemetryCollector>> collectors_;
    std::vector<std::unique_ptr<MetricInterface>> prototypes_;
    std::optional<bool> testingEnvironment_;
};

}  // namespace telemetry
