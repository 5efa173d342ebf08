#include "libwardhook/tutils/TextSplit.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

using namespace tutils;

TEST(TextSplit, ReplacementsResumeAfterTheInsertedText) {
    struct Case {
        const char* text;
        std::size_t capacity;
        const char* pattern;
        const char* replacement;
        std::size_t count;
        const char* result;
    };
    const Case cases[] = {
        {"aaa", 7, "a", "bb", 3, "bbbbbb"},
        {"aaa", 6, "a", "bb", 0, "bbbba"},  // the third would not fit: the first two stay
        {"aaa", 5, "a", "aa", 0, "aaaa"},
        {"abab", 16, "ab", "abab", 2, "abababab"},  // no endless loop on a self-containing value
        {"abc", 16, "x", "y", 0, "abc"},
        {"abc", 16, "", "y", 0, "abc"},
        {"a.b.c", 16, ".", "", 2, "abc"},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.text);
        EXPECT_EQ(strreplacestr(buffer, c.capacity, c.pattern, c.replacement), c.count) << c.text;
        EXPECT_STREQ(buffer, c.result);
    }
    wchar_t wide[16] = L"x-y-z";
    EXPECT_EQ(wcsreplacestr(wide, 16, L"-", L"--"), 2u);
    EXPECT_EQ(std::wstring(wide), L"x--y--z");
    wcsreplacechr(wide, L'-', L'+');
    EXPECT_EQ(std::wstring(wide), L"x++y++z");
    char narrow[] = "a/b/c";
    strreplacechr(narrow, '/', '\\');
    EXPECT_STREQ(narrow, "a\\b\\c");
}

TEST(TextSplit, KeywordsBetweenPercentSigns) {
    LocaleGuard locale("en_US.UTF-8");
    char text[] = "%home%/x/%not a key%%tmp%;%a,b%%%%q%";
    struprkeywords(text);
    EXPECT_STREQ(text, "%HOME%/x/%not a key%%TMP%;%a,b%%%%Q%");
    wchar_t wide[] = L"%appdata\u00e9%\\%% %x";
    wcsuprkeywords(wide);
    EXPECT_EQ(std::wstring(wide), L"%APPDATA\u00c9%\\%% %x");
}

TEST(TextSplit, Tokens) {
    char text[] = "a,,b";
    char* cursor = nullptr;
    std::vector<std::string> tokens;
    for (char* token = strtok_m(text, ",", &cursor); token;
         token = strtok_m(nullptr, ",", &cursor)) {
        tokens.emplace_back(token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(strtok_m(nullptr, ",", &cursor), nullptr);

    char whole[] = "x y";
    EXPECT_STREQ(strtok_m(whole, "", &cursor), "x y");
    EXPECT_EQ(strtok_m(whole, nullptr, &cursor), nullptr);
    EXPECT_EQ(strtok_m(whole, ",", nullptr), nullptr);
    char* none = nullptr;
    EXPECT_EQ(strtok_m(nullptr, ",", &none), nullptr);

    wchar_t wide[] = L";one;;two;";
    wchar_t* wideCursor = nullptr;
    EXPECT_EQ(std::wstring(wcstok_m(wide, L";", &wideCursor)), L"one");
    EXPECT_EQ(std::wstring(wcstok_m(nullptr, L";", &wideCursor)), L"two");
    EXPECT_EQ(wcstok_m(nullptr, L";", &wideCursor), nullptr);
}

TEST(TextSplit, ParseSubstringsSplitsFieldsInPlace) {
    char text[] = "  alpha, \"b c;d\", gamma;delta";
    char* a = nullptr;
    char* b = nullptr;
    char* c = nullptr;
    EXPECT_EQ(ParseSubstrings(text, nullptr, 3, &a, &b, &c), 3);
    EXPECT_STREQ(a, "alpha");
    EXPECT_STREQ(b, "b c;d");
    EXPECT_STREQ(c, "gamma");

    char few[] = "one|two";
    char* fields[4] = {};
    EXPECT_EQ(ParseSubstrings(few, "|", 4, &fields[0], &fields[1], &fields[2], &fields[3]), 2);
    EXPECT_STREQ(fields[0], "one");
    EXPECT_STREQ(fields[1], "two");
    EXPECT_EQ(fields[2], nullptr);

    char open[] = "\"unterminated, text";
    EXPECT_EQ(ParseSubstrings(open, nullptr, 2, &fields[0], &fields[1]), 1);
    EXPECT_STREQ(fields[0], "unterminated, text");
}

}  // namespace
