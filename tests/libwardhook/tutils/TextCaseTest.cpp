#include "libwardhook/tutils/TextCase.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

using namespace tutils;

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(TextCase, AsciiComparisonsDifferInSignedness) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t count;
        int signedResult;    // ascii_ forms, bytes as signed
        int unsignedResult;  // underscore forms, bytes as unsigned
    };
    const Case cases[] = {
        {"A", "a", 0, 0, 0},     {"abc", "ABD", 0, -1, -1}, {"\xE9", "a", 0, -1, 1},
        {"abc", "abd", 2, 0, 0}, {"abc", "xyz", 0, -1, -1}, {"ab", "abc", 0, -1, -1},
        {"[", "a", 0, -1, -1},  // '[' sorts below 'a', not above 'Z'
    };
    for (const Case& c : cases) {
        if (c.count == 0) {
            EXPECT_EQ(sign(ascii_strcasecmp(c.a, c.b)), c.signedResult) << c.a << " " << c.b;
            EXPECT_EQ(sign(_stricmp_ascii(c.a, c.b)), c.unsignedResult) << c.a << " " << c.b;
        } else {
            EXPECT_EQ(sign(ascii_strncasecmp(c.a, c.b, c.count)), c.signedResult);
            EXPECT_EQ(sign(_strnicmp_ascii(c.a, c.b, c.count)), c.unsignedResult);
        }
    }
    EXPECT_EQ(ascii_strncasecmp("a", "b", 0), 0);
    EXPECT_EQ(ascii_wcscasecmp(L"AbC", L"aBc"), 0);
    EXPECT_LT(ascii_wcsncasecmp(L"\u00c9", L"\u00e9", 1), 0);
    EXPECT_EQ(ascii_wcscasecmp(u"Hello", u"hELLO"), 0);
    EXPECT_GT(ascii_wcsncasecmp(u"\xFFFF", u"a", 1), 0);
    EXPECT_EQ(_wcsicmp_ascii(L"QQ", L"qq"), 0);
    EXPECT_LT(_wcsnicmp_ascii(L"ab", L"AC", 2), 0);
}

// Views compare by length too, so a shared prefix or an embedded NUL never passes for equal.
TEST(TextCase, AsciiEqualityOfViews) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(ascii_equal_nocase("Operator"sv, "oPERATOR"sv));
    EXPECT_FALSE(ascii_equal_nocase("and"sv, "an"sv));
    EXPECT_FALSE(ascii_equal_nocase("a\0b"sv, "a\0c"sv));
    EXPECT_TRUE(ascii_equal_nocase("a\0B"sv, "A\0b"sv));
    EXPECT_FALSE(ascii_equal_nocase("\xC9"sv, "\xE9"sv));  // only ASCII letters fold
    EXPECT_TRUE(ascii_equal_nocase(L"Threat"sv, L"tHREAT"sv));
    EXPECT_FALSE(ascii_equal_nocase(L"\u00C9"sv, L"\u00E9"sv));
}

TEST(TextCase, InPlaceCaseChanges) {
    LocaleGuard locale("en_US.UTF-8");
    char narrow[] = "MiXeD \xC3\x89";
    EXPECT_STREQ(_strlwr(narrow), "mixed \xC3\x89");
    EXPECT_STREQ(_strupr(narrow), "MIXED \xC3\x89");
    char partial[] = "abcdef";
    EXPECT_STREQ(strnupr_ascii(partial, 3), "ABCdef");
    EXPECT_STREQ(strnlwr_ascii(partial, 2), "abCdef");
    wchar_t wide[] = L"\u00e9a\u00df";
    EXPECT_EQ(std::wstring(_wcsupr(wide)), L"\u00c9A\u00df");  // towupper: ß has no single upper
    EXPECT_EQ(std::wstring(_wcslwr(wide)), L"\u00c9a\u00df");  // ASCII only
    wchar_t counted[] = L"abc";
    EXPECT_EQ(std::wstring(wcsnupr_ascii(counted, 2)), L"ABc");
    EXPECT_EQ(std::wstring(wcsnlwr_ascii(counted, 9)), L"abc");
    EXPECT_EQ(ascii_toupper('q'), 'Q');
    EXPECT_EQ(ascii_tolower('\xC9'), '\xC9');
    EXPECT_EQ(ascii_wcstoupper(L'\u00e9'), L'\u00e9');
    EXPECT_EQ(ascii_wcstolower(L'Z'), L'z');
}

TEST(TextCase, AccentTable) {
    LocaleGuard locale("en_US.UTF-8");
    struct Case {
        void (*change)(wchar_t*);
        std::wstring text;
        std::wstring expected;
    };
    const Case cases[] = {
        {ToLowerCase, L"\u00c0B", L"\u00e0b"},
        {RemoveStringAccents, L"\u017dlu\u0165ou\u010dk\u00fd", L"Zlutoucky"},
        {RemoveStringAccents, L"\u00c5ngstr\u00f6m \u0130", L"Angstrom I"},
        // The upper-case list pairs dotted İ with dotless ı.
        {ToLowerCase, L"\u0130\u00d0X", L"\u0131\u0111x"},
        {ToUpperCase, L"\u0131\u00e6\u00df", L"\u0130\u00c6\u00df"},
        // ƈ stands in both lists: the table keeps it, the locale's mapping does not.
        {ToLowerCase, L"\u0188", L"\u0188"},
        {ToUpperCase, L"\u0188", L"\u0187"},
        {ToLowerCase, L"\u0428", L"\u0428"},  // not in the table, not ASCII
        {ToUpperCase, L"\u0448", L"\u0428"},  // the locale's mapping does the rest
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        c.change(text.data());
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
