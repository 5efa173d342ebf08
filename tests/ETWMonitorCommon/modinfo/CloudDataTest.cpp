// The cloud record's derived values, its log text and its JSON form.

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"

namespace {

using cloudutils::CloudData;
using cloudutils::CloudDetectionStatus;

struct PopularityCase {
    std::optional<std::uint64_t> volume;
    std::optional<std::int32_t> popularity;
};

class CloudPopularity : public ::testing::TestWithParam<PopularityCase> {};

TEST_P(CloudPopularity, VolumeRanksAsAPowerOfTen) {
    CloudData data;
    data.volume = GetParam().volume;
    EXPECT_EQ(data.hvPopularity(), GetParam().popularity);
}

INSTANTIATE_TEST_SUITE_P(Volumes, CloudPopularity,
                         ::testing::Values(PopularityCase{std::nullopt, std::nullopt},
                                           PopularityCase{0, 0}, PopularityCase{1, 1},
                                           PopularityCase{10, 2}, PopularityCase{1000, 4},
                                           PopularityCase{1000000000, 10},
                                           PopularityCase{10000000000, 11}, PopularityCase{500, 11},
                                           PopularityCase{2, 11},
                                           PopularityCase{~std::uint64_t{0}, 11}));

TEST(CloudData, UnrecognizedMeansAgeZeroOrNoAge) {
    EXPECT_TRUE(CloudData::defaultRecord().isUnrecognized());
    EXPECT_TRUE(CloudData().isUnrecognized());
    EXPECT_FALSE(CloudData(3, 7, CloudDetectionStatus{0}, 1).isUnrecognized());
}

TEST(CloudData, DefaultRecordRatesAsUnknownAndRare) {
    const CloudData data = CloudData::defaultRecord();
    EXPECT_EQ(data.hvReputation(), 3);
    EXPECT_EQ(data.hvPopularity(), 1);
    EXPECT_EQ(data, CloudData(0, 7, CloudDetectionStatus{0}, 1));
    CloudData partial = data;
    partial.volume.reset();
    EXPECT_NE(partial, data);
}

TEST(CloudData, LogTextShowsAbsentValuesAsNone) {
    EXPECT_EQ(fmt::format("{}", CloudData(5, 12, CloudDetectionStatus{-3}, 100)),
              "age = 5, reputation = 12, status = -3, volume = 100, hvReputation = -2, "
              "hvPopularity = 3");
    CloudData partial;
    partial.reputation = 2;
    EXPECT_EQ(fmt::format("{}", partial),
              "age = NONE, reputation = 2, status = NONE, volume = NONE, hvReputation = NONE, "
              "hvPopularity = NONE");
}

TEST(CloudData, VerdictPrintsAsItsNumberWhateverTheOptions) {
    EXPECT_EQ(fmt::format("{}|{:>6}|{:x}", CloudDetectionStatus{-3}, CloudDetectionStatus{129},
                          CloudDetectionStatus{255}),
              "-3|129|255");
}

TEST(CloudData, JsonFormWritesNullForAbsentMembers) {
    JsonSerializer full(true, "");
    cloudutils::writeCloudData(
        full, CloudData(4294967295u, 7, CloudDetectionStatus{-1}, 18446744073709551615ull));
    EXPECT_EQ(full.str(),
              R"({"age": 4294967295,"reputation": 7,"status": -1,"volume": 18446744073709551615})");

    JsonSerializer partial(true, "");
    CloudData data;
    data.status = CloudDetectionStatus{129};
    cloudutils::writeCloudData(partial, data);
    EXPECT_EQ(partial.str(), R"({"age": null,"reputation": null,"status": 129,"volume": null})");
}

}  // namespace
