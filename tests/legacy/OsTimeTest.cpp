// The calendar conversion of the OS layer's time helpers: a broken-down UTC time to seconds
// since 1970, against `date -u -d ... +%s`.

#include "legacy/OsTime.h"

#include <cstdint>

#include <gtest/gtest.h>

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

}  // namespace
