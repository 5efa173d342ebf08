#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

#include <cctype>
#include <locale>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

namespace telemetry {

namespace {

using Seconds = std::chrono::duration<double>;

// Type names by class, from the table.
template <typename Class>
struct MetricClassName;
#define TELEMETRY_METRIC_CLASS(name, prototype, ...)     \
    template <>                                          \
    struct MetricClassName<__VA_ARGS__> {                \
        static constexpr std::string_view value = #name; \
    };
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS

void writeMetricInteger(ISerializer& serializer, long long value) {
    serializer.value(ISerializer::WrappedValue<long long>(value));
}

void writeMetricDouble(ISerializer& serializer, double value) {
    serializer.value(ISerializer::WrappedValue<double>(value));
}

// A kind's value as the full form writes it.
void writeKindFull(ISerializer& serializer, const Value<long long>& kind) {
    writeMetricInteger(serializer, kind.value);
}
void writeKindFull(ISerializer& serializer, const Value<double>& kind) {
    writeMetricDouble(serializer, kind.value);
}
void writeKindFull(ISerializer& serializer, const Value<std::string>& kind) {
    serializer.value(kind.value);
}
void writeKindFull(ISerializer& serializer, const Counter<long long>& kind) {
    writeMetricInteger(serializer, kind.count);
}
void writeKindFull(ISerializer& serializer, const Counter<Seconds>& kind) {
    writeJsonDuration(serializer, kind.count);
}
template <typename T>
void writeKindFull(ISerializer& serializer, const Sample<T>& kind) {
    kind.serialize(serializer);
}

// ... and as a record writes it: the same, but a sample only with its selected members.
template <typename Kind>
void writeKindRecord(ISerializer& serializer, const Kind& kind) {
    writeKindFull(serializer, kind);
}
template <typename T>
void writeKindRecord(ISerializer& serializer, const Sample<T>& kind) {
    kind.serializeRecord(serializer);
}

bool readKind(const JsonValue* node, Value<long long>& kind) {
    return tryGetJsonInt(node, kind.value);
}
bool readKind(const JsonValue* node, Value<double>& kind) {
    return tryGetJsonDouble(node, kind.value);
}
bool readKind(const JsonValue* node, Value<std::string>& kind) {
    return tryGetJsonString(node, kind.value);
}
bool readKind(const JsonValue* node, Counter<long long>& kind) {
    return tryGetJsonInt(node, kind.count);
}
bool readKind(const JsonValue* node, Counter<Seconds>& kind) {
    return tryGetJsonDuration(node, kind.count);
}
template <typename T>
bool readKind(const JsonValue* node, Sample<T>& kind) {
    return kind.deserialize(node);
}

void writeMetricKey(ISerializer& serializer, std::string_view name) {
    serializer.key(name.data(), name.size());
}

// One standalone document {"<name>": <what write writes>}, members on lines of their own.
template <typename Write>
std::string metricRecord(std::string_view name, Write write) {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    writeMetricKey(serializer, name);
    write(serializer);
    serializer.endObject();
    return serializer.str();
}

std::string upperHex(const std::uint8_t* bytes, std::size_t length) {
    return utils::toHex(bytes, length, false, '\0');
}

}  // namespace

template <typename Derived>
void MetricCrtpBase<Derived>::aggregate(const MetricInterface* other) {
    if (other == nullptr) {
        return;
    }
    class AggregateVisitor final : public MetricVisitor {
    public:
        explicit AggregateVisitor(Derived& target) : target_(target) {}
        using MetricVisitor::visit;
        void visit(const Derived& source) override { target_.merge(source); }

    private:
        Derived& target_;
    };
    AggregateVisitor visitor(static_cast<Derived&>(*this));
    other->accept(visitor);
}

template <typename Derived>
std::unique_ptr<MetricInterface> MetricCrtpBase<Derived>::clone() const {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
}

template <typename Derived>
void MetricCrtpBase<Derived>::accept(MetricVisitor& visitor) const {
    visitor.visit(static_cast<const Derived&>(*this));
}

template <typename Kind>
std::string_view Metric<Kind>::typeName() const {
    return MetricClassName<Metric>::value;
}

template <typename Kind>
void Metric<Kind>::serialize(ISerializer& serializer) const {
    writeKindFull(serializer, kind_);
}

template <typename Kind>
bool Metric<Kind>::deserialize(const JsonValue* node) {
    return readKind(node, kind_);
}

template <typename Kind>
std::vector<std::string> Metric<Kind>::toRecords(std::string_view name) const {
    return {metricRecord(name, [this](ISerializer& s) { writeKindRecord(s, kind_); })};
}

template <typename Key, typename Kind>
std::string_view Metrics<Key, Kind>::typeName() const {
    return MetricClassName<Metrics>::value;
}

template <typename Key, typename Kind>
void Metrics<Key, Kind>::merge(const Metrics& other) {
    for (const auto& [key, kind] : other.entries_) {
        const auto [held, inserted] = entries_.try_emplace(key, kind);
        if (!inserted) {
            held->second.aggregate(kind);
        }
    }
}

template <typename Key, typename Kind>
void Metrics<Key, Kind>::serialize(ISerializer& serializer) const {
    serializer.beginObject();
    if constexpr (std::is_same_v<Key, std::string>) {
        for (const auto& [key, kind] : entries_) {
            writeMetricKey(serializer, key);
            writeKindFull(serializer, kind);
        }
    }
    // Module keys have no full form of their own; an empty object keeps a document that
    // holds one valid JSON.
    serializer.endObject();
}

template <typename Key, typename Kind>
bool Metrics<Key, Kind>::deserialize(const JsonValue* node) {
    if constexpr (!std::is_same_v<Key, std::string>) {
        return false;
    } else {
        if (node == nullptr || !node->isObject()) {
            return false;
        }
        bool taken = false;
        for (const auto& [name, member] : *node->asObject()) {
            try {
                Kind kind{};
                if (readKind(member.get(), kind)) {
                    entries_.insert_or_assign(std::string(name), std::move(kind));
                    taken = true;
                }
            } catch (const JsonParserError&) {
                // A malformed member costs only itself.
            }
        }
        return taken;
    }
}

template <typename Key, typename Kind>
std::vector<std::string> Metrics<Key, Kind>::toRecords(std::string_view name) const {
    std::vector<std::string> records;
    records.reserve(entries_.size());
    for (const auto& [key, kind] : entries_) {
        if constexpr (std::is_same_v<Key, std::string>) {
            records.push_back(metricRecord(name, [&key, &kind](ISerializer& s) {
                s.beginObject();
                s << ISerializer::key("id");
                s.value(key);
                s << ISerializer::key("value");
                writeKindRecord(s, kind);
                s.endObject();
            }));
        } else {
            if (!key.isValid()) {
                continue;
            }
            records.push_back(metricRecord(name, [&key, &kind](ISerializer& s) {
                s.beginObject();
                if (key.sha1().isValid()) {
                    s << ISerializer::key("sha1");
                    s.value(upperHex(key.sha1().buffer().data(), key.sha1().buffer().size()));
                }
                if (key.sha256().isValid()) {
                    s << ISerializer::key("sha256");
                    s.value(upperHex(key.sha256().buffer().data(), key.sha256().buffer().size()));
                }
                s << ISerializer::key("value");
                writeKindRecord(s, kind);
                s.endObject();
            }));
        }
    }
    return records;
}

#define TELEMETRY_METRIC_CLASS(name, prototype, ...) \
    template class MetricCrtpBase<__VA_ARGS__>;      \
    template class __VA_ARGS__;
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS

namespace {

// The prototype places of the table, in row order.
constexpr int kMetricPrototypePlaces[] = {
#define TELEMETRY_METRIC_CLASS(name, prototype, ...) prototype,
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS
};

constexpr int kMetricPrototypeCount = [] {
    int count = 0;
    for (const int place : kMetricPrototypePlaces) {
        count += place != 0 ? 1 : 0;
    }
    return count;
}();

// Every place from 1 to the count is taken by exactly one row.
constexpr bool metricPrototypePlacesAreAList() {
    for (int place = 1; place <= kMetricPrototypeCount; ++place) {
        int rows = 0;
        for (const int taken : kMetricPrototypePlaces) {
            rows += taken == place ? 1 : 0;
        }
        if (rows != 1) {
            return false;
        }
    }
    return true;
}
static_assert(metricPrototypePlacesAreAList(),
              "the prototype places of TelemetryMetricClasses.def must run from 1 without gaps");

}  // namespace

void createMetricPrototypes(std::vector<std::unique_ptr<MetricInterface>>& prototypes) {
    for (int place = 1; place <= kMetricPrototypeCount; ++place) {
#define TELEMETRY_METRIC_CLASS(name, prototype, ...)    \
    if (prototype == place) {                           \
        prototypes.push_back(std::make_unique<name>()); \
    }
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS
    }
}

std::unique_ptr<MetricInterface> createMetricByType(
    const std::vector<std::unique_ptr<MetricInterface>>& prototypes, std::string_view typeName) {
    const std::locale locale;
    const auto sameIgnoringCase = [&locale](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(a[i], locale) != std::tolower(b[i], locale)) {
                return false;
            }
        }
        return true;
    };
    for (const auto& prototype : prototypes) {
        if (prototype && sameIgnoringCase(prototype->typeName(), typeName)) {
            return prototype->clone();
        }
    }
    return nullptr;
}

void serializeMetricWithType(ISerializer& serializer, const MetricInterface& metric) {
    serializer.beginObject();
    serializer << ISerializer::key("type");
    serializer.value(metric.typeName());
    serializer << ISerializer::key("value");
    metric.serialize(serializer);
    serializer.endObject();
}

bool tryGetJsonBool(const JsonValue* node, bool& out) {
    if (node == nullptr || !node->isBool()) {
        return false;
    }
    out = node->asBool();
    return true;
}

bool tryGetJsonInt(const JsonValue* node, long long& out) {
    if (node == nullptr || !node->isInteger()) {
        return false;
    }
    out = node->asInt64();
    return true;
}

bool tryGetJsonUnsigned(const JsonValue* node, unsigned long long& out) {
    if (node == nullptr || !node->isUnsigned()) {
        return false;
    }
    out = node->asUInt64();
    return true;
}

bool tryGetJsonDouble(const JsonValue* node, double& out) {
    if (node == nullptr || !(node->isDouble() || node->isInteger() || node->isUnsigned())) {
        return false;
    }
    out = node->asDouble();
    return true;
}

bool tryGetJsonString(const JsonValue* node, std::string& out) {
    if (node == nullptr || !node->isString()) {
        return false;
    }
    out = node->asString();
    return true;
}

bool tryGetJsonDuration(const JsonValue* node, Seconds& out) {
    if (node != nullptr && node->isObject()) {
        return tryGetJsonDurationObject(node, out);
    }
    double seconds = 0;
    if (!tryGetJsonDouble(node, seconds)) {
        return false;
    }
    out = Seconds(seconds);
    return true;
}

bool tryGetJsonDurationObject(const JsonValue* node, Seconds& out) {
    if (node == nullptr || !node->isObject()) {
        return false;
    }
    const JsonObject* object = node->asObject();
    const auto unit = object->find("unit");
    const auto value = object->find("value");
    if (!unit || !value) {
        return false;
    }
    const std::string unitText = unit->asString();
    const double amount = value->asDouble();
    if (unitText == "sec") {
        out = Seconds(amount);
    } else if (unitText == "ms") {
        out = Seconds(amount / 1000);
    } else if (unitText == "us") {
        out = Seconds(amount / 1000000);
    } else {
        return false;
    }
    return true;
}

void writeJsonDuration(ISerializer& serializer, Seconds value) {
    writeMetricDouble(serializer, value.count());
}

}  // namespace telemetry
