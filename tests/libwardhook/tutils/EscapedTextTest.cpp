/*
 * Checks the percent-escape encoders and decoders for exact text, returned length and behaviour at
 * the edge of the buffer. Inputs go through fixed arrays, and a result counts the units written
 * without the terminator. An escape or character that does not fit whole is left out, while a
 * malformed escape is copied as it stands. One test compares form decoding with Python's urllib,
 * which gives an independent answer for ASCII text.
 */
#include "libwardhook/tutils/EscapedText.h"

#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

using namespace tutils;

TEST(EscapedText, Encoding) {
    char out[32];
    EXPECT_EQ(EncodeEscapedStringA(L"a b%\u00e9\u20ac", out, sizeof out), 15u);
    EXPECT_STREQ(out, "a b%25%e9%u20ac");
    // U+1F600 is one wchar_t here, and its escape keeps the low 16 bits: 0x1F600 becomes %uf600.
    // The count is 1 + 3 + 6 = 10.
    EXPECT_EQ(EncodeEscapedStringA(L"\x7F\x1F\U0001F600", out, sizeof out), 10u);
    EXPECT_STREQ(out, "\x7F%1f%uf600");
    EXPECT_EQ(EncodeEscapedStringA(L"ab\u20ac", out, 8), 2u);  // "%u20ac" does not fit
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(EncodeEscapedStringA(L"ab", out, 0), 0u);
    wchar_t wide[32];
    EXPECT_EQ(EncodeEscapedStringW(L"x\ny", wide, 32), 5u);
    EXPECT_EQ(std::wstring(wide), L"x%0ay");
}

TEST(EscapedText, DecodingToWideAndNarrow) {
    wchar_t wide[32];
    EXPECT_EQ(DecodeEscapedStringA("a%41%u20AC%U00e9%zz%4\xE9", -1, wide, 32), 10u);
    // The raw byte 0xE9 is widened as a signed char, so it arrives as -23 and not as U+00E9.
    EXPECT_EQ(std::wstring(wide, 10), std::wstring(L"aA\u20ac\u00e9%zz%4") + wchar_t(-23));
    EXPECT_EQ(DecodeEscapedStringA("%41%42", 4, wide, 32), 2u);  // the second '%' lacks digits
    EXPECT_EQ(std::wstring(wide), L"A%");
    EXPECT_EQ(DecodeEscapedStringA("%u20AC", 5, wide, 32), 5u);  // too short for %u
    EXPECT_EQ(DecodeEscapedStringA("abc", -1, wide, 0), 0u);
    EXPECT_EQ(DecodeEscapedStringW(L"%e9\u00e9", -1, wide, 32), 2u);
    EXPECT_EQ(std::wstring(wide), L"\u00e9\u00e9");

    char narrow[32];
    EXPECT_EQ(DecodeEscapedStringA2AForm("a+b%2Bc%zz", -1, narrow, sizeof narrow), 8u);
    EXPECT_STREQ(narrow, "a b+c%zz");
    // Outside the form variant '+' stays, and the narrow decoder copies %u0041 unchanged: 4
    // decoded units plus 6 copied ones give 10.
    EXPECT_EQ(DecodeEscapedStringA2A("a+b%2B%u0041", -1, narrow, sizeof narrow), 10u);
    EXPECT_STREQ(narrow, "a+b+%u0041");
    EXPECT_EQ(DecodeEscapedStringA2A("abcdef", -1, narrow, 4), 3u);
}

// Form decoding of ASCII text against python's urllib.
TEST(EscapedText, FormDecodingAgreesWithPython) {
    const std::string inputs = "a+b%2Bc\nx%20y%3d%3D\n%7e%7E+%25\nplain\n";
    const auto expected = test_support::runPython(
        "import sys, urllib.parse\nfor line in sys.stdin.read().splitlines():\n"
        "    print(urllib.parse.unquote_plus(line))\n",
        inputs);
    // The same four lines as in the input above, in the same order, because results are matched by
    // index.
    const std::string lines[] = {"a+b%2Bc", "x%20y%3d%3D", "%7e%7E+%25", "plain"};
    ASSERT_EQ(expected.size(), std::size(lines));
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        char out[32];
        DecodeEscapedStringA2AForm(lines[i].c_str(), -1, out, sizeof out);
        EXPECT_EQ(std::string(out), expected[i]);
    }
}

TEST(EscapedText, DecodingToUtf8) {
    char out[16];
    std::size_t decoded = 0;
    EXPECT_EQ(DecodeEscapedStringA2UTF8("%u20AC", -1, out, sizeof out, &decoded), 3u);
    EXPECT_STREQ(out, "\xE2\x82\xAC");
    EXPECT_EQ(decoded, 1u);
    EXPECT_EQ(DecodeEscapedStringA2UTF8("x%e9%zz", -1, out, sizeof out, &decoded), 6u);
    EXPECT_STREQ(out, "x\xC3\xA9%zz");
    EXPECT_EQ(decoded, 1u);
    // Two letters, three UTF-8 bytes and the terminator need 6 bytes. With 5 the whole character
    // is dropped, and the count of decoded escapes stays 0.
    EXPECT_EQ(DecodeEscapedStringA2UTF8("ab%u20AC", -1, out, 5, &decoded), 2u);  // does not fit
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(decoded, 0u);
    EXPECT_EQ(DecodeEscapedStringA2UTF8("a%00b", -1, out, sizeof out, nullptr), 3u);
    // %00 decodes to a real NUL inside the result, so the comparison needs an explicit length.
    EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3));
    EXPECT_EQ(DecodeEscapedStringA2UTF8("a%41", 2, out, sizeof out, &decoded), 2u);
    EXPECT_STREQ(out, "a%");
}

}  // namespace
