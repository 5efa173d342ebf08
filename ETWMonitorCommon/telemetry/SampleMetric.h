#pragma once
// The sample kind of telemetry metrics: how many observations, their sum, smallest, largest
// and average. A sample made from one observation holds it in all four; merging samples adds
// counts and sums and keeps the extremes. `outFields` selects the members of the record form
// sent to the telemetry service: 1 "counter", 2 "sum", 4 "min", 8 "max", 16 "avg".
//
// Two samples exist: of 64-bit integers (a default one holds the widest extremes, so that
// the first merge sets them) and of durations (seconds in doubles, all zero by default).
// A plain value like the other kinds: no locking.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

class ISerializer;
class JsonValue;

namespace telemetry {

template <typename T>
struct SampleTraits;

template <>
struct SampleTraits<long long> {
    using Average = double;
    static constexpr long long initialMin() { return std::numeric_limits<long long>::max(); }
    static constexpr long long initialMax() { return std::numeric_limits<long long>::min(); }
};

template <>
struct SampleTraits<std::chrono::duration<double>> {
    using Average = std::chrono::duration<double>;
    static constexpr std::chrono::duration<double> initialMin() { return {}; }
    static constexpr std::chrono::duration<double> initialMax() { return {}; }
};

template <typename T>
struct Sample {
    using Seconds = std::chrono::duration<double>;
    using Average = typename SampleTraits<T>::Average;

    static constexpr std::int32_t kCounterField = 1;
    static constexpr std::int32_t kSumField = 2;
    static constexpr std::int32_t kMinField = 4;
    static constexpr std::int32_t kMaxField = 8;
    static constexpr std::int32_t kAvgField = 16;
    static constexpr std::int32_t kDefaultFields = kMaxField | kAvgField;

    std::int64_t count = 0;
    T sum{};
    T min = SampleTraits<T>::initialMin();
    T max = SampleTraits<T>::initialMax();
    Average avg{};
    std::int32_t outFields = kDefaultFields;

    // One observation.
    static Sample observation(T value, std::int32_t fields) {
        return Sample{1, value, value, value, static_cast<Average>(value), fields};
    }

    // Counts and sums add up, the extremes are kept (a NaN minimum on either side keeps this
    // one's), the average follows; this sample's outFields stay.
    void aggregate(const Sample& other);

    // The full form: {"outFields", "counter", "sum", "min", "max", "avg"} (durations in
    // seconds), whatever outFields selects.
    void serialize(ISerializer& serializer) const;
    // Reads the full form; "ravg" may stand for "sum". A missing "outFields" gives 24 and a
    // missing "avg" sum / count. True when "counter", "min" and "max" were read and exactly
    // one of "sum" and "ravg"; what was read stays set either way. A node that is no object
    // sets outFields to 0. Durations are numbers of seconds or {"unit", "value"} objects of
    // "sec", "ms" or "us"; such an object whose members have the wrong type throws
    // JsonParserError.
    bool deserialize(const JsonValue* node);
    // The members outFields selects as one object, "avg" only when count is not 0.
    void serializeRecord(ISerializer& serializer) const;
    // The record form: one JSON document {"<name>": <the record object>}.
    std::vector<std::string> toRecords(std::string_view name) const;

    friend bool operator==(const Sample&, const Sample&) = default;
};

extern template struct Sample<long long>;
extern template struct Sample<std::chrono::duration<double>>;

}  // namespace telemetry
