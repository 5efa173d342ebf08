#pragma once
// The collectors every client gets: the hardware collector (product version, system, machine
// architecture and memory) and the cloud collector (how many modules the cloud reputation
// client has asked about). Their metric names begin with the client's application kind,
// "Agent" or "Server". They keep no state between collections and own none of the objects
// they are given, which must outlive them.

#include <functional>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/HardwareInfo.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

class IReporting;

namespace cloudutils {
class ICloudUtils;
}

namespace telemetry {

class TelemetryHWCollector final : public ITelemetryCollector {
public:
    using HardwareReader = std::function<HardwareInfo()>;

    // `version` must live as long as the collector (the build's version text does).
    // `readHardware` stands in for the system's figures in tests.
    TelemetryHWCollector(IReporting* reporting, std::string_view version,
                         HardwareReader readHardware = readHardwareInfo)
        : reporting_(reporting), version_(version), readHardware_(std::move(readHardware)) {}

    // <kind>/HV_Version, then <kind>/System_Os, System_Hw and System_Memory when the
    // hardware can be read; when it cannot, one more count under <kind>/Errors.
    void collect(ITelemetryClient& client) override;
    const char* name() const override { return "TelemetryHWCollector"; }

private:
    IReporting* reporting_;
    std::string_view version_;
    HardwareReader readHardware_;
};

class TelemetryCloudCollector final : public ITelemetryCollector {
public:
    explicit TelemetryCloudCollector(cloudutils::ICloudUtils* cloud) : cloud_(cloud) {}

    // <kind>/Cloud/Requests: the running total, replaced at every collection.
    void collect(ITelemetryClient& client) override;
    const char* name() const override { return "TelemetryCloudCollector"; }

private:
    cloudutils::ICloudUtils* cloud_;
};

}  // namespace telemetry
