#include "libwardhook/util/Time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace macOS_hips {
namespace {

TEST(Time, TimespecAndTimevalBecomeSecondsAndTicks) {
    struct Case {
        std::int64_t seconds;
        std::int64_t fraction;  // ns for timespec, µs for timeval
        bool isTimeval;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {1, 999'999'999, false, 19'999'999},  // fractions of 100 ns are cut
        {0, 99, false, 0},
        {1735689600, 123'456'789, false, 17'356'896'001'234'567},
        {2, 5, true, 20'000'050},
        {1735689600, 999'999, true, 17'356'896'009'999'990},
    };
    for (const auto& c : cases) {
        const HighResolutionTimestamp t = c.isTimeval
                                              ? to_timestamp_hires(timeval{c.seconds, c.fraction})
                                              : to_timestamp_hires(timespec{c.seconds, c.fraction});
        EXPECT_EQ(t.seconds, static_cast<std::uint64_t>(c.seconds));
        EXPECT_EQ(t.ticks, c.ticks) << c.seconds << "." << c.fraction;
    }
}

// The wall clock the library sees is the one a test puts in place.
class InjectedClock : public ::testing::Test {
protected:
    static inline timespec now{};
    static inline bool broken = false;
    static int clock(timespec* out) {
        if (broken) {
            return -1;
        }
        *out = now;
        return 0;
    }
    void SetUp() override {
        now = {1735689600, 500'000'050};
        broken = false;
        previous_ = set_realtime_clock(&clock);
    }
    void TearDown() override { set_realtime_clock(previous_); }

private:
    RealtimeClock previous_ = nullptr;
};

TEST_F(InjectedClock, CurrentTimeReadsTheClock) {
    EXPECT_EQ(get_current_time(), (std::pair<std::int64_t, std::int64_t>{1735689600, 500'000'050}));
    EXPECT_EQ(get_current_time_hires(),
              (HighResolutionTimestamp{1735689600, 17'356'896'005'000'000}));
}

TEST_F(InjectedClock, UnreadableClockGivesTheLargestSeconds) {
    broken = true;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(get_current_time(), (std::pair<std::int64_t, std::int64_t>{max, max}));
    EXPECT_EQ(get_current_time_hires().seconds, static_cast<std::uint64_t>(max));
}

TEST(Time, SystemClockIsBackAfterReplacement) {
    const RealtimeClock previous = set_realtime_clock(nullptr);
    const auto [seconds, nanoseconds] = get_current_time();
    timespec reference{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &reference), 0);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(reference.tv_sec), 2.0);
    EXPECT_LT(nanoseconds, 1'000'000'000);
    set_realtime_clock(previous);
}

}  // namespace
}  // namespace macOS_hips
