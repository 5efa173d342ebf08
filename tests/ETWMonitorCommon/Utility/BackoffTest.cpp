#include "ETWMonitorCommon/Utility/Backoff.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using utils::Duration;

TEST(Backoff, WithoutJitterGrowsAndCaps) {
    utils::Backoff backoff(1s, 10s, 0.0F, 4.0F);
    for (const Duration expected : {Duration(1s), Duration(4s), Duration(10s), Duration(10s)}) {
        EXPECT_EQ(backoff.next(), expected);
    }
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1s);
    EXPECT_EQ(backoff.next(), 4s);
}

TEST(Backoff, JitterDrawsWithinRangeAroundUnjitteredDelay) {
    // Growth follows the capped delay, never the drawn one: 1 s, 4 s, then 10 s forever.
    const Duration centres[] = {1s, 4s, 10s, 10s};
    bool varied = false;
    for (int run = 0; run < 50; ++run) {
        utils::Backoff backoff(1s, 10s, 0.5F, 4.0F);
        for (const Duration centre : centres) {
            const Duration d = backoff.next();
            EXPECT_GE(d, centre / 2);
            EXPECT_LE(d, centre * 3 / 2);
            varied = varied || d != centre;
        }
    }
    EXPECT_TRUE(varied);
}

TEST(Backoff, ExtremeParametersStayDefined) {
    utils::Backoff nanJitter(1s, 10s, std::nanf(""), 2.0F);
    EXPECT_EQ(nanJitter.next(), 1s);

    utils::Backoff negativeJitter(1s, 10s, -0.5F, 1.0F);
    const Duration d = negativeJitter.next();
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 1500ms);

    const Duration huge(std::numeric_limits<std::int64_t>::max());
    utils::Backoff unbounded(huge / 2, huge, 2.0F, 4.0F);
    for (int i = 0; i < 3; ++i) {
        unbounded.next();  // saturates instead of overflowing
    }
    utils::Backoff saturated(huge, huge, 0.0F, 4.0F);
    saturated.next();
    EXPECT_EQ(saturated.next(), huge);
}
