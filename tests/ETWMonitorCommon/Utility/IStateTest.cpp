/*
 * Calls expireIfOlderThan with limits above and below the state's age and counts how often the
 * hook runs.
 */
#include "ETWMonitorCommon/Utility/IState.h"

#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(IState, ExpiresOncePerAge) {
    struct Counting : IState {
        int expired = 0;
        void expire() override { ++expired; }
    } state;
    state.expireIfOlderThan(1h);
    EXPECT_EQ(state.expired, 0) << "a new state is not stale";
    std::this_thread::sleep_for(3ms);
    state.expireIfOlderThan(1ms);
    EXPECT_EQ(state.expired, 1);
    state.expireIfOlderThan(1h);
    EXPECT_EQ(state.expired, 1);

    struct Plain : IState {
    } plain;
    // A negative limit makes even a brand-new state too old, so the base hook is reached.
    plain.expireIfOlderThan(-1us);  // the base does nothing
}
