// Keyed counters as the rule hit metric uses them: merging, the structured form read back
// by python3's json, and reading it from parsed JSON.

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

#include <algorithm>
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
