#include "libwardhook/tutils/Utf8.h"

#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libwardhook/tutils/Charsets.h"
#include "support/PythonOracle.h"

namespace {

using namespace tutils;

// Python's UTF-8 codec (surrogates passed through, as the 31-bit form does) against the
// encoder and decoder over code points up to U+10FFFF.
TEST(Utf8, AgreesWithPythonUpToTheUnicodeRange) {
    const std::string script = R"(
points = [0x1, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0xD800, 0xDFFF, 0xFFFD, 0xFFFF,
          0x10000, 0x1D11E, 0x10FFFF]
for p in points:
    print(p, chr(p).encode('utf-8', 'surrogatepass').hex())
)";
    std::istringstream lines(test_support::runPython(script));
    int count = 0;
    for (std::uint32_t point = 0; lines >> point; ++count) {
        std::string hex;
        lines >> hex;
        char buffer[8] = {};
        const std::size_t n = EncodeWideCharToUTF8(point, buffer, sizeof buffer);
        EXPECT_EQ(test_support::hexOf(std::string(buffer, n)), hex) << point;
        EXPECT_EQ(UTF8Len(point), hex.size() / 2);
        std::size_t length = 0;
        EXPECT_EQ(DecodeUTF8Char(buffer, &length), point);
        EXPECT_EQ(length, n);
    }
    EXPECT_EQ(count, 14);
}

TEST(Utf8, ThirtyOneBitForms) {
    struct Case {
        std::uint32_t point;
        std::string bytes;
    };
    const Case cases[] = {
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},           {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        char buffer[8];
        ASSERT_EQ(EncodeWideCharToUTF8(c.point, buffer, sizeof buffer), c.bytes.size());
        EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
        std::size_t length = 0;
        EXPECT_EQ(DecodeUTF8Char(c.bytes.c_str(), &length), c.point);
        EXPECT_EQ(length, c.bytes.size());
    }
    char small[2] = {'#', '#'};
    EXPECT_EQ(EncodeWideCharToUTF8(0x20AC, small, 2), 0u);
    EXPECT_EQ(small[0], '#');
}

// A unit with bit 31 set has no sequence of its own: it must not come out as the character
// of its low bits (two different keys would read as one) but as U+FFFD, measured alike.
TEST(Utf8, UnitsBeyondThirtyOneBitsBecomeTheReplacement) {
    for (const std::uint32_t unit : {0x80000030u, 0xFFFFFFFFu, 0x80000000u}) {
        char buffer[8] = {};
        ASSERT_EQ(EncodeWideCharToUTF8(unit, buffer, sizeof buffer), 3u) << std::hex << unit;
        EXPECT_EQ(std::string(buffer, 3), "\xEF\xBF\xBD");
        EXPECT_EQ(UTF8Len(unit), 3u);
    }
    const wchar_t key[] = {static_cast<wchar_t>(0x80000030u), L'\0'};
    char converted[8] = {};
    ASSERT_EQ(MakeUTF8StringFromUnicode(key, converted, sizeof converted), 4u);
    EXPECT_STRNE(converted, "0");
    EXPECT_EQ(GetUTF8LenW(key), 4u);
}

TEST(Utf8, DecodingBrokenSequences) {
    struct Case {
        std::string bytes;
        std::uint32_t point;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"a", 'a', 1},
        {"\x80", 0x80, 1},  // a stray continuation byte is itself
        {"\xFE\x80", 0xFFFD, 1},
        {"\xFF", 0xFFFD, 1},
        {"\xE2\x28\xA1", 0xFFFD, 1},
        {"\xC3", 0xFFFD, 1},  // ends at the NUL, not past it
        {"\xC0\x80", 0, 2},   // overlong forms are not rejected
    };
    for (const Case& c : cases) {
        std::size_t length = 99;
        EXPECT_EQ(DecodeUTF8Char(c.bytes.c_str(), &length), c.point)
            << test_support::hexOf(c.bytes);
        EXPECT_EQ(length, c.length);
    }
}

TEST(Utf8, LengthsAndValidity) {
    EXPECT_EQ(UTF8StrLen("a\xC3\xA9\xE2\x82\xAC"), 4u);
    EXPECT_EQ(UTF8StrLen(nullptr), 0u);
    EXPECT_EQ(UTF8WchartLen("a\xC3\xA9\xE2\x82\xAC"), 4u);
    EXPECT_EQ(UTF8WchartLen("\xE2\x28\xA1"), 4u);  // the bad sequence counts byte by byte
    EXPECT_EQ(UTF8WchartLen(""), 1u);
    EXPECT_EQ(UTF8ByteLen("a\xC3\xA9"), 4u);
    EXPECT_EQ(UTF8ByteLen(nullptr), 0u);
    EXPECT_EQ(GetUTF8LenW(L"a\u00e9\u20ac\U0001D11E"), 11u);

    EXPECT_FALSE(IsValidUTF8String(""));
    EXPECT_FALSE(IsValidUTF8String("\xC3"));
    EXPECT_FALSE(IsValidUTF8String("a\x80"));
    EXPECT_FALSE(IsValidUTF8String("\xFE"));
    EXPECT_TRUE(IsValidUTF8String("a\xC3\xA9\xF0\x9D\x84\x9E"));
    EXPECT_TRUE(IsValidUTF8String("\xEF\xBF\xBD"));  // a real U+FFFD is valid
}

TEST(Utf8, InvisibleCharactersAreRemoved) {
    char text[] =
        "a\xE2\x80\x8B"
        "b\tc\xEF\xBB\xBF\xE2\x80\x8C\xE2\x80\x8D\xEF\xBC\x90\r\nd";
    EXPECT_EQ(RemoveZwspCharacters(text, sizeof text), 0);
    EXPECT_STREQ(text, "abcd");
    // Only the region given is looked at.
    char bounded[] = "x\ty\tz";
    RemoveZwspCharacters(bounded, 3);
    EXPECT_STREQ(bounded, "xy");
}

}  // namespace
