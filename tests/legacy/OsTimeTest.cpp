// The OS layer's time helpers: file times, broken-down UTC and local times and strftime text
// against python3's calendar.timegm and time module in the same time zone, the calendar
// conversion of a UTC record, and the 32-bit tick difference across its wrap.

#include "legacy/OsTime.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "legacy/platform/OsLastError.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace {

OsBrokenDownTime utcRecord(int year, int month, int day, int hours, int minutes, int seconds) {
    return OsBrokenDownTime{seconds, minutes, hours, day, month - 1, year - 1900, 0, 0, 0};
}

TEST(UtcTimeToUnixTime, ConvertsCalendarFieldsTakenAsUtc) {
    struct UtcCase {
        OsBrokenDownTime time;
        int64_t seconds;
    };
    const UtcCase cases[] = {
        {utcRecord(1970, 1, 1, 0, 0, 0), 0},
        {utcRecord(1969, 12, 31, 23, 59, 59), -1},
        {utcRecord(2024, 2, 29, 12, 0, 0), 1709208000},
        {utcRecord(2049, 12, 31, 23, 59, 59), 2524607999},
        {utcRecord(3000, 1, 1, 0, 0, 0), 32503680000},
        // Fields out of range carry into the next one: month 13 of 2024 is January 2025.
        {utcRecord(2024, 13, 1, 0, 0, 0), 1735689600},
    };
    for (const UtcCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        int64_t seconds = 7;
        ASSERT_EQ(UtcTimeToUnixTime(&c.time, &seconds), 0);
        EXPECT_EQ(seconds, c.seconds);
    }
    // Weekday, day of year and daylight saving are not read.
    OsBrokenDownTime noisy = utcRecord(2024, 2, 29, 12, 0, 0);
    noisy.dayOfWeek = 5;
    noisy.dayOfYear = 300;
    noisy.daylightSaving = 1;
    int64_t seconds = 0;
    ASSERT_EQ(UtcTimeToUnixTime(&noisy, &seconds), 0);
    EXPECT_EQ(seconds, 1709208000);
}

TEST(UtcTimeToUnixTime, WithoutARecordFailsAndLeavesTheOutputAlone) {
    int64_t seconds = 7;
    EXPECT_EQ(UtcTimeToUnixTime(nullptr, &seconds), -1);
    EXPECT_EQ(seconds, 7);
    const OsBrokenDownTime epoch = utcRecord(1970, 1, 1, 0, 0, 0);
    EXPECT_EQ(UtcTimeToUnixTime(&epoch, nullptr), 0);
}

// Seconds around the interesting places: the epoch, a leap day, both daylight-saving changes
// of 2024 in Berlin, 2038 and years far from 1970 on both sides.
const std::int64_t kTimeOracleSeconds[] = {0,          -1,          86399,      951782400,
                                           1711846799, 1711846800,  1729990799, 1729990800,
                                           2147483648, -2208988800, 32503680000};

std::string brokenDownText(const OsBrokenDownTime& t) {
    return fmt::format("{} {} {} {} {} {} {} {} {}", t.seconds, t.minutes, t.hours, t.dayOfMonth,
                       t.month, t.yearsSince1900, t.dayOfWeek, t.dayOfYear, t.daylightSaving);
}

// For each value: the file time, the UTC and the local record in the C library's numbering,
// the seconds back from each (calendar.timegm and time.mktime), and strftime texts of both.
std::vector<std::string> timeOracleLines(const char* format) {
    std::string script = fmt::format(
        "import calendar, time\n"
        "def c(t):\n"
        "    return '%d %d %d %d %d %d %d %d %d' % (t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday,\n"
        "        t.tm_mon - 1, t.tm_year - 1900, (t.tm_wday + 1) % 7, t.tm_yday - 1, t.tm_isdst)\n"
        "for s in ({}):\n"
        "    u, l = time.gmtime(s), time.localtime(s)\n"
        "    print(s * 10000000 + 116444736000000000)\n"
        "    print(c(u)); print(c(l)); print(calendar.timegm(u)); print(int(time.mktime(l)))\n"
        "    print(time.strftime('{}', u)); print(time.strftime('{}', l))\n",
        fmt::join(kTimeOracleSeconds, ", "), format, format);
    return test_support::splitLines(test_support::runPython(script));
}

class OsTimeConversions : public ::testing::TestWithParam<const char*> {};

TEST_P(OsTimeConversions, AgreeWithPythonInTheProcesssTimeZone) {
    test_support::ScopedTimeZone zone(GetParam());
    const char* format = "%Y-%m-%d %H:%M:%S %a %j %Z";
    const std::vector<std::string> expected = timeOracleLines(format);
    ASSERT_EQ(expected.size(), 7 * std::size(kTimeOracleSeconds));
    for (std::size_t i = 0; i < std::size(kTimeOracleSeconds); ++i) {
        const std::int64_t seconds = kTimeOracleSeconds[i];
        SCOPED_TRACE(seconds);
        const std::string* line = &expected[7 * i];
        EXPECT_EQ(std::to_string(UnixTimeToFileTime(seconds)), line[0]);
        EXPECT_EQ(FileTimeToUnixTime(UnixTimeToFileTime(seconds)), seconds);

        OsBrokenDownTime utc{};
        OsBrokenDownTime local{};
        ASSERT_EQ(UnixTimeToUtcTime(seconds, &utc), 0);
        ASSERT_EQ(UnixTimeToLocalTime(seconds, &local), 0);
        EXPECT_EQ(brokenDownText(utc), line[1]);
        EXPECT_EQ(brokenDownText(local), line[2]);
        std::int64_t back = 0;
        ASSERT_EQ(UtcTimeToUnixTime(&utc, &back), 0);
        EXPECT_EQ(std::to_string(back), line[3]);
        ASSERT_EQ(LocalTimeToUnixTime(&local, &back), 0);
        EXPECT_EQ(std::to_string(back), line[4]);

        char text[64];
        ASSERT_EQ(OsFormatTimeText(text, sizeof text, format, seconds, 1), 0);
        EXPECT_EQ(std::string(text), line[5]);
        ASSERT_EQ(OsFormatTimeText(text, sizeof text, format, seconds, 0), 0);
        EXPECT_EQ(std::string(text), line[6]);
        wchar_t wide[64];
        ASSERT_EQ(
            OsFormatTimeTextW(wide, std::size(wide), L"%Y-%m-%d %H:%M:%S %a %j %Z", seconds, 0), 0);
        EXPECT_EQ(std::wstring(wide), std::wstring(line[6].begin(), line[6].end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, OsTimeConversions, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "Utc" : "Berlin");
                         });

TEST(OsFileTime, ConvertsAtTheEpochAndToTheSecond) {
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000ull), 0);
    EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ull);
    // Ticks below a whole second are dropped.
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000ull + 9999999), 0);
    EXPECT_LE(FileTimeToUnixTime(OsGetSystemTimeAsFileTime()) - OsTime(), 1);
}

TEST(OsFormatTimeText, FailsWhenTheTextDoesNotFitOrTheTimeCannotBeConverted) {
    test_support::ScopedTimeZone zone("UTC");
    char text[20];
    // "1970-01-01 00:00:00" is 19 characters: with its terminator it needs all 20.
    EXPECT_EQ(OsFormatTimeText(text, sizeof text, "%Y-%m-%d %H:%M:%S", 0, 1), 0);
    EXPECT_STREQ(text, "1970-01-01 00:00:00");
    EXPECT_EQ(OsFormatTimeText(text, 19, "%Y-%m-%d %H:%M:%S", 0, 1), -1);
    wchar_t wide[4];
    EXPECT_EQ(OsFormatTimeTextW(wide, std::size(wide), L"%Y", 0, 1), -1);
    EXPECT_EQ(OsFormatTimeTextW(wide, 0, L"%Y", 0, 1), -1);

    // A year beyond what the record's 32-bit field holds.
    OsSetLastError(LastErrorKind::System, 0);
    OsBrokenDownTime record{};
    EXPECT_EQ(UnixTimeToUtcTime(INT64_MAX, &record), -1);
    EXPECT_EQ(OsGetLastErrorPair(), static_cast<std::uint64_t>(EOVERFLOW) << 32);
    EXPECT_EQ(OsFormatTimeText(text, sizeof text, "%Y", INT64_MAX, 0), -1);
    EXPECT_EQ(UnixTimeToLocalTime(0, nullptr), -1);
}

TEST(OsLocalTimeToUnixTime, FailsWithoutARecordOrBeyondTheLastYear) {
    test_support::ScopedTimeZone zone("UTC");
    std::int64_t seconds = 7;
    EXPECT_EQ(LocalTimeToUnixTime(nullptr, &seconds), -1);
    // December carried past the last year the record's field holds.
    const OsBrokenDownTime farOff{0, 0, 0, 1, 12, INT32_MAX, 0, 0, 0};
    EXPECT_EQ(LocalTimeToUnixTime(&farOff, &seconds), -1);
    EXPECT_EQ(seconds, 7);
    // The second before 1970 is a time like any other.
    const OsBrokenDownTime beforeEpoch{59, 59, 23, 31, 11, 69, 0, 0, 0};
    EXPECT_EQ(LocalTimeToUnixTime(&beforeEpoch, &seconds), 0);
    EXPECT_EQ(seconds, -1);
}

// The tick's low 32 bits wrap every 49.7 days. A start taken before the wrap (when the clock's
// low half is small now) or after it (when it is large) still gives the difference.
TEST(OsElapsedMilliseconds, IsRightAcrossTheWrapOfTheLow32Bits) {
    constexpr std::int64_t kSlack = 2000;
    const std::uint64_t now = OsTickMilliseconds();
    const auto low = static_cast<std::uint32_t>(now);
    std::int64_t distance = 0;
    if (low < 0x80000000u - 1000 - kSlack) {
        distance = static_cast<std::int64_t>(low) + 1000;
    } else if (low > 0x80000000u + 1000) {
        distance = -(static_cast<std::int64_t>(0x100000000 - low) + 1000);
    } else {
        GTEST_SKIP() << "the clock's low half is too near its middle to reach across the wrap";
    }
    const auto start = static_cast<std::uint32_t>(now - static_cast<std::uint64_t>(distance));
    // The start lies on the other side of the wrap from now.
    EXPECT_EQ(start > low, distance > 0);
    const std::int32_t elapsed = OsElapsedMilliseconds(start);
    EXPECT_GE(elapsed, distance);
    EXPECT_LE(elapsed, distance + kSlack);
    EXPECT_GE(OsElapsedMilliseconds(static_cast<std::uint32_t>(OsTickMilliseconds())), 0);
}

}  // namespace
