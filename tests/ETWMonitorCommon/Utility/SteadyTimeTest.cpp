/*
 * Checks the choice of clock: a given provider is returned itself, not a copy, and null selects
 * one shared default whose time never runs backwards.
 */
#include "ETWMonitorCommon/Utility/SteadyTime.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(SteadyTime, ProviderOrDefault) {
    // This clock stands still at 5 s, so the expected time is exact.
    struct Fixed : utils::steady_time::ITimeProvider {
        utils::steady_time::TimePoint now() const override {
            return utils::steady_time::TimePoint(5s);
        }
    } fixed;
    EXPECT_EQ(&utils::steady_time::providerOrDefault(&fixed), &fixed);
    EXPECT_EQ(utils::steady_time::providerOrDefault(&fixed).now().time_since_epoch(), 5s);

    const utils::steady_time::ITimeProvider& real = utils::steady_time::providerOrDefault(nullptr);
    EXPECT_EQ(&real, &utils::steady_time::providerOrDefault(nullptr));
    const auto first = real.now();
    EXPECT_LE(first, real.now());
}
