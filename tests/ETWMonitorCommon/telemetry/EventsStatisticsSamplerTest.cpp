#include "ETWMonitorCommon/telemetry/EventsStatisticsSampler.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

using telemetry::EventsStatisticsDataPoint;
using telemetry::EventsStatisticsSampler;

constexpr const char* kLinePrefix = "2026-03-10 10:00:07 140234 Info: Events Statistics";

class StatisticsSamplerTest : public ::testing::Test {
protected:
    EventsStatisticsSampler samplerOf(const std::string& content) {
        test_support::writeFile(dir.path() / "log.txt", content);
        return EventsStatisticsSampler(boost::filesystem::path((dir.path() / "log.txt").string()));
    }
    test_support::TempDir dir;
};

TEST_F(StatisticsSamplerTest, ReadsTheKeyedFieldsOfStatisticsLinesOnly) {
    auto sampler = samplerOf(
        "2026-03-10 09:59:00 1 Info: Started\n"
        "short\n"
        "2026-03-10 10:00:07 1 Info: Overall Events Statistics, From:, 2026-03-10 10:00:00\n" +
        std::string(kLinePrefix) +
        ", From:, 2026-03-10 10:00:00, To:, 2026-03-10 10:00:05.25, Duration (s):, 5, Events Per "
        "Second:, 0.600, Events:, 3, File:, 2, Process:, 1, File:, 4, MultipleFilesChanged:, 9, "
        "Encountered invalid event timestamp: 2100-01-01 00:00:00.000000, Batch Size (bytes):, "
        "100\n" +
        kLinePrefix + "\n" + kLinePrefix + ",From:, 2026-03-10 10:00:00,Events:, 3\n" +
        kLinePrefix + ", From:, yesterday, Duration (s):, x, Batch Size (bytes):\n");

    const auto full = sampler.next();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->statistic.getFrom(), utils::toTimePoint(1'773'136'800'000'000));
    EXPECT_EQ(full->statistic.getTo(), utils::toTimePoint(1'773'136'805'250'000));
    EXPECT_EQ(full->duration, 5);
    EXPECT_EQ(full->batchSize, 100);
    EXPECT_EQ(full->statistic.getTotal(), 3u);
    EXPECT_EQ(full->statistic.getCount(1), 4u);  // the later of a repeated key
    EXPECT_EQ(full->statistic.getCount(6), 1u);
    EXPECT_EQ(full->statistic.getCount(27), 9u);

    // Nothing after the mark, and fields without their blank, match no key.
    for (int i = 0; i < 2; ++i) {
        const auto bare = sampler.next();
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->statistic.toString(), telemetry::EventsStatistic().toString());
        EXPECT_EQ(bare->duration, 0);
        EXPECT_EQ(bare->batchSize, 0);
    }

    const auto unreadable = sampler.next();
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->statistic.getFrom(), utils::toTimePoint(0));
    EXPECT_EQ(unreadable->duration, 0);
    EXPECT_EQ(unreadable->batchSize, 0);

    EXPECT_FALSE(sampler.next());
    EXPECT_FALSE(sampler.next());
}

TEST_F(StatisticsSamplerTest, ACounterThatIsNoNumberThrows) {
    const struct {
        const char* line;
        bool outOfRange;
    } cases[] = {
        {", Events:, many", false},
        {", Events:", false},
        {", Events:, 18446744073709551616", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto sampler = samplerOf(std::string(kLinePrefix) + c.line + "\n");
        if (c.outOfRange) {
            EXPECT_THROW(sampler.next(), std::out_of_range);
        } else {
            EXPECT_THROW(sampler.next(), std::invalid_argument);
        }
    }
}

TEST_F(StatisticsSamplerTest, AFileThatCannotBeOpenedYieldsNothing) {
    EventsStatisticsSampler sampler(boost::filesystem::path((dir.path() / "missing").string()));
    EXPECT_FALSE(sampler.isOpen());
    EXPECT_FALSE(sampler.next());
    EXPECT_TRUE(samplerOf("no statistics here\n").isOpen());
    EXPECT_FALSE(samplerOf("no statistics here\n").next());
}

}  // namespace
