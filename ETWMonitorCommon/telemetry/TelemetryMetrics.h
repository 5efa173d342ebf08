#pragma once
// Telemetry metrics: small records of one observation that components hand to a telemetry
// client under a name; the client keeps one metric per name and merges later reports of
// the same name into it with `aggregate`. Only the kinds the agent's components report so
// far are here: a value (a later report replaces it) and a counter (reports add up).
//
// A metric is a plain value: no locking; the client locks around what it stores.

#include <memory>
#include <string_view>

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

}  // namespace telemetry
