#include "ETWMonitorCommon/telemetry/SampleMetric.h"

#include <cmath>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

namespace telemetry {

namespace {

using DurationSample = Sample<std::chrono::duration<double>>;

bool tryGetSampleInt(const JsonValue* node, std::int64_t& out) {
    if (node == nullptr || !node->isInteger()) {
        return false;
    }
    out = node->asInt64();
    return true;
}

bool tryGetSampleDouble(const JsonValue* node, double& out) {
    if (node == nullptr || !(node->isDouble() || node->isInteger() || node->isUnsigned())) {
        return false;
    }
    out = node->asDouble();
    return true;
}

// A number of seconds, or {"unit": "sec" | "ms" | "us", "value": number}.
bool tryGetSampleDuration(const JsonValue* node, DurationSample::Seconds& out) {
    if (node == nullptr) {
        return false;
    }
    if (node->isObject()) {
        const JsonObject* object = node->asObject();
        const auto unit = object->find("unit");
        const auto value = object->find("value");
        if (!unit || !value) {
            return false;
        }
        const std::string unitText = unit->asString();
        const double amount = value->asDouble();
        if (unitText == "sec") {
            out = DurationSample::Seconds(amount);
        } else if (unitText == "ms") {
            out = DurationSample::Seconds(amount / 1000);
        } else if (unitText == "us") {
            out = DurationSample::Seconds(amount / 1000000);
        } else {
            return false;
        }
        return true;
    }
    double seconds = 0;
    if (!tryGetSampleDouble(node, seconds)) {
        return false;
    }
    out = DurationSample::Seconds(seconds);
    return true;
}

DurationSample::Seconds averageOf(DurationSample::Seconds sum, std::int64_t count) {
    return count == 0 ? DurationSample::Seconds(0) : sum / static_cast<double>(count);
}

void writeSampleSeconds(ISerializer& serializer, const char* name, DurationSample::Seconds value) {
    const double seconds = value.count();
    serializer << ISerializer::key(name);
    serializer.value(ISerializer::WrappedValue<double>(seconds));
}

}  // namespace

void DurationSample::aggregate(const Sample& other) {
    count += other.count;
    sum += other.sum;
    max = std::max(max, other.max);
    if (!std::isnan(min.count()) && !std::isnan(other.min.count()) && other.min < min) {
        min = other.min;
    }
    avg = averageOf(sum, count);
}

void DurationSample::serialize(ISerializer& serializer) const {
    const long long counter = count;
    serializer.beginObject();
    serializer << ISerializer::key("outFields");
    serializer.value(outFields);
    serializer << ISerializer::key("counter");
    serializer.value(ISerializer::WrappedValue<long long>(counter));
    writeSampleSeconds(serializer, "sum", sum);
    writeSampleSeconds(serializer, "min", min);
    writeSampleSeconds(serializer, "max", max);
    writeSampleSeconds(serializer, "avg", avg);
    serializer.endObject();
}

bool DurationSample::deserialize(const JsonValue* node) {
    if (node == nullptr || !node->isObject()) {
        outFields = 0;
        return false;
    }
    const JsonObject* object = node->asObject();
    const auto member = [object](const char* name) { return object->find(name).get(); };
    outFields = kDefaultFields;
    std::int64_t fields = 0;
    if (tryGetSampleInt(member("outFields"), fields)) {
        outFields = static_cast<std::int32_t>(fields);
    }
    const bool counterRead = tryGetSampleInt(member("counter"), count);
    const bool sumRead = tryGetSampleDuration(member("sum"), sum);
    const bool ravgRead = tryGetSampleDuration(member("ravg"), sum);
    const bool minRead = tryGetSampleDuration(member("min"), min);
    const bool maxRead = tryGetSampleDuration(member("max"), max);
    if (!tryGetSampleDuration(member("avg"), avg)) {
        avg = averageOf(sum, count);
    }
    return counterRead && minRead && maxRead && sumRead != ravgRead;
}

std::vector<std::string> DurationSample::toRecords(std::string_view name) const {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    serializer.key(std::string(name).c_str(), name.size());
    serializer.beginObject();
    if ((outFields & kCounterField) != 0) {
        const long long counter = count;
        serializer << ISerializer::key("counter");
        serializer.value(ISerializer::WrappedValue<long long>(counter));
    }
    if ((outFields & kSumField) != 0) {
        writeSampleSeconds(serializer, "sum", sum);
    }
    if ((outFields & kMinField) != 0) {
        writeSampleSeconds(serializer, "min", min);
    }
    if ((outFields & kMaxField) != 0) {
        writeSampleSeconds(serializer, "max", max);
    }
    if ((outFields & kAvgField) != 0 && count != 0) {
        writeSampleSeconds(serializer, "avg", avg);
    }
    serializer.endObject();
    serializer.endObject();
    return {serializer.str()};
}

}  // namespace telemetry
