#pragma once
// A telemetry client that records nothing, for components that must hand an engine or a
// collector some client while telemetry is not wanted (switched off, or a private rules
// engine such as the server output's event filter). Its identification is the application
// it was made for and the machine "Dummy". Any thread may use it.

#include <string_view>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

namespace telemetry {

class TelemetryClientDummy final : public ITelemetryClient {
public:
    explicit TelemetryClientDummy(ApplicationKind application)
        : ITelemetryClient([application] {
              return TelemetryClientIdentification{application, "Dummy"};
          }) {}

    void addMetric(std::string_view, const MetricInterface&) override {}
};

}  // namespace telemetry
