/*
 * Checks macro expansion in two styles: replacing names inside the caller's buffer, and resolving
 * ${...} references into a separate one. Both take definitions as name=value pairs split by '|'.
 * Sizes count the terminator, and a result that does not fit is cut and reported as false.
 */
#include "libwardhook/tutils/Macros.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tutils;

TEST(Macros, ExpandsNamesInPlace) {
    struct Case {
        const char* text;
        std::size_t size;
        const char* definitions;
        bool result;
        const char* expected;
    };
    // In the cut case the size is 10: the tail "/x" and the terminator take 3, which leaves 7 of
    // the 8 characters of the value. A pair without '=' is skipped.
    const Case cases[] = {
        {"%HOME%/x", 16, "%HOME%=/Users/u", true, "/Users/u/x"},
        {"%HOME%/x", 10, "%HOME%=/Users/u", false, "/Users//x"},  // the value cut to 7
        {"%A%-%B%-%A%", 32, "%A%=1|%B%=two", true, "1-two-1"},
        {"abc", 16, "", true, "abc"},
        {"abc", 16, "noequals|b=X", true, "aXc"},
        // A value that holds its own name is inserted once per occurrence, not forever.
        {"%P%:%P%", 32, "%P%=%P%/bin", true, "%P%/bin:%P%/bin"},
        {"x", 32, "x=xx|x=y", true, "yy"},  // pairs apply in order
        {"aaaa", 4, "a=", true, ""},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The array is larger than the size passed on, so "aaaa" can be stored whole although its
        // case states a size of 4.
        std::strcpy(buffer, c.text);
        EXPECT_EQ(ExpandMacroA(buffer, c.size, c.definitions), c.result)
            << c.text << " " << c.definitions;
        EXPECT_STREQ(buffer, c.expected) << c.text << " " << c.definitions;
        EXPECT_LT(std::strlen(buffer), c.size);
    }
    char text[8] = "x";
    EXPECT_FALSE(ExpandMacroA(text, sizeof text, nullptr));

    wchar_t wide[32] = L"$(DIR)\\$(DIR)";
    EXPECT_TRUE(ExpandMacroW(wide, 32, L"$(DIR)=$(DIR)$(DIR)"));
    EXPECT_EQ(std::wstring(wide), L"$(DIR)$(DIR)\\$(DIR)$(DIR)");
}

TEST(Macros, ExpandsReferencesIntoAnotherBuffer) {
    char out[16];
    std::size_t size = 10;
    EXPECT_TRUE(ExpandMacroExA(out, "a${X}b${Y}", "${X}=1|${Y}=22", &size));
    EXPECT_STREQ(out, "a1b22");
    // The size is read and written: "a1b22" needs 5 characters and a terminator, so the call
    // reports 6 and leaves the cut text.
    size = 5;
    EXPECT_FALSE(ExpandMacroExA(out, "a${X}b${Y}", "${X}=1|${Y}=22", &size));
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(out, "a1b2");
    size = sizeof out;
    EXPECT_TRUE(ExpandMacroExA(out, "${Z}-${X", "${X}=1|${Z}x=9", &size));
    EXPECT_STREQ(out, "-${X");  // unknown reference: nothing; unclosed: copied
    // A null output with size 0 measures: "ab123" plus the terminator is 6, though the result is
    // still false.
    size = 0;
    EXPECT_FALSE(ExpandMacroExA(nullptr, "ab${X}", "${X}=123", &size));
    EXPECT_EQ(size, 6u);
    EXPECT_FALSE(ExpandMacroExA(out, nullptr, "", &size));
    EXPECT_FALSE(ExpandMacroExA(out, "", nullptr, &size));
    EXPECT_FALSE(ExpandMacroExA(out, "", "", nullptr));

    wchar_t wide[16];
    size = 16;
    EXPECT_TRUE(ExpandMacroExW(wide, L"<${N}>", L"${N}=\u00e9", &size));
    EXPECT_EQ(std::wstring(wide), L"<\u00e9>");
}

}  // namespace
