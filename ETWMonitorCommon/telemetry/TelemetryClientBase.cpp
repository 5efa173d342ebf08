#include "ETWMonitorCommon/telemetry/TelemetryClientBase.h"

#include <exception>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"

namespace telemetry {

TelemetryClientBase::TelemetryClientBase(IdentificationFactory factory,
                                         const ConfigurationManager* configuration,
                                         IReporting* reporting)
    : ITelemetryClient(std::move(factory)), configuration_(configuration), reporting_(reporting) {
    createMetricPrototypes(prototypes_);
}

TelemetryClientBase::~TelemetryClientBase() {
    // The last attached collector goes first, as it may rely on those attached before it.
    while (!collectors_.empty()) {
        collectors_.pop_back();
    }
}

std::size_t TelemetryClientBase::metricsCount() {
    std::lock_guard lock(metricsMutex_);
    return metrics_.size();
}

void TelemetryClientBase::clear() {
    std::lock_guard lock(metricsMutex_);
    metrics_.clear();
}

void TelemetryClientBase::removeMetric(std::string_view name) {
    std::lock_guard lock(metricsMutex_);
    if (const auto found = metrics_.find(name); found != metrics_.end()) {
        metrics_.erase(found);
    }
}

bool TelemetryClientBase::isTestingEnvironment() {
    std::lock_guard lock(metricsMutex_);
    if (!testingEnvironment_) {
        testingEnvironment_ = configuration_ != nullptr && configuration_->hasUncommonParameters();
    }
    return *testingEnvironment_;
}

void TelemetryClientBase::addMetric(std::string_view name, const MetricInterface& metric) {
    std::lock_guard lock(metricsMutex_);
    if (const auto found = metrics_.find(name); found != metrics_.end()) {
        found->second->aggregate(&metric);
    } else {
        metrics_.emplace(std::string(name), metric.clone());
    }
}

void TelemetryClientBase::addCollector(std::unique_ptr<ITelemetryCollector>&& collector) {
    if (collector) {
        collectors_.push_back(std::move(collector));
    }
}

void TelemetryClientBase::runCollectors() {
    for (const auto& collector : collectors_) {
        try {
            collector->collect(*this);
        } catch (const std::exception& e) {
            if (reporting_ != nullptr) {
                logFormatted(reporting_, e, ReportingLevelError,
                             "TelemetryClient: Error while executing {}", collector->name());
            }
        }
    }
}

}  // namespace telemetry
