#pragma once
// A telemetry client that keeps what it is given, merged by name as a real client merges,
// so tests can read the value a component reported.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

class MockTelemetryClient : public telemetry::ITelemetryClient {
public:
    explicit MockTelemetryClient(ApplicationKind application = ApplicationKind::Agent)
        : ITelemetryClient([application] {
              return telemetry::TelemetryClientIdentification{application, "test"};
          }) {}

    void addMetric(std::string_view name, const telemetry::MetricInterface& metric) override {
        std::lock_guard lock(mutex);
        auto& held = metrics[std::string(name)];
        if (held) {
            held->aggregate(&metric);
        } else {
            held = metric.clone();
        }
    }

    std::size_t metricsCount() override {
        std::lock_guard lock(mutex);
        return metrics.size();
    }
    void clear() override {
        std::lock_guard lock(mutex);
        metrics.clear();
    }
    void removeMetric(std::string_view name) override {
        std::lock_guard lock(mutex);
        metrics.erase(std::string(name));
    }
    bool isTestingEnvironment() override { return true; }
    std::vector<std::string> collect(bool) override { return {}; }
    bool merge(const std::string&) override { return false; }

    // The value of a Metric<Kind> held under `name`, or nullptr.
    template <typename Kind>
    const Kind* find(const std::string& name) {
        std::lock_guard lock(mutex);
        const auto it = metrics.find(name);
        if (it == metrics.end()) {
            return nullptr;
        }
        const auto* metric = dynamic_cast<const telemetry::Metric<Kind>*>(it->second.get());
        return metric != nullptr ? &metric->kind() : nullptr;
    }

    std::mutex mutex;
    std::map<std::string, std::unique_ptr<telemetry::MetricInterface>> metrics;
};
