#pragma once
// A telemetry client that records nothing, for components that must hand an engine or a
// collector some client while telemetry is not wanted (switched off, or a private rules
// engine such as the server output's event filter). Its identification is the application
// it was made for and the machine "Dummy"; it collects nothing, so a channel over it sends
// nothing. Any thread may use it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

namespace telemetry {

class TelemetryClientDummy final : public ITelemetryClient {
public:
    explicit TelemetryClientDummy(ApplicationKind application)
        : ITelemetryClient([application] {
              return TelemetryClientIdentification{application, "Dummy"};
          }) {}

    std::size_t metricsCount() override { return 0; }
    void clear() override {}
    void removeMetric(std::string_view) override {}
    bool isTestingEnvironment() override { return true; }
    void addMetric(std::string_view, const MetricInterface&) override {}
    std::vector<std::string> collect(bool) override { return {}; }
    bool merge(const std::string&) override { return true; }
};

}  // namespace telemetry
