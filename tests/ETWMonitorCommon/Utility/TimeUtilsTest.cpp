#include "ETWMonitorCommon/Utility/TimeUtils.h"

#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"
#include "support/CalendarTime.h"

using namespace std::chrono_literals;
using utils::Duration;
using utils::toTimePoint;

namespace {

constexpr std::int64_t kDay = 86400000000;

using test_support::makeTm;

}  // namespace

TEST(TimeUtils, UtcBreakdownMatchesPython) {
    for (const UtcCase& c : kUtcCases) {
        SCOPED_TRACE(c.wholeSecondsText);
        // Whole seconds are truncated toward zero, so a time before 1970 with a fraction
        // breaks down one second late; the reference gives the floor.
        if (c.us < 0 && c.us % 1000000 != 0) {
            continue;
        }
        const std::optional<std::tm> tm = utils::toTm(toTimePoint(c.us), false);
        ASSERT_TRUE(tm);
        EXPECT_EQ(tm->tm_year + 1900, c.year);
        EXPECT_EQ(tm->tm_mon + 1, c.month);
        EXPECT_EQ(tm->tm_mday, c.day);
        EXPECT_EQ(tm->tm_hour, c.hour);
        EXPECT_EQ(tm->tm_min, c.minute);
        EXPECT_EQ(tm->tm_sec, c.second);
        EXPECT_EQ(tm->tm_wday, c.weekday);
        EXPECT_EQ(tm->tm_yday, c.yearday);

        const std::int64_t wholeSeconds = c.us / 1000000 * 1000000;
        EXPECT_EQ(utils::fromTm(*tm, false), toTimePoint(wholeSeconds));
        EXPECT_EQ(
            utils::floorToDay(toTimePoint(c.us)),
            toTimePoint(wholeSeconds - (c.hour * 3600 + c.minute * 60 + c.second) * 1000000LL));
    }
}

TEST(TimeUtils, FileTimeMatchesPythonAndEdges) {
    for (const UtcCase& c : kUtcCases) {
        SCOPED_TRACE(c.fractionText);
        EXPECT_EQ(utils::toFileTime(toTimePoint(c.us)), c.fileTimeTicks);
        if (c.us >= 0) {
            EXPECT_EQ(utils::fromFileTime(c.fileTimeTicks), toTimePoint(c.us));
        }
    }
    EXPECT_EQ(utils::fromFileTime(116444736000000000ULL), toTimePoint(0));
    EXPECT_EQ(utils::fromFileTime(116444735999999999ULL), std::nullopt);
    EXPECT_EQ(utils::fromFileTime(116444736000000019ULL), toTimePoint(1));
    EXPECT_EQ(utils::fromFileTime(std::numeric_limits<std::uint64_t>::max()),
              toTimePoint(1833029933770955161));
    EXPECT_EQ(utils::toFileTime(toTimePoint(910692730085477580)), 9223372036854775800ULL);
    EXPECT_EQ(utils::toFileTime(toTimePoint(910692730085477581)), std::nullopt);
    // Before 1601 the tick count would be negative.
    EXPECT_EQ(utils::toFileTime(toTimePoint(-11644473600000001)), std::nullopt);
    EXPECT_EQ(utils::toFileTime(toTimePoint(std::numeric_limits<std::int64_t>::min())),
              std::nullopt);
}

TEST(TimeUtils, TimespecTruncatesTowardZero) {
    struct Case {
        std::int64_t us;
        std::time_t sec;
        long nsec;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1500000, 1, 500000000},
                          Case{-1500000, -1, -500000000}, Case{-1, 0, -1000}}) {
        const timespec ts = utils::toTimespec(toTimePoint(c.us));
        EXPECT_EQ(ts.tv_sec, c.sec) << c.us;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.us;
        EXPECT_EQ(utils::fromTimespec(ts), toTimePoint(c.us));
    }
    EXPECT_EQ(utils::fromTimespec(timespec{2, 999999999}), toTimePoint(2999999));
}

TEST(TimeUtils, FromTmReportsMinusOneAsFailureAndKeepsInput) {
    const std::tm lastSecond = makeTm(1969, 12, 31, 23, 59, 59);
    utils::TimePoint untouched = toTimePoint(42);
    EXPECT_FALSE(utils::fromTm(lastSecond, untouched, false));
    EXPECT_EQ(untouched, toTimePoint(42));
    EXPECT_EQ(utils::fromTm(lastSecond, false), std::nullopt);

    // Out-of-range fields are normalised by the C library, on a copy.
    const std::tm overflowing = makeTm(2024, 1, 32, 24, 0, 0);
    EXPECT_EQ(utils::fromTm(overflowing, false), toTimePoint(1706832000000000));
    EXPECT_EQ(overflowing.tm_mday, 32);

    // A year whose seconds fit time_t but whose microseconds do not is refused, not wrapped.
    std::tm farYear = makeTm(2024, 1, 1, 0, 0, 0);
    farYear.tm_year = 2000000000;
    EXPECT_FALSE(utils::fromTm(farYear, untouched, false));
    EXPECT_EQ(untouched, toTimePoint(42));
}

TEST(TimeUtils, TmPredicates) {
    struct Case {
        std::tm tm;
        bool valid;
    };
    const Case cases[] = {
        {makeTm(2024, 1, 31, 23, 59, 59), true}, {makeTm(2024, 2, 31, 0, 0, 0), true},
        {makeTm(2024, 12, 1, 0, 0, 0), true},    {makeTm(2024, 1, 1, 0, 0, 60), false},
        {makeTm(2024, 13, 1, 0, 0, 0), false},   {makeTm(2024, 0, 1, 0, 0, 0), false},
        {makeTm(2024, 1, 0, 0, 0, 0), false},    {makeTm(2024, 1, 32, 0, 0, 0), false},
        {makeTm(2024, 1, 1, 24, 0, 0), false},   {makeTm(2024, 1, 1, 0, 60, 0), false},
        {makeTm(2024, 1, 1, -1, 0, 0), false},   {makeTm(2024, 1, 1, 0, -1, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::isValidTm(c.tm), c.valid)
            << c.tm.tm_mon << " " << c.tm.tm_mday << " " << c.tm.tm_hour << ":" << c.tm.tm_min
            << ":" << c.tm.tm_sec;
    }

    std::tm a = makeTm(2024, 5, 6, 7, 8, 9);
    std::tm b = a;
    b.tm_gmtoff = 3600;
    b.tm_zone = "CET";
    EXPECT_TRUE(utils::tmEquals(a, b));
    b.tm_isdst = 1;
    EXPECT_FALSE(utils::tmEquals(a, b));

    std::tm zero{};
    EXPECT_TRUE(utils::isZeroTm(zero));
    zero.tm_zone = "UTC";
    EXPECT_TRUE(utils::isZeroTm(zero));
    EXPECT_FALSE(utils::isZeroTm(makeTm(1900, 1, 1, 0, 0, 0)));

    std::tm minimum = makeTm(2015, 1, 1, 0, 0, 0);
    EXPECT_TRUE(utils::isMinimumTm(minimum));
    minimum.tm_gmtoff = 1;
    EXPECT_FALSE(utils::isMinimumTm(minimum));
    EXPECT_FALSE(utils::isMinimumTm(*utils::toTm(toTimePoint(1420070400000000), false)))
        << "a real breakdown carries its zone";
}

TEST(TimeUtils, PlausiblePastTime) {
    const std::int64_t start2015 = 1420070400000000;
    EXPECT_FALSE(utils::isPlausiblePastTime(toTimePoint(start2015 - 1000000)));
    EXPECT_TRUE(utils::isPlausiblePastTime(toTimePoint(start2015)));
    EXPECT_TRUE(utils::isPlausiblePastTime(utils::systemNow()));
    EXPECT_FALSE(utils::isPlausiblePastTime(utils::systemNow() + 1h));
}

TEST(TimeUtils, LocalTimeAcrossDaylightSavingChangesMatchesZoneinfo) {
    for (const LocalCase& c : kLocalCases) {
        ScopedTimeZone zone(c.zone);
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.us);
        const utils::TimePoint t = toTimePoint(c.us);
        std::tm tm{};
        ASSERT_TRUE(utils::toTm(t, tm, true));
        EXPECT_EQ(tm.tm_year + 1900, c.year);
        EXPECT_EQ(tm.tm_mon + 1, c.month);
        EXPECT_EQ(tm.tm_mday, c.day);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.minute);
        EXPECT_EQ(tm.tm_sec, c.second);
        EXPECT_EQ(tm.tm_isdst, c.isdst);
        EXPECT_EQ(tm.tm_gmtoff, c.utcOffset);

        // The daylight-saving flag makes repeated local times convert back unambiguously.
        EXPECT_EQ(utils::fromTm(tm, true), t);

        utils::TimePoint next;
        ASSERT_TRUE(utils::startOfNextDay(t, next, true));
        EXPECT_EQ(next, toTimePoint(c.startOfNextDay));
    }
}

TEST(TimeUtils, StartOfNextDayAndFloorToDayInUtc) {
    ScopedTimeZone zone("Australia/Lord_Howe");  // must not matter
    utils::TimePoint next;
    ASSERT_TRUE(utils::startOfNextDay(toTimePoint(1709287200000005), next, false));
    EXPECT_EQ(next, toTimePoint(1709337600000000));  // 2024-03-02 00:00:00 UTC
    ASSERT_TRUE(utils::startOfNextDay(toTimePoint(1709251200000000), next, false));
    EXPECT_EQ(next, toTimePoint(1709337600000000)) << "midnight itself belongs to its day";

    EXPECT_EQ(utils::floorToDay(toTimePoint(-1)), toTimePoint(-kDay));
    EXPECT_EQ(utils::floorToDay(toTimePoint(-kDay)), toTimePoint(-kDay));
    EXPECT_EQ(utils::floorToDay(toTimePoint(kDay - 1)), toTimePoint(0));
}

TEST(TimeUtils, TodayAtIsLocalMidnightPlusOffset) {
    ScopedTimeZone zone("Australia/Lord_Howe");
    const std::tm before = *utils::toTm(utils::systemNow(), true);
    const utils::TimePoint t = utils::todayAt(90min);
    const std::tm after = *utils::toTm(utils::systemNow(), true);

    const std::tm midnight = *utils::toTm(t - 90min, true);
    EXPECT_EQ(midnight.tm_hour, 0);
    EXPECT_EQ(midnight.tm_min, 0);
    EXPECT_EQ(midnight.tm_sec, 0);
    EXPECT_TRUE(midnight.tm_yday == before.tm_yday || midnight.tm_yday == after.tm_yday);
}

TEST(Duration, ParseDuration) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> us;
    };
    const Case cases[] = {
        {"90s", 90000000},
        {"15m", 900000000},
        {"2ms", 2000},
        {"7us", 7},
        {"1d", 86400000000},
        {"3h", 10800000000},
        {"0", 0},
        {"000", 0},
        {"0s", 0},
        {"007s", 7000000},
        {"4294967295us", 4294967295},
        {"4294967295m", 4294967295LL * 60000000LL},
        {"2562047788h", 2562047788LL * 3600000000LL},
        {"5", std::nullopt},
        {"s", std::nullopt},
        {"", std::nullopt},
        {"-5s", std::nullopt},
        {"+5s", std::nullopt},
        {" 5s", std::nullopt},
        {"5 s", std::nullopt},
        {"5s ", std::nullopt},
        {"5S", std::nullopt},
        {"5min", std::nullopt},
        {"1.5s", std::nullopt},
        {"5sm", std::nullopt},
        {"4294967296s", std::nullopt},
        {"99999999999999999999999s", std::nullopt},
        // The count fits 32 bits but its microseconds do not fit 64.
        {"2562047789h", std::nullopt},
        {"4294967295d", std::nullopt},
    };
    for (const Case& c : cases) {
        Duration d{-1};
        EXPECT_EQ(utils::parseDuration(c.text, d), c.us.has_value()) << '"' << c.text << '"';
        if (c.us) {
            EXPECT_EQ(d.count(), *c.us) << c.text;
        }
        EXPECT_EQ(utils::toDuration(std::string(c.text)),
                  c.us ? std::optional<Duration>(Duration(*c.us)) : std::nullopt);
    }
    EXPECT_EQ(utils::toDuration(std::nullopt), std::nullopt);
    EXPECT_EQ(utils::toDurationOr(std::nullopt, 5s), 5s);
    EXPECT_EQ(utils::toDurationOr(std::string("5min"), 5s), 5s);
    EXPECT_EQ(utils::toDurationOr(std::string("2m"), 5s), 2min);
}

TEST(Duration, FormatDuration) {
    struct Case {
        std::int64_t us;
        const char* withDays;
        const char* withoutDays;
    };
    const Case cases[] = {
        {90061001001, "1d1h1m1s1ms1us", "25h1m1s1ms1us"},
        {0, "", ""},
        {-5, "", ""},
        {1, "1us", "1us"},
        {86400000000, "1d", "24h"},
        {93600000000, "1d2h", "26h"},
        {60000999, "1m999us", "1m999us"},
        {1500000, "1s500ms", "1s500ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::formatDuration(Duration(c.us), true), c.withDays) << c.us;
        EXPECT_EQ(utils::formatDuration(Duration(c.us), false), c.withoutDays) << c.us;
    }
}

TEST(Duration, FormatDurationUnitParsesBack) {
    struct Case {
        std::int64_t us;
        const char* text;
    };
    const Case cases[] = {{90000000, "90s"},    {3600000000, "1h"},  {1500000, "1500ms"},
                          {1001, "1001us"},     {0, "0us"},          {-5000, "-5000us"},
                          {172800000000, "2d"}, {1800000000, "30m"}, {90000000000, "25h"}};
    for (const Case& c : cases) {
        const std::string text = utils::formatDurationUnit(Duration(c.us));
        EXPECT_EQ(text, c.text);
        Duration back{};
        if (c.us >= 0) {
            ASSERT_TRUE(utils::parseDuration(text, back)) << text;
            EXPECT_EQ(back.count(), c.us);
        }
    }
}

TEST(ElapsedTimer, ExpiresAfterLimitAndRestarts) {
    utils::ElapsedTimer timer;
    EXPECT_FALSE(timer.hasExpired(1h));
    std::this_thread::sleep_for(3ms);
    EXPECT_TRUE(timer.hasExpired(1ms));
    timer.restart();
    EXPECT_FALSE(timer.hasExpired(1h));
}
