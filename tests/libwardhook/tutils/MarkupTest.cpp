/*
 * Checks conversion to and from markup references, tag stripping and attribute lookup, in narrow
 * and wide forms. Escaping writes a reference whole or stops before it. Decoding has a strict
 * form, which wants exact spelling and a closing semicolon, and a lenient one for HTML. The
 * attribute tests share one tag string whose values are valid, malformed or unclosed on purpose.
 */
#include "libwardhook/tutils/Markup.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

using namespace tutils;

TEST(Markup, EscapesForMarkupWholeItemsOnly) {
    char out[64];
    // The lengths add up as 1 + 4 + 1 + 5 + 6 + 1 = 18, terminator excluded.
    EXPECT_EQ(MakeTagStringFromUnicode(L"a<b&'c", out, sizeof out), 18u);
    EXPECT_STREQ(out, "a&lt;b&amp;&#x27;c");
    MakeTagStringFromUnicode(L"\"x\"\n>\u20ac\U0001F600", out, sizeof out);
    EXPECT_STREQ(out, "&quot;x&quot;&#xA;&gt;&#x20AC;&#x1F600;");
    EXPECT_EQ(MakeTagStringFromUnicode(L"ab&c", out, 7), 2u);  // "&amp;" does not fit
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(MakeTagStringFromUnicode(L"ab", out, 0), 0u);

    // The narrow input is read by the locale's encoding, so the two bytes C3 A9 become U+00E9 only
    // under a UTF-8 locale.
    LocaleGuard locale("en_US.UTF-8");
    MakeTagStringFromAnsi("\xC3\xA9<", out, sizeof out);
    EXPECT_STREQ(out, "&#xE9;&lt;");
    MakeTagStringFromAnsi("ok\xFF", out, sizeof out);  // not UTF-8: nothing of it
    EXPECT_STREQ(out, "");
}

TEST(Markup, StrictReferenceDecoding) {
    char out[32];
    EXPECT_EQ(MakeAnsiStringFromTag("x&amp;y&#65;&#66", out, sizeof out), 8u);
    EXPECT_STREQ(out, "x&yA&#66");
    // An upper-case X, an upper-case name and a number one above the largest int are all refused
    // and copied as text.
    MakeAnsiStringFromTag("&lt;&gt;&quot;&apos;&#x41;&#X41;&AMP;&#2147483648;", out, sizeof out);
    EXPECT_STREQ(out, "<>\"'A&#X41;&AMP;&#2147483648;");
    MakeAnsiStringFromTag("&#321;", out, sizeof out);  // 0x141: the low byte
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(MakeAnsiStringFromTag("abcdef", out, 4), 3u);
    EXPECT_STREQ(out, "abc");

    wchar_t wide[16];
    EXPECT_EQ(MakeUnicodeStringFromTag("&#x20AC;\xE9&lt;", wide, 16), 3u);
    EXPECT_EQ(wide[0], L'\u20ac');
    EXPECT_EQ(static_cast<std::uint32_t>(wide[1]), 0xFFFFFFE9u);  // a signed byte, widened
    EXPECT_EQ(wide[2], L'<');
}

TEST(Markup, LenientHtmlDecoding) {
    struct Case {
        const char* text;
        std::size_t size;
        const char* expected;
    };
    // A missing semicolon is accepted unless a letter or digit follows: "&lt&" decodes, but
    // "&ampx" and "&dollar1" stay. Names match in any case here, unlike in the strict decoder.
    const Case cases[] = {
        {"&AMP;&lt&nbsp;x", 32, "&< x"},
        {"&ampx", 32, "&ampx"},
        {"&#8364;", 32, "\xE2\x82\xAC"},
        {"&#x20ac;&#X41;", 32,
         "\xE2\x82\xAC"
         "A"},
        {"&#65536;", 32, "&#65536;"},  // above 0xFFFF
        {"&#65a", 32, "&#65a"},        // followed by a letter
        {"&#;&#x;", 32, "&#;&#x;"},
        {"&PerCnt&sol;&Quest;&period", 32, "%/?."},
        {"&dollar1", 32, "&dollar1"},
        {"a&#8364;", 3, "a"},  // the character does not fit whole
        {"abcdef", 4, "abc"},
    };
    for (const Case& c : cases) {
        char out[32];
        HtmlUnescape(c.text, out, c.size);
        EXPECT_STREQ(out, c.expected) << c.text;
    }
}

TEST(Markup, TagsAreStripped) {
    char out[32];
    EXPECT_EQ(RemoveTagA("<b>bold</b> text", out, sizeof out), 9u);
    EXPECT_STREQ(out, "bold text");
    RemoveTagA("<b>bold</b> text", out, 5);
    EXPECT_STREQ(out, "bold");
    wchar_t wide[32];
    // An unclosed '<' swallows the rest of the text, so neither it nor "unclosed c" is copied.
    RemoveTagW(L"a<br/>b<unclosed c", wide, 32);
    EXPECT_EQ(std::wstring(wide), L"ab");
}

TEST(Markup, AttributesOfATag) {
    char out[16];
    // "xname" stands before "name" so that a lookup matching only the end of a name would return
    // "no". The value of "open" lacks its closing quote.
    const char* tag = "<item xname=\"no\" name=\"abc\" size=\"0x1F\" bad=\"12x\" open=\"x>";
    EXPECT_TRUE(GetTagAttribTextA(tag, "name", out, sizeof out));
    EXPECT_STREQ(out, "abc");
    // "abc" needs 4 bytes. With 3 the call fails but still leaves the cut value in the buffer.
    EXPECT_FALSE(GetTagAttribTextA(tag, "name", out, 3));
    EXPECT_STREQ(out, "ab");
    EXPECT_FALSE(GetTagAttribTextA(tag, "ame", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(GetTagAttribTextA(tag, "open", out, sizeof out));
    EXPECT_FALSE(GetTagAttribTextA(tag, "missing", out, sizeof out));
    EXPECT_TRUE(GetTagAttribTextA("a=\"1\"", "a", out, sizeof out));  // at the very start

    std::uint32_t value = 0;
    EXPECT_TRUE(GetTagAttribValueA(tag, "size", &value));
    EXPECT_EQ(value, 31u);
    EXPECT_TRUE(GetTagAttribValueA(tag, "bad", &value));  // digits were read
    EXPECT_EQ(value, 12u);
    // Without a leading digit the call fails and sets the value to all ones, so the earlier 12
    // does not survive.
    EXPECT_FALSE(GetTagAttribValueA(tag, "name", &value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // 4294967296 is 2 to the 32nd, one more than a 32-bit value can hold.
    EXPECT_FALSE(GetTagAttribValueA("<x n=\"4294967296\">", "n", &value));

    wchar_t wide[16];
    const wchar_t* wideTag = L"<x\tid=\"017\" w=\"\u00e9\">";
    EXPECT_TRUE(GetTagAttribTextW(wideTag, L"w", wide, 16));
    EXPECT_EQ(std::wstring(wide), L"\u00e9");
    EXPECT_TRUE(GetTagAttribValueW(wideTag, L"id", &value));
    EXPECT_EQ(value, 15u);  // octal
    EXPECT_FALSE(GetTagAttribValueW(wideTag, L"w", &value));
}

}  // namespace
