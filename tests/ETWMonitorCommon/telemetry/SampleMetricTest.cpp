// The duration sample metric: merging, its full JSON form read back, and its record form.

#include "ETWMonitorCommon/telemetry/SampleMetric.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

namespace {

using DurationSample = telemetry::Sample<std::chrono::duration<double>>;
using Seconds = DurationSample::Seconds;

DurationSample readSample(const std::string& json, bool* read) {
    DurationSample sample;
    const auto node = parseJsonText(json, true);
    *read = sample.deserialize(node.get());
    return sample;
}

TEST(DurationSample, MergingAddsCountsAndSumsAndKeepsTheExtremes) {
    DurationSample merged = DurationSample::observation(Seconds(2.0), DurationSample::kAvgField);
    merged.aggregate(DurationSample::observation(Seconds(1.0), DurationSample::kDefaultFields));
    EXPECT_EQ(merged, (DurationSample{2, Seconds(3.0), Seconds(1.0), Seconds(2.0), Seconds(1.5),
                                      DurationSample::kAvgField}));

    DurationSample withNan = DurationSample::observation(
        Seconds(std::numeric_limits<double>::quiet_NaN()), DurationSample::kAvgField);
    withNan.aggregate(DurationSample::observation(Seconds(0.5), DurationSample::kAvgField));
    EXPECT_TRUE(std::isnan(withNan.min.count()));
    merged.aggregate(withNan);
    EXPECT_DOUBLE_EQ(merged.min.count(), 1.0);
    EXPECT_EQ(merged.count, 4);
}

TEST(DurationSample, TheFullFormReadsBack) {
    const DurationSample written{3, Seconds(4.5), Seconds(0.5), Seconds(2.5), Seconds(1.5), 12};
    JsonSerializer serializer(true, "");
    written.serialize(serializer);
    EXPECT_EQ(serializer.str(),
              R"({"outFields": 12,"counter": 3,"sum": 4.5,"min": 0.5,"max": 2.5,"avg": 1.5})");
    bool read = false;
    EXPECT_EQ(readSample(serializer.str(), &read), written);
    EXPECT_TRUE(read);
}

TEST(DurationSample, ReadingTakesRavgForSumButNotBothAndFillsTheMissingMembers) {
    const struct {
        const char* json;
        bool read;
        std::int32_t outFields;
        double sum;
        double avg;
    } cases[] = {
        {R"({"counter": 2, "ravg": 3.0, "min": 1.0, "max": 2.0})", true, 24, 3.0, 1.5},
        {R"({"counter": 2, "sum": 3.0, "ravg": 3.0, "min": 1.0, "max": 2.0})", false, 24, 3.0, 1.5},
        {R"({"counter": 2, "sum": 3.0, "min": 1.0})", false, 24, 3.0, 1.5},
        {R"({"outFields": 2, "counter": 0, "sum": {"unit": "ms", "value": 1500}, "min": 0,
             "max": {"unit": "us", "value": 7}})",
         true, 2, 1.5, 0.0},
        {R"({"counter": 1, "sum": {"unit": "s", "value": 1}, "min": 1, "max": 1})", false, 24, 0.0,
         0.0},
        {R"([1, 2])", false, 0, 0.0, 0.0},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.json);
        bool read = true;
        const DurationSample sample = readSample(one.json, &read);
        EXPECT_EQ(read, one.read);
        EXPECT_EQ(sample.outFields, one.outFields);
        EXPECT_DOUBLE_EQ(sample.sum.count(), one.sum);
        EXPECT_DOUBLE_EQ(sample.avg.count(), one.avg);
    }
    bool read = false;
    EXPECT_THROW(readSample(R"({"counter": 1, "sum": {"unit": 3, "value": 1}})", &read),
                 JsonParserError);
}

TEST(DurationSample, TheRecordHoldsOnlyTheSelectedMembers) {
    const struct {
        DurationSample sample;
        const char* record;
    } cases[] = {
        {{2, Seconds(3.0), Seconds(1.0), Seconds(2.0), Seconds(1.5), 12},
         "{\r\n\"Agent/X\": {\r\n\"min\": 1,\r\n\"max\": 2\r\n}\r\n}"},
        {{1, Seconds(1234567.5), Seconds(1234567.5), Seconds(1234567.5), Seconds(1234567.5), 16},
         "{\r\n\"Agent/X\": {\r\n\"avg\": 1.23457e+06\r\n}\r\n}"},
        {{0, Seconds(0), Seconds(0), Seconds(0), Seconds(0), 17},
         "{\r\n\"Agent/X\": {\r\n\"counter\": 0\r\n}\r\n}"},
    };
    for (const auto& one : cases) {
        EXPECT_EQ(one.sample.toRecords("Agent/X"), std::vector<std::string>{one.record});
    }
}

}  // namespace
