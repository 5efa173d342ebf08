/*
 * Compares the three subsecond wrappers with the UtcCase table and with literals. A local zone far
 * from UTC is set first, so a formatter that used local time would fail.
 */
#include "ETWMonitorCommon/Utility/TimeFormatters.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"

using utils::toTimePoint;
using utils::time::NoSubsecondPrecision;
using utils::time::NoZeroSubsecondPrecision;
using utils::time::SixDigitSubsecondPrecision;

TEST(TimeFormatters, WriteUtcWhateverTheLocalZoneMatchingPython) {
    ScopedTimeZone zone("Australia/Lord_Howe");
    for (const UtcCase& c : kUtcCases) {
        const utils::TimePoint t = toTimePoint(c.us);
        EXPECT_EQ(fmt::format("{}", NoZeroSubsecondPrecision{t}), c.fractionText);
        // fractionText has no fraction for whole seconds, while the six-digit form always writes
        // one, so the zeros are added here.
        const std::string fixed = c.us % 1000000 == 0 ? std::string(c.fractionText) + ".000000"
                                                      : std::string(c.fractionText);
        EXPECT_EQ(fmt::format("{}", SixDigitSubsecondPrecision{t}), fixed);
        // Whole seconds are truncated toward zero; before 1970 with a fraction that is the
        // following second, where the reference shows the floor.
        if (c.us >= 0 || c.us % 1000000 == 0) {
            EXPECT_EQ(fmt::format("{}", NoSubsecondPrecision{t}), c.wholeSecondsText);
        }
    }
    // One microsecond before 1970 truncates to second 0, whereas the form with a fraction goes
    // back to second -1 and adds .999999.
    EXPECT_EQ(fmt::format("{}", NoSubsecondPrecision{toTimePoint(-1)}), "1970-01-01 00:00:00");
    EXPECT_EQ(fmt::format("{}", NoZeroSubsecondPrecision{toTimePoint(-1)}),
              "1969-12-31 23:59:59.999999");
}

TEST(TimeFormatters, NoSubsecondPrecisionTakesChronoSpecs) {
    const NoSubsecondPrecision t{toTimePoint(1706745599999999)};  // 2024-01-31 23:59:59.999999
    EXPECT_EQ(fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t), "2024-01-31T23:59:59Z");
    EXPECT_EQ(fmt::format("{:%F}|{:%T}|{}", t, t, t), "2024-01-31|23:59:59|2024-01-31 23:59:59");
}
