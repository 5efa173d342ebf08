#pragma once
// The agent's telemetry client: `collect` writes one compact JSON document, the header
// ("machineId", "buildVersion", "platform") followed by every metric under its name as
// {"type", "value"}; the agent takes no metrics from others, so `merge` refuses.

#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/telemetry/TelemetryClientBase.h"

class IMachineStateManager;

namespace cloudutils {
class ICloudUtils;
}

namespace telemetry {

class TelemetryClientAgent final : public TelemetryClientBase {
public:
    using TelemetryClientBase::TelemetryClientBase;

    std::vector<std::string> collect(bool clearAfterwards) override;
    bool merge(const std::string& json) override;
};

// The agent's identification: the machine UUID the endpoint product gave this machine, or,
// without a machine-state manager, the management agent's product instance id (nil when
// that agent is not installed), in its 36-character lower-case form.
TelemetryClientIdentification makeAgentTelemetryIdentification(IMachineStateManager* machineState);

// The agent's client with its hardware and cloud collectors, in that order. `machineState`
// may be null; no pointer is owned and all must outlive the client.
std::unique_ptr<ITelemetryClient> createTelemetryClientAgent(
    IReporting* reporting, cloudutils::ICloudUtils* cloud, IMachineStateManager* machineState,
    const ConfigurationManager* configuration);

}  // namespace telemetry
