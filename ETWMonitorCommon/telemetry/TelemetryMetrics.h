#pragma once
// Telemetry metrics: small records of one observation that components hand to a telemetry
// client under a name; the client keeps one metric per name and merges later reports of
// the same name into it with `aggregate`. A metric holds one kind (a value, which a later
// report replaces; a counter, which reports add to; a sample of observations) or a map from
// key to kind. The thirteen classes are listed in TelemetryMetricClasses.def; their
// operations are compiled once, in TelemetryMetrics.cpp, so that the many reporters only
// see this header.
//
// Each metric is written as JSON in two forms: the full form (`serialize`, read back by
// `deserialize`) that the agent's telemetry document carries under {"type", "value"}, and
// the record form (`toRecords`), one standalone document per value, that the telemetry
// service takes. Doubles are written as a standard stream writes them, six significant
// digits.
//
// A metric is a plain value: no locking; the client locks around what it stores.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "ETWMonitorCommon/telemetry/SampleMetric.h"

class ISerializer;
class JsonValue;

namespace telemetry {

// The kinds a metric holds.
template <typename T>
struct Value {
    T value{};
    void aggregate(const Value& other) { value = other.value; }
};

template <typename T>
struct Counter {
    // An integer counter made without a value counts one; a duration total starts at zero.
    T count = std::is_arithmetic_v<T> ? T(1) : T{};
    void aggregate(const Counter& other) { count += other.count; }
};

template <typename Kind>
class Metric;
template <typename Key, typename Kind>
class Metrics;

#define TELEMETRY_METRIC_CLASS(name, prototype, ...) using name = __VA_ARGS__;
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS

// One visit per metric class; each does nothing unless overridden.
class MetricVisitor {
public:
    virtual ~MetricVisitor() = default;
#define TELEMETRY_METRIC_CLASS(name, prototype, ...) \
    virtual void visit(const name&) {}
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS
};

class MetricInterface {
public:
    virtual ~MetricInterface() = default;
    // Merges `other` into this metric; a metric of another class (or none) changes nothing.
    virtual void aggregate(const MetricInterface* other) = 0;
    virtual std::unique_ptr<MetricInterface> clone() const = 0;
    virtual std::string_view typeName() const = 0;
    // The full form.
    virtual void serialize(ISerializer& serializer) const = 0;
    // Reads the full form; false when `node` (may be null) does not hold it. A duration
    // object with members of the wrong type throws JsonParserError out of a single metric;
    // a keyed metric skips that member.
    virtual bool deserialize(const JsonValue* node) = 0;
    // The record form under `name`: one document per value, none for an empty map.
    virtual std::vector<std::string> toRecords(std::string_view name) const = 0;
    virtual void accept(MetricVisitor& visitor) const = 0;
};

// Supplies `aggregate` through the visitor, so that only a metric of the same class merges.
template <typename Derived>
class MetricCrtpBase : public MetricInterface {
public:
    void aggregate(const MetricInterface* other) final;
    std::unique_ptr<MetricInterface> clone() const final;
    void accept(MetricVisitor& visitor) const final;
};

// One kind.
template <typename Kind>
class Metric final : public MetricCrtpBase<Metric<Kind>> {
public:
    Metric() = default;
    explicit Metric(Kind kind) : kind_(std::move(kind)) {}

    std::string_view typeName() const override;
    void serialize(ISerializer& serializer) const override;
    bool deserialize(const JsonValue* node) override;
    std::vector<std::string> toRecords(std::string_view name) const override;

    const Kind& kind() const { return kind_; }
    void merge(const Metric& other) { kind_.aggregate(other.kind_); }

private:
    Kind kind_{};
};

// Kinds by key (a rule's GUID, a module's identifier): merging merges the entries of keys
// held in both and takes over the others. Output follows the map's own order.
template <typename Key, typename Kind>
class Metrics final : public MetricCrtpBase<Metrics<Key, Kind>> {
public:
    using Entries = std::unordered_map<Key, Kind>;

    Metrics() { entries_.max_load_factor(1.0F); }
    Metrics(Key key, Kind kind) : Metrics() { entries_.emplace(std::move(key), std::move(kind)); }

    std::string_view typeName() const override;
    void serialize(ISerializer& serializer) const override;
    // Every member whose value reads sets its key's entry, inserted or replaced; the others
    // are skipped. True when at least one member was taken. Never true for module keys.
    bool deserialize(const JsonValue* node) override;
    std::vector<std::string> toRecords(std::string_view name) const override;

    const Entries& entries() const { return entries_; }
    void merge(const Metrics& other);

private:
    Entries entries_;
};

#define TELEMETRY_METRIC_CLASS(name, prototype, ...)   \
    extern template class MetricCrtpBase<__VA_ARGS__>; \
    extern template class __VA_ARGS__;
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS

// Appends one default metric of each class that can be created by name (a counter counting
// one), in the prototype order of TelemetryMetricClasses.def.
void createMetricPrototypes(std::vector<std::unique_ptr<MetricInterface>>& prototypes);
// A copy of the first prototype whose type name equals `typeName` ignoring case; empty when
// none does.
std::unique_ptr<MetricInterface> createMetricByType(
    const std::vector<std::unique_ptr<MetricInterface>>& prototypes, std::string_view typeName);
// {"type": <type name>, "value": <full form>}.
void serializeMetricWithType(ISerializer& serializer, const MetricInterface& metric);

// Readers of JSON values: true, with `out` set, only when `node` (may be null) has the
// type. Integers are signed ones only (the parser types every integer within the signed
// range so); doubles take integers too; a duration is a number of seconds or an object
// {"unit": "sec" | "ms" | "us", "value": number}, whose members of the wrong type throw
// JsonParserError.
bool tryGetJsonBool(const JsonValue* node, bool& out);
bool tryGetJsonInt(const JsonValue* node, long long& out);
bool tryGetJsonUnsigned(const JsonValue* node, unsigned long long& out);
bool tryGetJsonDouble(const JsonValue* node, double& out);
bool tryGetJsonString(const JsonValue* node, std::string& out);
bool tryGetJsonDuration(const JsonValue* node, std::chrono::duration<double>& out);
bool tryGetJsonDurationObject(const JsonValue* node, std::chrono::duration<double>& out);
// The duration as a number of seconds.
void writeJsonDuration(ISerializer& serializer, std::chrono::duration<double> value);

}  // namespace telemetry
