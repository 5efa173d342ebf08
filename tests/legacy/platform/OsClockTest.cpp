#include "legacy/platform/OsClock.h"

#include <signal.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "legacy/OsTime.h"
#include "legacy/platform/OsLocks.h"
#include "legacy/platform/OsThread.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::int64_t wallClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(OsClock, DeadlinesCarryAndBorrowWholeSeconds) {
    struct Case {
        std::int64_t seconds;
        std::int64_t microseconds;
        std::int64_t milliseconds;
        OsDeadline expected;
    };
    const Case cases[] = {
        {1000, 700'000, 1500, {1002, 200'000'000}}, {1000, 0, 0, {1000, 0}},
        {1000, 999'999, 1, {1001, 999'000}},        {1000, 100, -1, {999, 999'100'000}},
        {1000, 0, -1500, {998, 500'000'000}},
    };
    for (const Case& c : cases) {
        OsDeadline deadline{};
        OsDeadlineAfter(&deadline, c.seconds, c.microseconds, c.milliseconds);
        EXPECT_EQ(deadline.seconds, c.expected.seconds) << c.microseconds << " " << c.milliseconds;
        EXPECT_EQ(deadline.nanoseconds, c.expected.nanoseconds)
            << c.microseconds << " " << c.milliseconds;
    }

    // From now: on the wall clock, 1.5 s on.
    const std::int64_t before = wallClockMicroseconds();
    OsDeadline deadline{};
    OsDeadlineFromNow(&deadline, 1500);
    const std::int64_t after = wallClockMicroseconds();
    const std::int64_t at = deadline.seconds * 1'000'000 + deadline.nanoseconds / 1000;
    EXPECT_GE(at, before + 1'500'000);
    EXPECT_LE(at, after + 1'500'000);
}

TEST(OsClock, ReadsTheWallClockAndMeasuresElapsedTime) {
    EXPECT_EQ(OsElapsed(10, 7), 0U);
    EXPECT_EQ(OsElapsed(7, 10), 3U);

    const std::int64_t before = wallClockMicroseconds();
    const std::uint64_t now = OsGetTimeMicroseconds();
    const std::uint64_t fileTime = OsGetSystemTimeAsFileTime();
    const std::uint64_t ticks = OsTickMilliseconds();
    const std::int64_t after = wallClockMicroseconds();
    EXPECT_GE(static_cast<std::int64_t>(now), before);
    EXPECT_LE(static_cast<std::int64_t>(now), after);
    EXPECT_GE(fileTime, UnixTimeToFileTime(before / 1'000'000) + before % 1'000'000 * 10);
    EXPECT_LE(fileTime, UnixTimeToFileTime(after / 1'000'000) + after % 1'000'000 * 10);
    EXPECT_GE(static_cast<std::int64_t>(ticks), before / 1000);
    EXPECT_LE(static_cast<std::int64_t>(ticks), after / 1000);
    const auto start = static_cast<std::uint32_t>(OsTickMilliseconds() - 300);
    EXPECT_GE(OsElapsedMilliseconds(start), 300);
    EXPECT_LT(OsElapsedMilliseconds(start), 10'000);
}

void ignoreSignal(int) {}

struct SleepRun {
    OsSemaphore* started = OsSemaphoreCreate(0);
    std::chrono::nanoseconds slept{};
    ~SleepRun() { OsSemaphoreFree(started); }
};

std::uintptr_t sleepsFor300Ms(void* argument) {
    auto* run = static_cast<SleepRun*>(argument);
    OsSemaphoreSignal(run->started);
    const auto start = steady_clock::now();
    OsSleep(300);
    run->slept = steady_clock::now() - start;
    return 0;
}

TEST(OsClock, SleepsTheWholeTimeThroughSignals) {
    // A handler without SA_RESTART: the signal interrupts the sleep.
    struct sigaction quiet {};
    quiet.sa_handler = ignoreSignal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);
    SleepRun run;
    OsThread* sleeper = OsThreadCreate(sleepsFor300Ms, &run);
    ASSERT_NE(sleeper, nullptr);
    OsSemaphoreWaitForever(run.started);
    for (int i = 0; i < 5; ++i) {
        OsSleep(20);
        EXPECT_EQ(OsThreadKill(sleeper, SIGUSR1), 0);
    }
    OsThreadJoin(sleeper, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(run.slept, milliseconds(300));
}

}  // namespace
