#pragma once
// The in-process store of named telemetry metrics that components report to. Every client
// carries an identification (which application it runs in, and the machine as the
// telemetry service knows it), computed once on first use. Clients lock themselves: any
// thread may report. Only what the agent's components call so far is declared.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

namespace telemetry {

struct TelemetryClientIdentification {
    ApplicationKind application = ApplicationKind::Agent;
    std::string machineId;
};

class ITelemetryClient {
public:
    using IdentificationFactory = std::function<TelemetryClientIdentification()>;

    explicit ITelemetryClient(IdentificationFactory factory) : factory_(std::move(factory)) {}
    virtual ~ITelemetryClient() = default;
    ITelemetryClient(const ITelemetryClient&) = delete;
    ITelemetryClient& operator=(const ITelemetryClient&) = delete;

    // The factory runs once, on the first call (an empty one throws std::bad_function_call).
    const TelemetryClientIdentification& identification() {
        std::lock_guard lock(identificationMutex_);
        if (!identification_) {
            identification_ = factory_();
        }
        return *identification_;
    }

    // Stores a copy under a new name, or merges it into the metric held under that name.
    virtual void addMetric(std::string_view name, const MetricInterface& metric) = 0;

private:
    IdentificationFactory factory_;
    std::mutex identificationMutex_;
    std::optional<TelemetryClientIdentification> identification_;
};

}  // namespace telemetry
