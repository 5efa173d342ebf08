#pragma once
// Telemetry metrics: small records of one observation that components hand to a telemetry
// client under a name; the client keeps one metric per name and merges later reports of
// the same name into it with `aggregate`. Only the kinds the agent's components report so
// far are here: a value (a later report replaces it) and a counter (reports add up).
//
// A metric is a plain value: no locking; the client locks around what it stores.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"

namespace telemetry {

class MetricInterface {
public:
    virtual ~MetricInterface() = default;
    // Merges `other` into this metric; a metric of another class changes nothing.
    virtual void aggregate(const MetricInterface* other) = 0;
    virtual std::unique_ptr<MetricInterface> clone() const = 0;
    virtual std::string_view typeName() const = 0;
};

// The kinds a metric holds.
template <typename T>
struct Value {
    T value{};
    void aggregate(const Value& other) { value = other.value; }
};

template <typename T>
struct Counter {
    T count{1};  // a counter made without a value counts one
    void aggregate(const Counter& other) { count += other.count; }
};

// The number a kind holds (const or not), for writing and reading.
template <typename Kind>
auto& metricNumber(Kind& kind) {
    if constexpr (requires { kind.count; }) {
        return kind.count;
    } else {
        return kind.value;
    }
}

// A JSON integer within the signed 64-bit range; nothing for any other value (a fraction
// or a number beyond the range is no count).
inline std::optional<long long> readMetricInteger(const JsonValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->isInteger()) {
        return value->asInt64();
    }
    if (value->isUnsigned() &&
        value->asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return static_cast<long long>(value->asUInt64());
    }
    return std::nullopt;
}

template <typename Kind>
struct MetricTypeName;
template <>
struct MetricTypeName<Value<long long>> {
    static constexpr std::string_view value = "MetricInt";
};
template <>
struct MetricTypeName<Counter<long long>> {
    static constexpr std::string_view value = "MetricCounted";
};

// One observation of a kind.
template <typename Kind>
class Metric final : public MetricInterface {
public:
    Metric() = default;
    explicit Metric(Kind kind) : kind_(std::move(kind)) {}

    void aggregate(const MetricInterface* other) override {
        if (const auto* same = dynamic_cast<const Metric*>(other)) {
            kind_.aggregate(same->kind_);
        }
    }
    std::unique_ptr<MetricInterface> clone() const override {
        return std::make_unique<Metric>(*this);
    }
    std::string_view typeName() const override { return MetricTypeName<Kind>::value; }

    const Kind& kind() const { return kind_; }

private:
    Kind kind_{};
};

// Observations of one kind by key (a rule's GUID, say): merging adds up or replaces the
// entries of keys held in both and takes over the others.
template <typename Key, typename Kind>
class Metrics final : public MetricInterface {
public:
    using Entries = std::unordered_map<Key, Kind>;

    Metrics() { entries_.max_load_factor(1.0F); }
    Metrics(Key key, Kind kind) : Metrics() { entries_.emplace(std::move(key), std::move(kind)); }

    void aggregate(const MetricInterface* other) override {
        if (const auto* same = dynamic_cast<const Metrics*>(other)) {
            for (const auto& [key, kind] : same->entries_) {
                const auto [held, inserted] = entries_.try_emplace(key, kind);
                if (!inserted) {
                    held->second.aggregate(kind);
                }
            }
        }
    }
    std::unique_ptr<MetricInterface> clone() const override {
        return std::make_unique<Metrics>(*this);
    }
    std::string_view typeName() const override { return MetricTypeName<Kind>::value; }
    // {"<key>":<number>,...}
    void serialize(ISerializer& writer) const {
        writer << ISerializer::beginObject;
        for (const auto& [key, kind] : entries_) {
            writer.key(key.data(), key.size());
            writer.raw(std::to_string(metricNumber(kind)));
        }
        writer << ISerializer::endObject;
    }
    // Every member that holds an integer sets its key's number, inserted or replaced;
    // members of other kinds are skipped. True when at least one member was taken.
    bool deserialize(const JsonValue* value) {
        if (value == nullptr || !value->isObject()) {
            return false;
        }
        bool taken = false;
        for (const auto& [name, member] : *value->asObject()) {
            if (const auto number = readMetricInteger(member.get())) {
                metricNumber(entries_[Key(name)]) = *number;
                taken = true;
            }
        }
        return taken;
    }

    const Entries& entries() const { return entries_; }

    // One JSON object per entry, as the telemetry service takes counters keyed by text:
    // {"<name>":{"id":"<key>","value":<count>}}.
    std::vector<std::string> entryJsonTexts(std::string_view name) const {
        std::vector<std::string> texts;
        texts.reserve(entries_.size());
        for (const auto& [key, kind] : entries_) {
            texts.push_back("{\"" + utils::jsonEscape(name) + "\":{\"id\":\"" +
                            utils::jsonEscape(key) + "\",\"value\":" + std::to_string(kind.count) +
                            "}}");
        }
        return texts;
    }

private:
    Entries entries_;
};

}  // namespace telemetry
