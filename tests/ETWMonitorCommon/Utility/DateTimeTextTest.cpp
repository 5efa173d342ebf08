#include "ETWMonitorCommon/Utility/DateTimeText.h"

#include <array>
#include <climits>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"

using namespace std::chrono_literals;
using utils::toTimePoint;

namespace {

struct Fields {
    int year, month, day, hour, minute, second;
};

Fields fieldsOf(const std::tm& tm) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool operator==(const Fields& a, const Fields& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << fmt::format("{}-{}-{} {}:{}:{}", f.year, f.month, f.day, f.hour, f.minute,
                             f.second);
}

std::tm makeTm(const Fields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    return tm;
}

}  // namespace

TEST(DateTimeText, ScanDateTime) {
    struct Case {
        const char* text;
        bool iso;
        std::optional<Fields> expected;
    };
    const Case cases[] = {
        {"2024-02-29T12:00:00", true, Fields{2024, 2, 29, 12, 0, 0}},
        {"2024-02-29T12:00:00+01:00", true, Fields{2024, 2, 29, 11, 0, 0}},
        {"2024-02-29T00:30:00-01:30", true, Fields{2024, 2, 29, 2, 0, 0}},
        {"2024-02-29T00:30:00+01:00", true, Fields{2024, 2, 28, 23, 30, 0}},
        {"2024-02-29T12:00:00Z", true, Fields{2024, 2, 29, 12, 0, 0}},
        {"2024-02-29T12:00:00.123", true, Fields{2024, 2, 29, 12, 0, 0}},
        {"2024-02-29T12:00:00+0100", true, Fields{2024, 2, 29, 12, 0, 0}},  // 24 characters
        {"2024-02-29T12:00:00.123+01:00", true, Fields{2024, 2, 29, 12, 0, 0}},
        {"2024-13-01T00:00:00", true, std::nullopt},
        {"2024-01-01T24:00:00", true, std::nullopt},
        {"2024-02-29T12:00", true, std::nullopt},
        {"2024-01-02 03:04:05", true, std::nullopt},
        {"", true, std::nullopt},
        {"-2147483648-01-01T00:00:00", true, std::nullopt},
        {"2024--2147483648-01T00:00:00", true, std::nullopt},
        {"2024-1-2 3:4:5", false, Fields{2024, 1, 2, 3, 4, 5}},
        {"2024-01-02\t 03:04:05 trailing", false, Fields{2024, 1, 2, 3, 4, 5}},
        {"2024-01-02T03:04:05", false, std::nullopt},
        {"2024-01-02 03:04:60", false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::tm tm{};
        tm.tm_isdst = 7;
        const bool ok = utils::scanDateTime(c.text, tm, c.iso);
        EXPECT_EQ(ok, c.expected.has_value()) << '"' << c.text << '"';
        if (ok && c.expected) {
            EXPECT_EQ(fieldsOf(tm), *c.expected) << c.text;
        }
    }
    std::tm tm{};
    EXPECT_TRUE(utils::scanDateTime("2024-02-29T12:00:00", tm)) << "ISO is the default";

    // The view's length bounds the scan: the digits after it do not count.
    const std::string_view truncated = std::string_view("2024-02-29T12:00:00").substr(0, 16);
    EXPECT_FALSE(utils::scanDateTime(truncated, tm));
}

TEST(DateTimeText, ScanTimePointMatchesPython) {
    for (const DateTimeCase& c : kIsoCases) {
        EXPECT_EQ(utils::scanTimePoint(c.text, true), toTimePoint(c.us)) << c.text;
        utils::TimePoint t;
        EXPECT_TRUE(utils::scanTimePoint(c.text, t));
        EXPECT_EQ(t, toTimePoint(c.us));
    }
    EXPECT_EQ(utils::scanTimePoint("1969-12-31 23:59:59", false), std::nullopt)
        << "-1 is the conversion's failure value";
    EXPECT_EQ(utils::scanTimePoint("2024-02-30T00:00:00", true), toTimePoint(1709251200000000))
        << "a day beyond the month's end is normalised by the conversion";
}

TEST(DateTimeText, FormatAndPrintTm) {
    const std::tm tm = makeTm({2024, 1, 2, 3, 4, 5});
    EXPECT_EQ(utils::formatTm(tm, false), "2024-01-02 03:04:05");
    EXPECT_EQ(utils::formatTm(tm, true), "'2024-01-02 03:04:05'");
    EXPECT_EQ(utils::formatTm(tm, false), fmt::format("{:%Y-%m-%d %H:%M:%S}", tm));
    EXPECT_EQ(utils::formatTm(makeTm({987, 12, 31, 23, 59, 59}), false), "0987-12-31 23:59:59");
    // A cleared structure (day 0) is written, not refused.
    EXPECT_EQ(utils::formatTm(std::tm{}, false), "1900-01-00 00:00:00");

    std::array<char, 32> buffer{};
    ASSERT_TRUE(utils::printTm(tm, buffer.data(), buffer.size(), false));
    EXPECT_STREQ(buffer.data(), "2024-1-2 03:04:05");
    ASSERT_TRUE(utils::printTm(tm, buffer.data(), buffer.size(), true));
    EXPECT_STREQ(buffer.data(), "'2024-1-2 03:04:05'");
    ASSERT_TRUE(
        utils::printTm(makeTm({2024, 12, 31, 0, 0, 0}), buffer.data(), buffer.size(), false));
    EXPECT_STREQ(buffer.data(), "2024-12-31 00:00:00");

    EXPECT_FALSE(
        utils::printTm(makeTm({2024, 13, 1, 0, 0, 0}), buffer.data(), buffer.size(), false));
    // "2024-1-2 03:04:05" is 17 characters: 18 bytes fit it with its terminator, 17 do not.
    EXPECT_TRUE(utils::printTm(tm, buffer.data(), 18, false));
    EXPECT_FALSE(utils::printTm(tm, buffer.data(), 17, false));
    EXPECT_FALSE(utils::printTm(tm, buffer.data(), 0, false));

    // Extreme years and months are written in wider arithmetic, not overflowed.
    std::tm extreme = tm;
    extreme.tm_year = INT_MAX;
    ASSERT_TRUE(utils::printTm(extreme, buffer.data(), buffer.size(), false));
    EXPECT_STREQ(buffer.data(), "2147485547-1-2 03:04:05");
    extreme.tm_mon = INT_MAX;
    EXPECT_EQ(utils::formatTm(extreme, false), "2147485547-2147483648-02 03:04:05");
}

TEST(DateTimeText, ParseDateTimeMatchesPython) {
    for (const DateTimeCase& c : kDateTimeCases) {
        EXPECT_EQ(utils::parseDateTime(c.text), toTimePoint(c.us)) << c.text;
    }
    for (const char* bad : {"2024-01-02", "", "garbage", "2024-01-02T03:04:05", "2024-01-02 03:04"}) {
        EXPECT_EQ(utils::parseDateTime(bad), std::nullopt) << bad;
        EXPECT_EQ(utils::parseDateTimeOrZero(bad), toTimePoint(0)) << bad;
    }
    // A fraction run too long for 64 bits adds nothing.
    EXPECT_EQ(utils::parseDateTime("2024-01-02 03:04:05.123456789012345678901234"),
              toTimePoint(1704164645000000));
}

TEST(DateTimeText, ParseDate) {
    EXPECT_EQ(utils::parseDate("2024-02-29"), toTimePoint(1709164800000000));
    EXPECT_EQ(utils::parseDate("1969-12-31"), toTimePoint(-86400000000));
    for (const char* bad : {"2024-02-29 ", "2024-02-29x", "2024-02", "", "2024/02/29"}) {
        EXPECT_EQ(utils::parseDate(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(DateTimeText, IsIsoDateTime) {
    for (const char* good :
         {"2024-02-29", "2024-02-29T12", "2024-02-29 12:30", "2024-02-29T12:30:15Z",
          "2024-02-29T12:30:15+01:00", "2024-02-29Z", "2024-02-29-05:00"}) {
        EXPECT_TRUE(utils::isIsoDateTime(good)) << good;
    }
    for (const char* bad : {"2024-2-29", "2024-02-29t12", "2024-02-29T12:30:15.5", "2024-02-29T1",
                            "2024-02-29T12:30:15+0100", " 2024-02-29", "2024-02-29z", ""}) {
        EXPECT_FALSE(utils::isIsoDateTime(bad)) << bad;
    }
}

TEST(DateTimeText, ParseTimeOfDay) {
    struct Case {
        const char* text;
        const wchar_t* wide;
        std::optional<std::int64_t> us;
    };
    const Case cases[] = {
        {"48:00:00", L"48:00:00", 172800000000},
        {"07:30:00 ", L"07:30:00 ", 27000000000},
        {"0:0:0", L"0:0:0", 0},
        {"23:59:59\n", L"23:59:59\n", 86399000000},
        {"49:00:00", L"49:00:00", std::nullopt},
        {"12:60:00", L"12:60:00", std::nullopt},
        {"12:00:60", L"12:00:60", std::nullopt},
        {"12:00", L"12:00", std::nullopt},
        {"12:00:00x", L"12:00:00x", std::nullopt},
        {"-1:00:00", L"-1:00:00", std::nullopt},
        {"", L"", std::nullopt},
    };
    for (const Case& c : cases) {
        utils::Duration d{-1};
        EXPECT_EQ(utils::parseTimeOfDay(c.text, d), c.us.has_value()) << '"' << c.text << '"';
        if (c.us) {
            EXPECT_EQ(d.count(), *c.us) << c.text;
        }
        utils::Duration w{-1};
        EXPECT_EQ(utils::parseTimeOfDay(std::wstring_view(c.wide), w), c.us.has_value())
            << '"' << c.text << '"';
        if (c.us) {
            EXPECT_EQ(w.count(), *c.us) << c.text;
        }
    }
    // A NUL inside the text is not the end of it.
    utils::Duration d{};
    EXPECT_FALSE(utils::parseTimeOfDay(std::string_view("12:00:00\0x", 10), d));
}

TEST(DateTimeText, ParseMailDateMatchesEmailUtils) {
    for (const MailCase& c : kMailCases) {
        utils::TimePoint t;
        ASSERT_TRUE(utils::parseMailDateTimePoint(c.text, t)) << c.text;
        EXPECT_EQ(t, toTimePoint(c.seconds * 1000000)) << c.text;
    }

    std::tm tm{};
    ASSERT_TRUE(utils::parseMailDate("Sun, 06 Nov 1994 08:49:37 GMT", tm));
    EXPECT_EQ(fieldsOf(tm), (Fields{1994, 11, 6, 8, 49, 37}));
    ASSERT_TRUE(utils::parseMailDate("6 nov 94 08:49 +0130", tm));
    EXPECT_EQ(fieldsOf(tm), (Fields{1994, 11, 6, 7, 19, 0}));
    ASSERT_TRUE(utils::parseMailDate("31 Apr 2024 10:00:00 gmt", tm));
    EXPECT_EQ(fieldsOf(tm), (Fields{2024, 5, 1, 10, 0, 0})) << "normalised";
    ASSERT_TRUE(utils::parseMailDate("1 Jan 50 00:00 GMT", tm));
    EXPECT_EQ(tm.tm_year + 1900, 1950) << "two-digit years from 50 are the last century";
    ASSERT_TRUE(utils::parseMailDate("1 Jan 150 00:00 GMT", tm));
    EXPECT_EQ(tm.tm_year + 1900, 150);

    for (const char* bad :
         {"06 November 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 CET", "06 Nov 1994 08:49:37",
          "Sunday, 06 Nov 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 +130", "",
          "06 Nov 1994 08:49:37 GMT x", "99999999999 Nov 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(utils::parseMailDate(bad, tm)) << bad;
    }

    // Long runs of blanks are part of the grammar and must not exhaust the stack.
    const std::string padded = std::string(200000, ' ') + "06 Nov 1994 08:49:37 GMT";
    EXPECT_TRUE(utils::parseMailDate(padded, tm));
}

TEST(DateTimeText, RelativeDayBoundaryMatchesPython) {
    for (const RelativeCase& c : kRelativeCases) {
        EXPECT_EQ(utils::relativeDayBoundary(c.spec, toTimePoint(kRelativeBase), c.startOfDay),
                  toTimePoint(c.us))
            << c.spec << (c.startOfDay ? " start" : " end");
    }
    for (const char* bad : {"1x 0", "10d 0", "1d", "1d 12345", "1d +5", " 1d 0", "1d 0 ", ""}) {
        EXPECT_EQ(utils::relativeDayBoundary(bad, toTimePoint(kRelativeBase), true), std::nullopt)
            << '"' << bad << '"';
    }
    // Leaving the calendar's years gives nothing rather than an exception.
    EXPECT_EQ(utils::relativeDayBoundary("9y 0", toTimePoint(-17987443200000000), true),
              std::nullopt);  // from 1400-01-01
}

TEST(DateTimeText, FormatNow) {
    ScopedTimeZone zone("America/New_York");
    for (const bool local : {false, true}) {
        const std::tm before = *utils::toTm(utils::systemNow(), local);
        const std::string text = utils::formatNow("day {:%Y-%m-%d %H}", local);
        const std::tm after = *utils::toTm(utils::systemNow(), local);
        EXPECT_TRUE(text == fmt::format("day {:%Y-%m-%d %H}", before) ||
                    text == fmt::format("day {:%Y-%m-%d %H}", after))
            << text;
    }
}
