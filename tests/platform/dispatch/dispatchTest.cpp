// The dispatch semaphores under the platform layer's semaphores: a wait with a deadline ends at
// the deadline when nothing is signalled and at once when something is, and the time values
// saturate instead of wrapping.

#include "platform/dispatch/dispatch.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

using DispatchTestClock = std::chrono::steady_clock;

std::int64_t millisecondsSince(DispatchTestClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(DispatchTestClock::now() - start)
        .count();
}

TEST(DispatchSemaphore, AWaitWithADeadlineEndsAtItWhenNothingIsSignalled) {
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
    ASSERT_NE(semaphore, nullptr);
    const auto start = DispatchTestClock::now();
    EXPECT_NE(dispatch_semaphore_wait(semaphore,
                                      dispatch_time(DISPATCH_TIME_NOW, 100 * NSEC_PER_MSEC)),
              0);
    const std::int64_t waited = millisecondsSince(start);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 2000);
    // Nothing was taken by the wait that ran out.
    EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
    dispatch_release(semaphore);
}

TEST(DispatchSemaphore, AWaitWithADeadlineEndsWhenAnotherThreadSignals) {
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
    ASSERT_NE(semaphore, nullptr);
    const auto start = DispatchTestClock::now();
    std::thread signaller([semaphore] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dispatch_semaphore_signal(semaphore);
    });
    EXPECT_EQ(dispatch_semaphore_wait(semaphore,
                                      dispatch_time(DISPATCH_TIME_NOW, 10'000 * NSEC_PER_MSEC)),
              0);
    EXPECT_LT(millisecondsSince(start), 5000);
    signaller.join();
    // The signal was one unit, and the wait took it.
    EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
    dispatch_release(semaphore);
}

TEST(DispatchSemaphore, CountsUnitsAndRefusesANegativeStart) {
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(2);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER), 0);
    EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_signal(semaphore), 0);  // nobody waited
    EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
    dispatch_release(semaphore);
}

TEST(DispatchTime, SaturatesAtForeverAndStaysAfterNow) {
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, INT64_MAX), DISPATCH_TIME_FOREVER);
    const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
    EXPECT_GT(now, DISPATCH_TIME_NOW);
    EXPECT_EQ(dispatch_time(now, 1'000), now + 1'000);
    EXPECT_EQ(dispatch_time(now, -1'000), now - 1'000);
    // Back past the clock's start is its first nanosecond, not "now".
    EXPECT_EQ(dispatch_time(5, -10), 1u);
}

}  // namespace
