// Keyed counters as the rule hit metric uses them: merging, the structured form read back
// by python3's json, and reading it from parsed JSON.

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "support/PythonOracle.h"

namespace {

using RuleHits = telemetry::Metrics<std::string, telemetry::Counter<long long>>;

constexpr const char* kHitGuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kHitGuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(KeyedCounters, MergeAddsEqualKeysAndTakesOverTheOthers) {
    RuleHits hits(kHitGuidA, {});
    hits.aggregate(std::make_unique<RuleHits>(kHitGuidA, telemetry::Counter<long long>{4}).get());
    hits.aggregate(std::make_unique<RuleHits>(kHitGuidB, telemetry::Counter<long long>{}).get());
    // A metric of another class changes nothing.
    hits.aggregate(std::make_unique<telemetry::Metric<telemetry::Counter<long long>>>().get());
    EXPECT_EQ(hits.entries().at(kHitGuidA).count, 5);
    EXPECT_EQ(hits.entries().at(kHitGuidB).count, 1);
    EXPECT_EQ(hits.entries().size(), 2U);
}

TEST(KeyedCounters, StructuredFormReadsBackInPythonAndHere) {
    RuleHits hits(kHitGuidA, telemetry::Counter<long long>{9007199254740993});
    hits.aggregate(
        std::make_unique<RuleHits>("key \"quoted\"", telemetry::Counter<long long>{-2}).get());
    JsonSerializer writer(true, "");
    hits.serialize(writer);
    EXPECT_EQ(test_support::runPython("import json, sys\n"
                                      "for k, v in sorted(json.loads(sys.stdin.read()).items()):\n"
                                      "    print(k, v)\n",
                                      writer.str()),
              (std::vector<std::string>{std::string(kHitGuidA) + " 9007199254740993",
                                        "key \"quoted\" -2"}));

    RuleHits back;
    ASSERT_TRUE(back.deserialize(parseJsonText(writer.str(), true).get()));
    ASSERT_EQ(back.entries().size(), 2U);
    EXPECT_EQ(back.entries().at(kHitGuidA).count, 9007199254740993);
    EXPECT_EQ(back.entries().at("key \"quoted\"").count, -2);
}

TEST(KeyedCounters, ReadingTakesIntegerMembersAndSkipsTheRest) {
    struct Case {
        const char* json;
        bool taken;
        std::vector<std::pair<std::string, long long>> entries;  // sorted by key
    };
    const Case cases[] = {
        {"null", false, {{"held", 3}}},
        {"[1, 2]", false, {{"held", 3}}},
        {"7", false, {{"held", 3}}},
        {"{}", false, {{"held", 3}}},
        {R"({"a": "1", "b": 1.5, "c": true, "d": null, "e": {"x": 1}})", false, {{"held", 3}}},
        // a read count replaces the held one; a new key is inserted
        {R"({"held": 10, "new": 2})", true, {{"held", 10}, {"new", 2}}},
        {R"({"big": 9223372036854775807, "over": 9223372036854775808, "neg": -4})",
         true,
         {{"big", 9223372036854775807LL}, {"held", 3}, {"neg", -4}}},
    };
    for (const Case& c : cases) {
        RuleHits hits("held", telemetry::Counter<long long>{3});
        // Wrapped: the parser takes only containers at the top.
        const auto document = parseJsonText("[" + std::string(c.json) + "]", true);
        EXPECT_EQ(hits.deserialize(document->asArray()->at(0).get()), c.taken) << c.json;
        std::vector<std::pair<std::string, long long>> entries;
        for (const auto& [key, counter] : hits.entries()) {
            entries.emplace_back(key, counter.count);
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, c.entries) << c.json;
    }
    EXPECT_FALSE(RuleHits().deserialize(nullptr));
}

}  // namespace

// ---- The thirteen classes ----

namespace {

using telemetry::Counter;
using telemetry::MetricInterface;
using telemetry::Sample;
using telemetry::Value;
using IntSample = Sample<long long>;

std::string metricFullForm(const MetricInterface& metric) {
    JsonSerializer writer(true, "");
    metric.serialize(writer);
    return writer.str();
}

// Each line of `pairs` holds two JSON texts separated by a tab; python3 answers, per line,
// whether they hold the same value (objects compared whatever their member order).
std::vector<std::string> sameJsonValues(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string input;
    for (const auto& [actual, expected] : pairs) {
        input += actual + "\t" + expected + "\n";
    }
    return test_support::runPython(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    a, e = line.split('\\t')\n"
        "    print(json.loads(a) == json.loads(e))\n",
        input);
}

// Records which visit operation a metric calls.
class NamingVisitor final : public telemetry::MetricVisitor {
public:
#define TELEMETRY_METRIC_CLASS(name, prototype, ...) \
    void visit(const telemetry::name&) override {    \
        visited = #name;                             \
    }
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS
    std::string visited;
};

TEST(TelemetryMetricClasses, EveryClassNamesItselfVisitsItsOwnOperationAndIsCreatableAsListed) {
    std::vector<std::unique_ptr<MetricInterface>> prototypes;
    telemetry::createMetricPrototypes(prototypes);
    EXPECT_EQ(prototypes.size(), 10U);
    std::size_t rows = 0;
#define TELEMETRY_METRIC_CLASS(name, prototype, ...)                                           \
    {                                                                                          \
        ++rows;                                                                                \
        const telemetry::name metric;                                                          \
        EXPECT_EQ(metric.typeName(), #name);                                                   \
        NamingVisitor visitor;                                                                 \
        metric.clone()->accept(visitor);                                                       \
        EXPECT_EQ(visitor.visited, #name);                                                     \
        EXPECT_EQ(telemetry::createMetricByType(prototypes, #name) != nullptr, prototype != 0) \
            << #name;                                                                          \
    }
#include "ETWMonitorCommon/telemetry/TelemetryMetricClasses.def"
#undef TELEMETRY_METRIC_CLASS
    EXPECT_EQ(rows, 13U);
}

// The prototypes keep an order of their own, not the visitor's: the keyed strings come
// before the keyed integers.
TEST(TelemetryMetricClasses, PrototypesComeInTheirOwnOrder) {
    std::vector<std::unique_ptr<MetricInterface>> prototypes;
    telemetry::createMetricPrototypes(prototypes);
    std::vector<std::string_view> names;
    for (const auto& prototype : prototypes) {
        names.push_back(prototype->typeName());
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{
                         "MetricInt", "MetricString", "MetricSampled", "MetricSampledDuration",
                         "MetricCounted", "MetricsCounted", "MetricsSampled",
                         "MetricsSampledDuration", "MetricsString", "MetricsInt"}));
}

TEST(TelemetryMetricClasses, CreationByTypeNameIgnoresCaseButNotLength) {
    std::vector<std::unique_ptr<MetricInterface>> prototypes;
    telemetry::createMetricPrototypes(prototypes);
    const auto counted = telemetry::createMetricByType(prototypes, "metricscounted");
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->typeName(), "MetricsCounted");
    EXPECT_EQ(metricFullForm(*counted), "{}");
    // The counter prototype counts one.
    EXPECT_EQ(metricFullForm(*telemetry::createMetricByType(prototypes, "METRICCOUNTED")), "1");
    EXPECT_EQ(telemetry::createMetricByType(prototypes, "MetricDouble"), nullptr);
    EXPECT_EQ(telemetry::createMetricByType(prototypes, "MetricInt "), nullptr);
    EXPECT_EQ(telemetry::createMetricByType(prototypes, ""), nullptr);
}

TEST(TelemetryMetricClasses, AggregationReplacesValuesAddsCountersAndCombinesSamples) {
    using Seconds = std::chrono::duration<double>;
    struct Case {
        std::unique_ptr<MetricInterface> held;
        std::unique_ptr<MetricInterface> added;  // null: aggregate(nullptr)
        const char* expected;                    // the held metric's full form afterwards
    };
    const auto make = [](auto metric) -> std::unique_ptr<MetricInterface> {
        return std::make_unique<decltype(metric)>(std::move(metric));
    };
    std::vector<Case> cases;
    cases.push_back({make(telemetry::MetricInt(Value<long long>{1})),
                     make(telemetry::MetricInt(Value<long long>{-2})), "-2"});
    cases.push_back({make(telemetry::MetricDouble(Value<double>{1.5})),
                     make(telemetry::MetricDouble(Value<double>{0.25})), "0.25"});
    cases.push_back({make(telemetry::MetricString(Value<std::string>{"a"})),
                     make(telemetry::MetricString(Value<std::string>{"b"})), R"("b")"});
    cases.push_back({make(telemetry::MetricCounted()),
                     make(telemetry::MetricCounted(Counter<long long>{4})), "5"});
    cases.push_back({make(telemetry::MetricSampled(IntSample::observation(5, 16))),
                     make(telemetry::MetricSampled(IntSample::observation(7, 24))),
                     R"({"outFields":16,"counter":2,"sum":12,"min":5,"max":7,"avg":6})"});
    cases.push_back({make(telemetry::MetricSampled()),
                     make(telemetry::MetricSampled(IntSample::observation(3, 24))),
                     R"({"outFields":24,"counter":1,"sum":3,"min":3,"max":3,"avg":3})"});
    cases.push_back({make(telemetry::MetricSampledDuration(
                         Sample<Seconds>::observation(Seconds(0.5), Sample<Seconds>::kAvgField))),
                     make(telemetry::MetricSampledDuration(
                         Sample<Seconds>::observation(Seconds(1.5), Sample<Seconds>::kAvgField))),
                     R"({"outFields":16,"counter":2,"sum":2,"min":0.5,"max":1.5,"avg":1})"});
    cases.push_back(
        {make(telemetry::MetricsCounted("a", Counter<long long>{2})),
         [] {
             telemetry::MetricsCounted other("a", Counter<long long>{1});
             other.aggregate(
                 std::make_unique<telemetry::MetricsCounted>("b", Counter<long long>{1}).get());
             return std::make_unique<telemetry::MetricsCounted>(other);
         }(),
         R"({"a":3,"b":1})"});
    cases.push_back({make(telemetry::MetricsInt("a", Value<long long>{1})),
                     make(telemetry::MetricsInt("a", Value<long long>{9})), R"({"a":9})"});
    cases.push_back({make(telemetry::MetricsCountedDuration("t", Counter<Seconds>{Seconds(1.5)})),
                     make(telemetry::MetricsCountedDuration("t", Counter<Seconds>{Seconds(0.25)})),
                     R"({"t":1.75})"});
    cases.push_back({make(telemetry::MetricsSampled("k", IntSample::observation(5, 24))),
                     make(telemetry::MetricsSampled("k", IntSample::observation(7, 24))),
                     R"({"k":{"outFields":24,"counter":2,"sum":12,"min":5,"max":7,"avg":6}})"});
    // Another class, or none, changes nothing.
    cases.push_back({make(telemetry::MetricInt(Value<long long>{3})),
                     make(telemetry::MetricCounted(Counter<long long>{4})), "3"});
    cases.push_back({make(telemetry::MetricsCounted("a", Counter<long long>{2})),
                     make(telemetry::MetricsInt("a", Value<long long>{5})), R"({"a":2})"});
    cases.push_back({make(telemetry::MetricCounted()), nullptr, "1"});

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Case& c : cases) {
        c.held->aggregate(c.added.get());
        pairs.emplace_back(metricFullForm(*c.held), c.expected);
    }
    const std::vector<std::string> same = sameJsonValues(pairs);
    ASSERT_EQ(same.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(same[i], "True") << pairs[i].first << " vs " << pairs[i].second;
    }
}

TEST(TelemetryMetricClasses, RecordsCarryTheSelectedSampleMembersAndOneDocumentPerEntry) {
    const IntSample merged{2, 12, 5, 7, 6.0, IntSample::kDefaultFields};
    struct Case {
        std::unique_ptr<MetricInterface> metric;
        std::vector<std::string> records;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<telemetry::MetricSampled>(merged),
                     {"{\r\n\"X\": {\r\n\"max\": 7,\r\n\"avg\": 6\r\n}\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricSampled>(IntSample{0, 0, 0, 0, 0.0, 16}),
                     {"{\r\n\"X\": {}\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricSampled>(IntSample{2, 12, 5, 7, 6.0, 0}),
                     {"{\r\n\"X\": {}\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricDouble>(Value<double>{1234567.5}),
                     {"{\r\n\"X\": 1.23457e+06\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricsString>("k", Value<std::string>{"v"}),
                     {"{\r\n\"X\": {\r\n\"id\": \"k\",\r\n\"value\": \"v\"\r\n}\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricsSampled>("k", merged),
                     {"{\r\n\"X\": {\r\n\"id\": \"k\",\r\n\"value\": {\r\n\"max\": 7,\r\n\"avg\": "
                      "6\r\n}\r\n}\r\n}"}});
    cases.push_back({std::make_unique<telemetry::MetricsInt>(), {}});
    for (const Case& c : cases) {
        EXPECT_EQ(c.metric->toRecords("X"), c.records) << c.metric->typeName();
    }

    telemetry::MetricsCounted two("a", Counter<long long>{3});
    two.aggregate(std::make_unique<telemetry::MetricsCounted>("b", Counter<long long>{}).get());
    std::string joined;
    for (const std::string& record : two.toRecords("Agent/Hits")) {
        joined += record + "\n\n";
    }
    EXPECT_EQ(test_support::runPython(
                  "import json, sys\n"
                  "docs = [json.loads(d) for d in sys.stdin.read().split('\\n\\n') if d]\n"
                  "for d in sorted(docs, key=lambda d: d['Agent/Hits']['id']):\n"
                  "    print(d['Agent/Hits']['id'], d['Agent/Hits']['value'], len(d))\n",
                  joined),
              (std::vector<std::string>{"a 3 1", "b 1 1"}));
}

TEST(TelemetryMetricClasses, ModuleKeyedRecordsNameOnlyTheHashesTheyHave) {
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const auto onlySha1 = UniqueModuleIdentifier::fromHexText(sha1.data(), sha1.size());
    const auto onlySha256 = UniqueModuleIdentifier::fromHexText(sha256.data(), sha256.size());
    telemetry::MetricsUmidCounted counted(onlySha256, Counter<long long>{2});
    counted.aggregate(
        std::make_unique<telemetry::MetricsUmidCounted>(
            UniqueModuleIdentifier(onlySha1.sha1(), onlySha256.sha256()), Counter<long long>{5})
            .get());
    counted.aggregate(std::make_unique<telemetry::MetricsUmidCounted>(UniqueModuleIdentifier(),
                                                                      Counter<long long>{})
                          .get());
    counted.aggregate(
        std::make_unique<telemetry::MetricsUmidCounted>(onlySha256, Counter<long long>{1}).get());
    ASSERT_EQ(counted.entries().size(), 3U);

    std::string joined;
    for (const std::string& record : counted.toRecords("Server/Modules")) {
        joined += record + "\n\n";
    }
    EXPECT_EQ(
        test_support::runPython(
            "import json, sys\n"
            "docs = [json.loads(d)['Server/Modules'] for d in sys.stdin.read().split('\\n\\n') "
            "if d]\n"
            "for d in sorted(docs, key=lambda d: d['value']):\n"
            "    print(d.get('sha1', '-'), d.get('sha256', '-'), d['value'])\n",
            joined),
        (std::vector<std::string>{
            "- BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD 3",
            "A9993E364706816ABA3E25717850C26C9CD0D89D "
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD 5"}));

    // No full form of its own: an empty object, so that a document holding it stays JSON;
    // nor can it be read back.
    JsonSerializer writer(true, "");
    writer.beginObject();
    writer << ISerializer::key("Server/Modules");
    telemetry::serializeMetricWithType(writer, counted);
    writer.endObject();
    EXPECT_EQ(test_support::runPython("import json, sys\n"
                                      "print(json.loads(sys.stdin.read())['Server/Modules'])\n",
                                      writer.str()),
              (std::vector<std::string>{"{'type': 'MetricsUmidCounted', 'value': {}}"}));
    EXPECT_FALSE(counted.deserialize(parseJsonText(R"({"x": 1})", true).get()));
}

TEST(TelemetryMetricClasses, SamplesReadRavgInPlaceOfSumButNotBoth) {
    struct Case {
        const char* json;
        bool read;
        long long sum;
        double avg;
    };
    const Case cases[] = {
        {R"({"counter": 2, "ravg": 10, "min": 1, "max": 9})", true, 10, 5.0},
        {R"({"counter": 2, "sum": 10, "ravg": 10, "min": 1, "max": 9})", false, 10, 5.0},
        {R"({"counter": 2, "sum": 10, "min": 1, "max": 9, "avg": 4.5})", true, 10, 4.5},
        // integers only: a fractional sum does not read
        {R"({"counter": 2, "sum": 1.5, "min": 1, "max": 9})", false, 0, 0.0},
    };
    for (const Case& c : cases) {
        telemetry::MetricSampled metric;
        EXPECT_EQ(metric.deserialize(parseJsonText(c.json, true).get()), c.read) << c.json;
        EXPECT_EQ(metric.kind().sum, c.sum) << c.json;
        EXPECT_DOUBLE_EQ(metric.kind().avg, c.avg) << c.json;
    }
}

TEST(TelemetryMetricClasses, KeyedDurationsReadUnitsAndSkipOnlyTheMalformedMember) {
    using Seconds = std::chrono::duration<double>;
    telemetry::MetricsCountedDuration durations;
    ASSERT_TRUE(durations.deserialize(parseJsonText(R"({"ms": {"unit": "ms", "value": 1500},
        "us": {"unit": "us", "value": 250}, "plain": 2, "s": {"unit": "s", "value": 1},
        "bad": {"unit": 3, "value": 1}, "text": "1"})",
                                                    true)
                                          .get()));
    std::vector<std::pair<std::string, double>> read;
    for (const auto& [key, total] : durations.entries()) {
        read.emplace_back(key, total.count.count());
    }
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::pair<std::string, double>>{
                        {"ms", 1.5}, {"plain", 2.0}, {"us", 0.00025}}));

    // A single metric passes the malformed duration on.
    telemetry::MetricSampledDuration single;
    EXPECT_THROW(
        single.deserialize(
            parseJsonText(R"({"counter": 1, "sum": {"unit": "sec", "value": "1"}})", true).get()),
        JsonParserError);
    EXPECT_FALSE(telemetry::MetricsInt().deserialize(parseJsonText("{}", true).get()));
    Seconds seconds{};
    EXPECT_FALSE(telemetry::tryGetJsonDuration(nullptr, seconds));
}

}  // namespace
