#include "ETWMonitorCommon/events/AlarmSeverity.h"

#include <gtest/gtest.h>

TEST(AlarmSeverity, ScoreFromSeverity) {
    const struct {
        std::int32_t severity;
        std::int32_t score;
    } cases[] = {{1, 20}, {2, 55}, {3, 85}, {0, 0}, {4, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(scoreFromSeverity(c.severity), c.score) << c.severity;
    }
}

TEST(AlarmSeverity, SeverityFromScoreBoundaries) {
    const struct {
        std::int32_t score;
        std::int32_t severity;
    } cases[] = {{0, 0},   {1, 1},   {39, 1}, {40, 2},        {69, 2},       {70, 3},
                 {100, 3}, {101, 0}, {-1, 0}, {INT32_MIN, 0}, {INT32_MAX, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(severityFromScore(c.score), c.severity) << c.score;
    }
}

TEST(AlarmSeverity, ScoreOfALevelMapsBackToIt) {
    for (std::int32_t severity = 1; severity <= 3; ++severity) {
        EXPECT_EQ(severityFromScore(scoreFromSeverity(severity)), severity);
    }
}
