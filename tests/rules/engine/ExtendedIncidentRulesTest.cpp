/*
 * Exercises the lookup, default and search functions behind threshold and sequence rules without
 * an engine. The two search tests are tables: each row is turned into a hit or step list, a cursor
 * over it goes into the search, and the returned iterators are compared as distances from the
 * start of the list. A search is expected to give a half-open range, or the end iterator twice
 * when nothing qualifies. It also moves the caller's cursor, so the tests check the cursor's final
 * position next to the result.
 */
#include "rules/engine/ExtendedIncidentRules.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "rules/engine/ExtendedIncidentSearch.h"

namespace {

using namespace hvr;

// The lookups are case-sensitive: "process" gives none and "Category" gives nullopt, although
// "Process" and "category" are known.
TEST(IncidentDefinitions, NamesDefaultsAndCardinality) {
    EXPECT_EQ(aggregationKindFromName("Process"), AggregationKind::Process);
    EXPECT_EQ(aggregationKindFromName("ParentProcess"), AggregationKind::ParentProcess);
    EXPECT_EQ(aggregationKindFromName("Computer"), AggregationKind::Computer);
    EXPECT_EQ(aggregationKindFromName("process"), AggregationKind::none);
    EXPECT_EQ(threshold::cardinalityDimensionFromName("parentProcessCommandLine"), 6);
    EXPECT_EQ(threshold::cardinalityDimensionFromName("category"), 8);
    EXPECT_EQ(threshold::cardinalityDimensionFromName("Category"), std::nullopt);

    threshold::Cardinality cardinality;
    cardinality.setLimit(2, 3);
    cardinality.setLimit(4, 2);
    EXPECT_EQ(cardinality.largestLimit(), 3u);
    // A dimension without a limit of its own reports 1, so the loop expects 3 at index 2, 2 at
    // index 4 and 1 elsewhere.
    for (const auto& [value, index] : cardinality.limits()) {
        EXPECT_EQ(value, index == 2 ? 3u : index == 4 ? 2u : 1u) << index;
    }

    // The kind number equals the variant's which(): 2 is a threshold definition and 1 a sequence.
    // Kind 3 falls back to alternative 0, the same as a default-constructed definition, which does
    // not count as an extended rule.
    const ExtendedIncidentDefinition thresholdDefault = defaultDefinitionOfKind(2);
    ASSERT_EQ(thresholdDefault.which(), 2);
    const auto& t = boost::get<threshold::ThresholdRuleDefinition>(thresholdDefault);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.interval, 60'000'000u);
    EXPECT_TRUE(t.aggregateOn.empty());
    EXPECT_EQ(t.cardinality, threshold::Cardinality());
    const ExtendedIncidentDefinition sequenceDefault = defaultDefinitionOfKind(1);
    const auto& s = boost::get<sequence::SequenceRuleDefinition>(sequenceDefault);
    EXPECT_EQ(std::tie(s.count, s.maxSpan, s.stepIndex, s.stepCount),
              std::make_tuple(1, std::uint64_t{60'000'000}, 0, 1));
    EXPECT_EQ(defaultDefinitionOfKind(3).which(), 0);

    EXPECT_TRUE(isExtendedIncidentRule(thresholdDefault));
    EXPECT_TRUE(isExtendedIncidentRule(defaultDefinitionOfKind(1)));
    EXPECT_FALSE(isExtendedIncidentRule(ExtendedIncidentDefinition()));

    // The kind is written as the bare which() number, so reordering the variant's alternatives
    // would change the JSON.
    JsonSerializer json(true, "");
    json.beginObject();
    serializeDefinitionKind(json, "kind", thresholdDefault);
    json.endObject();
    EXPECT_EQ(json.str(), R"({"kind": 2})");
}

// A hit ordered by time, then by process. The set in the window test relies on this order to hand
// hits over by time, and two hits with equal time and process would collapse into one.
struct SampleHit {
    std::int64_t time;
    std::string process;
    friend bool operator<(const SampleHit& a, const SampleHit& b) {
        return std::tie(a.time, a.process) < std::tie(b.time, b.process);
    }
};

// Dimension 2 varies with the hit and the others give one constant. A limit above 1 on another
// dimension can therefore not be met, however many hits there are.
std::string sampleHitValue(const SampleHit& hit, int dimension) {
    return dimension == 2 ? hit.process : std::string("same");
}

// One second in the time unit of the hits, so the default interval of 60'000'000 checked above is
// one minute.
constexpr std::int64_t kSecond = 1'000'000;

TEST(ThresholdWindow, FindsTheFirstQualifyingWindow) {
    struct WindowCase {
        const char* label;
        std::vector<SampleHit> hits;
        std::uint32_t count;
        std::uint32_t processLimit;
        std::uint32_t moduleLimit;
        int first;  // index of the window's first hit, -1 for none
        int end;    // index after its last hit
    };
    // In "gaps too wide" the three hits span 61 s against an interval of 60 s. "one process only"
    // has enough hits but one distinct process where two are needed. Four hits cannot hold the
    // five distinct values of "largest limit above the hits". "later window" drops the hit at 0
    // and returns the hits at 100 s and 110 s, indexes 1 to 3. The last row shows that a span of
    // exactly 60 s still counts.
    const std::vector<WindowCase> cases = {
        {"gaps too wide", {{0, "a"}, {30 * kSecond, "a"}, {61 * kSecond, "a"}}, 3, 1, 1, -1, 3},
        {"one process only", {{0, "a"}, {10 * kSecond, "a"}, {20 * kSecond, "a"}}, 3, 2, 1, -1, 3},
        {"two processes", {{0, "a"}, {10 * kSecond, "b"}, {20 * kSecond, "a"}}, 3, 2, 1, 0, 3},
        {"largest limit above the hits", {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, 1, 1, 5, -1, 4},
        {"later window",
         {{0, "a"}, {100 * kSecond, "a"}, {110 * kSecond, "b"}, {200 * kSecond, "c"}},
         2,
         1,
         1,
         1,
         3},
        {"exactly the interval", {{0, "a"}, {60 * kSecond, "a"}}, 2, 1, 1, 0, 2},
    };
    for (const WindowCase& c : cases) {
        const std::set<SampleHit> hits(c.hits.begin(), c.hits.end());
        threshold::Cardinality cardinality;
        cardinality.setLimit(2, c.processLimit);
        cardinality.setLimit(4, c.moduleLimit);
        // A named variable rather than a temporary, because the search advances it and its final
        // place is checked below.
        auto cursor = hits.begin();
        const auto [first, last] = threshold::findThresholdWindow(
            cursor, hits.end(), cardinality, 60 * kSecond, c.count, sampleHitValue);
        if (c.first < 0) {
            EXPECT_EQ(first, hits.end()) << c.label;
            EXPECT_EQ(last, hits.end()) << c.label;
        } else {
            EXPECT_EQ(std::distance(hits.begin(), first), c.first) << c.label;
            EXPECT_EQ(std::distance(hits.begin(), last), c.end) << c.label;
        }
        // After a match the cursor stands just past the window: 3 in "later window", with the hit
        // at 200 s still ahead. Without a match it has reached the end.
        EXPECT_EQ(std::distance(hits.begin(), cursor), c.end) << c.label;
    }
}

struct SampleStep {
    std::int32_t stepIndex;
    std::int64_t time;
};

TEST(SequenceChain, FindsTheFirstCompleteChain) {
    struct ChainCase {
        const char* label;
        std::vector<SampleStep> steps;
        std::size_t length;
        int first;  // -1 for none
        int end;
    };
    // In the first row the step 0 at index 1 replaces the one at index 0, so the chain runs from 1
    // to 4. The second row fails because its last step comes 100 s after the first, beyond the 60
    // s span. In the third, steps 2 and 1 have no step 0 before them and are passed over. The
    // fourth shows that steps 0, 1, 2 do not satisfy a length of 2, although they begin with 0, 1.
    const std::vector<ChainCase> cases = {
        {"restart at a second first step", {{0, 0}, {0, 1}, {1, 2}, {2, 3}}, 3, 1, 4},
        {"last step too late", {{0, 0}, {1, kSecond}, {2, 100 * kSecond}}, 3, -1, 3},
        {"leading later steps skipped", {{2, 0}, {1, 1}, {0, 2}, {1, 3}}, 2, 2, 4},
        {"longer chain than asked", {{0, 0}, {1, 1}, {2, 2}}, 2, -1, 3},
        {"empty", {}, 2, -1, 0},
    };
    for (const ChainCase& c : cases) {
        auto cursor = c.steps.begin();
        const auto [first, last] =
            sequence::findSequenceChain(cursor, c.steps.end(), c.length, 60 * kSecond);
        if (c.first < 0) {
            EXPECT_EQ(first, c.steps.end()) << c.label;
            EXPECT_EQ(last, c.steps.end()) << c.label;
        } else {
            EXPECT_EQ(std::distance(c.steps.begin(), first), c.first) << c.label;
            EXPECT_EQ(std::distance(c.steps.begin(), last), c.end) << c.label;
        }
        // As in the window test, the cursor ends where the chain ends, or at the end of the list
        // when there is none, which for the empty list is position 0.
        EXPECT_EQ(std::distance(c.steps.begin(), cursor), c.end) << c.label;
    }
}

}  // namespace
