#include "ETWMonitorCommon/Utility/TextFormatting.h"

#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

TEST(TextFormatting, FormatPrintfReturnsTextsOfAnyLength) {
    // Around the 1024-byte first buffer: the second run must re-read every argument.
    for (std::size_t length : {0u, 1u, 1016u, 1017u, 1018u, 1500u, 70000u}) {
        const std::string filler(length, 'x');
        const std::string result = utils::formatPrintf("%d<%s>%s", 42, filler.c_str(), "end");
        EXPECT_EQ(result, "42<" + filler + ">end") << "length " << length;
    }
}

TEST(TextFormatting, FormatPrintfReturnsExactly1023And1024Characters) {
    EXPECT_EQ(utils::formatPrintf("%s", std::string(1023, 'a').c_str()), std::string(1023, 'a'));
    EXPECT_EQ(utils::formatPrintf("%s", std::string(1024, 'b').c_str()), std::string(1024, 'b'));
}

TEST(TextFormatting, FormatPrintfEncodingErrorThrowsLengthError) {
    LocaleGuard locale("C");  // "é" has no narrow form in the C locale
    EXPECT_THROW(utils::formatPrintf("%ls", L"\u00e9"), std::length_error);
}

TEST(TextFormatting, ConcatenateJoinsWithoutSeparator) {
    const char* texts[] = {"ab", "", "c", "def"};
    EXPECT_EQ(utils::concatenate(texts, 0), "");
    EXPECT_EQ(utils::concatenate(texts, 1), "ab");
    EXPECT_EQ(utils::concatenate(texts, 4), "abcdef");
}

TEST(TextFormatting, VersionToStringSplitsWords) {
    EXPECT_EQ(utils::versionToString((2u << 16) | 5, (7u << 16) | 3), L"2.5.7.3");
    EXPECT_EQ(utils::versionToString(0xFFFFFFFFu, 0), L"65535.65535.0.0");
}

TEST(TextFormatting, FormatByteSize) {
    const struct {
        std::uint64_t bytes;
        const wchar_t* text;
    } cases[] = {
        {0, L"0B"},
        {1, L"1B"},
        {512, L"512B"},
        {1023, L"1023B"},
        {1024, L"1KB"},
        {1536, L"1.5KB"},
        {1048575, L"1023.9KB"},  // cut off, not rounded up to 1MB
        {1048576, L"1MB"},
        {3ull << 30, L"3GB"},
        {1ull << 40, L"1TB"},
        {1ull << 50, L"1024TB"},
        {~0ull, L"16777216TB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::formatByteSize(c.bytes), c.text) << c.bytes;
    }
}

TEST(TextFormatting, TruncateCutsNarrowAndWideViews) {
    EXPECT_EQ(utils::truncate(std::string_view("abcdef"), 3), "abc");
    EXPECT_EQ(utils::truncate(std::string_view("abc"), 10), "abc");
    EXPECT_EQ(utils::truncate(std::string_view("abc"), 0), "");
    EXPECT_EQ(utils::truncate(std::wstring(L"\u00e9t\u00e9"), 2), L"\u00e9t");
}

TEST(TextFormatting, TrimNarrow) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b \n", "a b"},
        {"\xA0x\xA0", "\xA0x\xA0"},  // never white space, whatever the locale says
        {" \xC2\xA0 ", "\xC2\xA0"},  // UTF-8 no-break space is not cut apart
        {"x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::trim(c.in), c.out);
    }
    const std::string text = "  kept  ";
    const std::string_view trimmed = utils::trim(text);
    EXPECT_EQ(trimmed.data(), text.data() + 2);  // a view into the input
}

TEST(TextFormatting, TrimWideFollowsGlobalLocale) {
    EXPECT_EQ(utils::trim(std::wstring_view(L" \t x y \n")), L"x y");
    EXPECT_EQ(utils::trim(std::wstring_view(L"\u3000x")), L"\u3000x");  // classic locale
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(utils::trim(std::wstring_view(L"\u3000x\u3000")), L"x");
    EXPECT_EQ(utils::trim(std::wstring_view(L"\u00a0x")), L"\u00a0x");  // no-break space stays
}

TEST(TextFormatting, CaseMappingUnderUtf8Locale) {
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(utils::toLower(std::wstring(L"AbC \u00c0\u03a3\U0001D400")),
              L"abc \u00e0\u03c3\U0001D400");
    EXPECT_EQ(utils::toUpper(std::wstring(L"stra\u00dfe \u00e0")), L"STRA\u00dfE \u00c0");
    // Narrow text maps byte by byte, so UTF-8 sequences pass through untouched.
    EXPECT_EQ(utils::toLower(std::string("AbC \xC3\x80")), "abc \xC3\x80");
    EXPECT_EQ(utils::toUpper(std::string("abc \xC3\xA0")), "ABC \xC3\xA0");

    EXPECT_TRUE(utils::isLowerCase(L""));
    EXPECT_TRUE(utils::isLowerCase(L"0123456789"));
    EXPECT_TRUE(utils::isLowerCase(L"path/\u00e9t\u00e9"));
    EXPECT_FALSE(utils::isLowerCase(L"path/\u00c9"));
    EXPECT_FALSE(utils::isLowerCase(L"Path"));
}

// Wide text is folded as the C library folds each character, in every locale the agent sets
// (ASCII folded without asking it): the first planes' characters one by one, and as one text.
TEST(TextFormatting, WideLowerCaseIsTheLibrarysInTheAgentsLocales) {
    for (const char* name : {"C", "C.UTF-8", "en_US.UTF-8"}) {
        SCOPED_TRACE(name);
        LocaleGuard locale(name);
        std::wstring all;
        std::wstring expected;
        for (wchar_t c = 1; c < 0x3000; ++c) {
            const auto folded = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
            ASSERT_EQ(utils::toLower(std::wstring(1, c)), std::wstring(1, folded))
                << static_cast<std::uint32_t>(c);
            all.push_back(c);
            expected.push_back(folded);
        }
        EXPECT_EQ(utils::toLower(all), expected);
    }
}

// Folded a group of characters at a time while they are ASCII: every character at every place
// of texts around a group's length, the rest of the text being upper-case ASCII, folds as the
// C library folds it alone.
TEST(TextFormatting, WideLowerCaseIsTheLibrarysAtEveryPlaceOfAText) {
    LocaleGuard locale("en_US.UTF-8");
    const auto folded = [](wchar_t c) {
        return static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    };
    const wchar_t samples[] = {L'\0',
                               L'@',
                               L'A',
                               L'M',
                               L'Z',
                               L'[',
                               L'`',
                               L'a',
                               L'z',
                               L'{',
                               0x7F,
                               0x80,
                               0xC0,
                               0x130,
                               0x3A3,
                               0x10FFFF,
                               static_cast<wchar_t>(-1)};
    for (std::size_t length = 1; length <= 11; ++length) {
        for (std::size_t place = 0; place < length; ++place) {
            for (const wchar_t c : samples) {
                std::wstring text(length, L'Q');
                text[place] = c;
                std::wstring expected(length, L'q');
                expected[place] = folded(c);
                ASSERT_EQ(utils::toLower(text), expected)
                    << length << " " << place << " " << static_cast<std::uint32_t>(c);
                // Folded as it is copied, into a text that held more, less, or the text
                // itself after a prefix.
                for (const std::wstring& before : {std::wstring(), std::wstring(14, L'x')}) {
                    std::wstring out = before;
                    utils::assignLower(out, text);
                    ASSERT_EQ(out, expected) << length << " " << place << " " << before.size();
                }
                std::wstring shared = L"AB" + text;
                utils::assignLower(shared, std::wstring_view(shared).substr(2));
                ASSERT_EQ(shared, expected) << length << " " << place;
            }
        }
    }
}

TEST(TextFormatting, CaseMappingUnderCLocaleTouchesAsciiOnly) {
    LocaleGuard locale("C");
    EXPECT_EQ(utils::toLower(std::wstring(L"AB\u00c0")), L"ab\u00c0");
    EXPECT_TRUE(utils::isLowerCase(L"\u00c9"));
}

}  // namespace
