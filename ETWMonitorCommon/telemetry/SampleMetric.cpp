#include "ETWMonitorCommon/telemetry/SampleMetric.h"

#include <algorithm>
#include <cmath>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

namespace telemetry {

namespace {

using SampleSeconds = std::chrono::duration<double>;

template <typename T>
typename Sample<T>::Average sampleAverage(T sum, std::int64_t count) {
    using Average = typename Sample<T>::Average;
    return count == 0 ? Average{} : static_cast<Average>(sum) / static_cast<double>(count);
}

bool isNanSample(long long) {
    return false;
}
bool isNanSample(SampleSeconds value) {
    return std::isnan(value.count());
}

void writeSampleMember(ISerializer& serializer, const char* name, long long value) {
    serializer << ISerializer::key(name);
    serializer.value(ISerializer::WrappedValue<long long>(value));
}
void writeSampleMember(ISerializer& serializer, const char* name, double value) {
    serializer << ISerializer::key(name);
    serializer.value(ISerializer::WrappedValue<double>(value));
}
void writeSampleMember(ISerializer& serializer, const char* name, SampleSeconds value) {
    serializer << ISerializer::key(name);
    writeJsonDuration(serializer, value);
}

// Integer samples read their numbers as signed integers, duration samples as durations.
bool readSampleNumber(const JsonValue* node, long long& out) {
    return tryGetJsonInt(node, out);
}
bool readSampleNumber(const JsonValue* node, SampleSeconds& out) {
    return tryGetJsonDuration(node, out);
}
bool readSampleAverage(const JsonValue* node, double& out) {
    return tryGetJsonDouble(node, out);
}
bool readSampleAverage(const JsonValue* node, SampleSeconds& out) {
    return tryGetJsonDuration(node, out);
}

}  // namespace

template <typename T>
void Sample<T>::aggregate(const Sample& other) {
    count += other.count;
    sum += other.sum;
    max = std::max(max, other.max);
    if (!isNanSample(min) && !isNanSample(other.min) && other.min < min) {
        min = other.min;
    }
    avg = sampleAverage(sum, count);
}

template <typename T>
void Sample<T>::serialize(ISerializer& serializer) const {
    serializer.beginObject();
    writeSampleMember(serializer, "outFields", static_cast<long long>(outFields));
    writeSampleMember(serializer, "counter", static_cast<long long>(count));
    writeSampleMember(serializer, "sum", sum);
    writeSampleMember(serializer, "min", min);
    writeSampleMember(serializer, "max", max);
    writeSampleMember(serializer, "avg", avg);
    serializer.endObject();
}

template <typename T>
bool Sample<T>::deserialize(const JsonValue* node) {
    if (node == nullptr || !node->isObject()) {
        outFields = 0;
        return false;
    }
    const JsonObject* object = node->asObject();
    const auto member = [object](const char* name) { return object->find(name).get(); };
    outFields = kDefaultFields;
    long long number = 0;
    if (tryGetJsonInt(member("outFields"), number)) {
        outFields = static_cast<std::int32_t>(number);
    }
    const bool counterRead = tryGetJsonInt(member("counter"), number);
    if (counterRead) {
        count = number;
    }
    const bool sumRead = readSampleNumber(member("sum"), sum);
    const bool ravgRead = readSampleNumber(member("ravg"), sum);
    const bool minRead = readSampleNumber(member("min"), min);
    const bool maxRead = readSampleNumber(member("max"), max);
    if (!readSampleAverage(member("avg"), avg)) {
        avg = sampleAverage(sum, count);
    }
    return counterRead && minRead && maxRead && sumRead != ravgRead;
}

template <typename T>
void Sample<T>::serializeRecord(ISerializer& serializer) const {
    serializer.beginObject();
    if ((outFields & kCounterField) != 0) {
        writeSampleMember(serializer, "counter", static_cast<long long>(count));
    }
    if ((outFields & kSumField) != 0) {
        writeSampleMember(serializer, "sum", sum);
    }
    if ((outFields & kMinField) != 0) {
        writeSampleMember(serializer, "min", min);
    }
    if ((outFields & kMaxField) != 0) {
        writeSampleMember(serializer, "max", max);
    }
    if ((outFields & kAvgField) != 0 && count != 0) {
        writeSampleMember(serializer, "avg", avg);
    }
    serializer.endObject();
}

template <typename T>
std::vector<std::string> Sample<T>::toRecords(std::string_view name) const {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    serializer.key(name.data(), name.size());
    serializeRecord(serializer);
    serializer.endObject();
    return {serializer.str()};
}

template struct Sample<long long>;
template struct Sample<std::chrono::duration<double>>;

}  // namespace telemetry
