#pragma once
// A metric that carries the server's recent detections (rule, module, process tree) to the
// telemetry service, one record per detection. It only transports: it does not aggregate (a
// second report under the same name keeps the first records), has no full form and cannot be
// read back, so it never arrives through a client's `merge`. A plain value, like every metric.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/TelemetryRecords.h"

namespace telemetry {

class DetectionMetrics final : public MetricInterface {
public:
    // `clientsCount` is copied into every record.
    DetectionMetrics(std::vector<da::DetectionTelemetryInfo> records, std::int64_t clientsCount)
        : records_(std::move(records)), clientsCount_(clientsCount) {}

    void aggregate(const MetricInterface*) override {}
    std::unique_ptr<MetricInterface> clone() const override {
        return std::make_unique<DetectionMetrics>(records_, clientsCount_);
    }
    std::string_view typeName() const override { return "DetectionMetrics"; }
    void serialize(ISerializer&) const override {}
    bool deserialize(const JsonValue*) override { return false; }
    // One document per record, {name: {...}}; a record without ancestors gives none.
    std::vector<std::string> toRecords(std::string_view name) const override;
    void accept(MetricVisitor&) const override {}

    const std::vector<da::DetectionTelemetryInfo>& records() const { return records_; }

private:
    std::vector<da::DetectionTelemetryInfo> records_;
    std::int64_t clientsCount_;
};

}  // namespace telemetry
