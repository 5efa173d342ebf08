/*
 * Checks bounded formatting, number-to-text conversion, the choice of plural forms and number
 * parsing. Cut output is reported by the length really stored, not by the length wanted. The
 * parsers return 0 on success and leave the target untouched on failure, which the tests show by
 * keeping a known value in it. The strto-style ones accept trailing text, while _tcsintparse_base
 * demands that the whole string be a number.
 */
#include "libwardhook/tutils/TextFormat.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tutils;

TEST(TextFormat, PrintfReportsCutsAsSizeMinusOne) {
    char buffer[8];
    // snprintf would return 5 here, the full length. The wrapper returns 3, the characters that
    // fit before the terminator.
    EXPECT_EQ(sprintf_m(buffer, 4, "%s", "hello"), 3u);
    EXPECT_STREQ(buffer, "hel");
    EXPECT_EQ(sprintf_m(buffer, 8, "%d-%d", 1, 2), 3u);
    EXPECT_STREQ(buffer, "1-2");
    // The fill makes a stray write visible: with size 0 not even a terminator may be stored.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(sprintf_m(buffer, 0, "%s", "x"), 0u);
    EXPECT_EQ(buffer[0], '#');

    wchar_t wide[8];
    EXPECT_EQ(swprintf_m(wide, 4, L"%ls", L"hello"), 3u);
    EXPECT_EQ(std::wstring(wide), L"hel");
    EXPECT_EQ(swprintf_m(wide, 8, L"%d", 42), 2u);
    EXPECT_EQ(std::wstring(wide), L"42");
}

TEST(TextFormat, UnsignedToText) {
    char buffer[32];
    EXPECT_EQ(_ultoa_s(255, buffer, sizeof buffer, 16), 0);
    EXPECT_STREQ(buffer, "ff");
    // Base 8 yields decimal digits: the result is 255, not 377.
    EXPECT_EQ(_ultoa_s(255, buffer, sizeof buffer, 8), 0);
    EXPECT_STREQ(buffer, "255");
    EXPECT_EQ(_ultoa_s(18446744073709551615ULL, buffer, sizeof buffer, 10), 0);
    EXPECT_STREQ(buffer, "18446744073709551615");
    EXPECT_EQ(_ultoa_s(5, buffer, 0, 10), 1);
    // One unit holds only the terminator, so even a single digit is refused.
    EXPECT_EQ(_ultoa_s(5, buffer, 1, 10), 1);
    wchar_t wide[8];
    EXPECT_EQ(_ultow_s(0xABC, wide, 8, 16), 0);
    EXPECT_EQ(std::wstring(wide), L"abc");
}

TEST(TextFormat, LiteralNumbersChooseTheirPluralForm) {
    struct Case {
        const char* forms;
        int number;
        std::size_t size;
        const char* expected;
    };
    // Forms are split by '|': 1 takes the first, 2 to 4 the second, and other numbers the third,
    // or the second when there are just two. Thus 3 gives "soubory", while 0 and 5 give "souboru".
    // When the chosen form is absent, empty or unusable, the bare number is written.
    const Case cases[] = {
        {"%d file|%d files", 7, 32, "7 files"},
        {"%d file|%d files", 1, 32, "1 file"},
        {"%d soubor|%d soubory|%d souboru", 3, 32, "3 soubory"},
        {"%d soubor|%d soubory|%d souboru", 5, 32, "5 souboru"},
        {"%d soubor|%d soubory|%d souboru", 0, 32, "0 souboru"},
        {"%d soubor|%d soubory|%d souboru", -2, 32, "-2 souboru"},  // taken as unsigned
        {"%d file||%d files", 3, 32, "3"},                          // empty selected form
        {"%d file", 3, 32, "3"},                                    // no such form
        {nullptr, 42, 32, "42"},
        {"%d files", 12345, 4, "123"},
        {"%05d%%|x%dx", 2, 32, "x2x"},
        // Forms are translations and may be broken: one that does not take exactly the
        // int it is given is not used.
        {"%s|%s", 2, 32, "2"},
        {"%d %d|%d %d", 2, 32, "2"},
        {"%n|%n", 2, 32, "2"},
        {"%*d|%*d", 2, 32, "2"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        EXPECT_STREQ(MakeLiteralNumberA(c.forms, c.number, buffer, c.size), c.expected)
            << (c.forms ? c.forms : "(null)") << " " << c.number;
    }
}

TEST(TextFormat, NumbersFromText) {
    int value = -7;
    char* end = nullptr;
    EXPECT_EQ(strtoi("abc", &value, &end, 10), static_cast<unsigned>(-1));
    EXPECT_EQ(value, -7);
    // One above the largest int. The value must still be the -7 set at the start, since neither
    // failed call may store anything.
    EXPECT_EQ(strtoi("2147483648", &value, nullptr, 10), static_cast<unsigned>(-1));
    EXPECT_EQ(value, -7);
    EXPECT_EQ(strtoi("-2147483648x", &value, &end, 10), 0u);
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_STREQ(end, "x");
    // Base 0 lets the prefix decide: 0x1F is read as hexadecimal, 31, and 077 further down as
    // octal, 63.
    EXPECT_EQ(tcstoi("0x1F", &value, nullptr, 0), 0u);
    EXPECT_EQ(value, 31);
    EXPECT_EQ(wcstoi(L" 12", &value, nullptr, 10), 0u);
    EXPECT_EQ(value, 12);

    std::uint32_t dw = 9;
    EXPECT_EQ(strtodw("4294967296", &dw, nullptr, 10), static_cast<unsigned>(-1));
    EXPECT_EQ(dw, 9u);
    EXPECT_EQ(strtodw("4294967295", &dw, nullptr, 10), 0u);
    EXPECT_EQ(dw, 4294967295u);
    EXPECT_EQ(strtodw("0x10", &dw, nullptr, 16), 0u);
    EXPECT_EQ(dw, 16u);
    // A minus sign is refused and does not wrap round to 4294967295, as plain strtoul arithmetic
    // on 32 bits would.
    EXPECT_EQ(tcstodw("-1", &dw, nullptr, 10), static_cast<unsigned>(-1));
    EXPECT_EQ(wcstodw(L"077", &dw, nullptr, 0), 0u);
    EXPECT_EQ(dw, 63u);
    EXPECT_EQ(wcstodw(L"", &dw, nullptr, 0), static_cast<unsigned>(-1));

    EXPECT_EQ(_tcsintparse_base("42", &value, 10), 0);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(_tcsintparse_base("42 ", &value, 10), 1);
    EXPECT_EQ(_tcsintparse_base("", &value, 10), 1);
    // 4294967297 is 2 to the 32nd plus 1. Its low 32 bits are 1, and the call still reports
    // success.
    EXPECT_EQ(_tcsintparse_base("4294967297", &value, 10), 0);
    EXPECT_EQ(value, 1);  // cut to int
}

}  // namespace
