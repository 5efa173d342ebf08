#pragma once
// The sample kind of telemetry metrics: how many observations, their sum, smallest, largest
// and average. A sample made from one observation holds it in all four; merging samples adds
// counts and sums and keeps the extremes. `outFields` selects the members of the record form
// sent to the telemetry service: 1 "counter", 2 "sum", 4 "min", 8 "max", 16 "avg".
//
// So far only the duration sample (seconds in doubles) exists. A plain value like the other
// kinds: no locking.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

class ISerializer;
class JsonValue;

namespace telemetry {

template <typename T>
struct Sample;

template <>
struct Sample<std::chrono::duration<double>> {
    using Seconds = std::chrono::duration<double>;

    static constexpr std::int32_t kCounterField = 1;
    static constexpr std::int32_t kSumField = 2;
    static constexpr std::int32_t kMinField = 4;
    static constexpr std::int32_t kMaxField = 8;
    static constexpr std::int32_t kAvgField = 16;
    static constexpr std::int32_t kDefaultFields = kMaxField | kAvgField;

    std::int64_t count = 0;
    Seconds sum{0};
    Seconds min{0};
    Seconds max{0};
    Seconds avg{0};
    std::int32_t outFields = kDefaultFields;

    // One observation.
    static Sample observation(Seconds value, std::int32_t fields) {
        return Sample{1, value, value, value, value, fields};
    }

    // Counts and sums add up, the extremes are kept (a NaN minimum on either side keeps this
    // one's), the average follows; this sample's outFields stay.
    void aggregate(const Sample& other);

    // The full form: {"outFields", "counter", "sum", "min", "max", "avg"}, durations in
    // seconds, whatever outFields selects.
    void serialize(ISerializer& serializer) const;
    // Reads the full form; "ravg" may stand for "sum". A missing "outFields" gives 24 and a
    // missing "avg" sum / count. True when "counter", "min" and "max" were read and exactly
    // one of "sum" and "ravg"; what was read stays set either way. A node that is no object
    // sets outFields to 0. Durations are numbers of seconds or {"unit", "value"} objects of
    // "sec", "ms" or "us"; such an object whose members have the wrong type throws
    // JsonParserError.
    bool deserialize(const JsonValue* node);
    // The record form: one JSON document {"<name>": {the members outFields selects}}, "avg"
    // only when count is not 0.
    std::vector<std::string> toRecords(std::string_view name) const;

    friend bool operator==(const Sample&, const Sample&) = default;
};

template <>
struct MetricTypeName<Sample<std::chrono::duration<double>>> {
    static constexpr std::string_view value = "MetricSampledDuration";
};

}  // namespace telemetry
