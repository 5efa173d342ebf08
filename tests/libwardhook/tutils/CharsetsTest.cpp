#include "libwardhook/tutils/Charsets.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libwardhook/tutils/TextCopy.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace {

using namespace tutils;

const std::vector<std::string> kTexts = {"plain ascii",
                                         "Caf\xC3\xA9",
                                         "\xE2\x82\xAC 5",
                                         "\xF0\x9D\x84\x9E clef",
                                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                         "\xC5\xBD"
                                         "lu\xC5\xA5ou\xC4\x8D"
                                         "k\xC3\xBD"};

std::string joinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
        joined += line + "\n";
    }
    return joined;
}

// The bytes that `iconv` (the command) makes of `text`; -c leaves out what the target
// cannot hold.
std::string iconvCommand(const std::string& text, const char* from, const char* to) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "in", text);
    const std::string command =
        fmt::format("iconv -c -f {} -t {} < '{}' > '{}'", from, to, (dir.path() / "in").string(),
                    (dir.path() / "out").string());
    const int status = std::system(command.c_str());
    // -c still exits 1 when it left something out.
    EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 1) << command;
    return test_support::readFile(dir.path() / "out");
}

TEST(Charsets, Utf16ConversionsAgreeWithPythonCodecs) {
    LocaleGuard locale("en_US.UTF-8");
    const auto expected = test_support::runPython(
        "import sys\nfor line in sys.stdin.read().splitlines():\n"
        "    print(line.encode('utf-16-le').hex())\n",
        joinLines(kTexts));
    ASSERT_EQ(expected.size(), kTexts.size());
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        char16_t wide[64];
        const std::size_t units = MakeUnicodeStringFromAnsi(kTexts[i].c_str(), wide, 64);
        EXPECT_EQ(test_support::hexOf(std::u16string(wide, units)), expected[i]) << kTexts[i];
        EXPECT_EQ(wide[units], u'\0');
        char narrow[64];
        EXPECT_EQ(MakeAnsiStringFromUnicode(wide, narrow, sizeof narrow), kTexts[i].size());
        EXPECT_EQ(std::string(narrow), kTexts[i]);
    }
}

TEST(Charsets, Utf16ConversionsCutAndSkip) {
    LocaleGuard locale("en_US.UTF-8");
    char16_t wide[8];
    EXPECT_EQ(MakeUnicodeStringFromAnsi("abc", wide, 3), 2u);
    EXPECT_EQ(std::u16string(wide), u"ab");
    EXPECT_EQ(MakeUnicodeStringFromAnsi("a\xFF"
                                        "b",
                                        wide, 8),
              2u);  // the bad byte skipped
    EXPECT_EQ(std::u16string(wide), u"ab");
    EXPECT_EQ(MakeUnicodeStringFromAnsi(nullptr, wide, 8), 0u);
    EXPECT_EQ(wide[0], u'\0');
    wide[0] = u'#';
    EXPECT_EQ(MakeUnicodeStringFromAnsi("abc", wide, 0), 0u);
    EXPECT_EQ(wide[0], u'#');

    // A lone surrogate is skipped as one unit.
    const char16_t broken[] = {u'x', 0xD800, u'y', 0};
    char narrow[8];
    EXPECT_EQ(MakeAnsiStringFromUnicode(broken, narrow, sizeof narrow), 2u);
    EXPECT_STREQ(narrow, "xy");
    EXPECT_EQ(MakeAnsiStringFromUnicode(u"abcdef", narrow, 4), 3u);
    EXPECT_STREQ(narrow, "abc");
}

// The empty character-set name follows the thread's locale, also after the thread's
// first conversion.
TEST(Charsets, TheLocalesCharacterSetIsFollowed) {
    char16_t wide[8];
    {
        LocaleGuard locale("en_US.UTF-8");
        EXPECT_EQ(MakeUnicodeStringFromAnsi("\xC3\xA9", wide, 8), 1u);
        EXPECT_EQ(wide[0], u'\u00e9');
    }
    {
        LocaleGuard locale("C");
        EXPECT_EQ(MakeUnicodeStringFromAnsi("a\xC3\xA9", wide, 8), 1u);  // not ASCII: skipped
        EXPECT_EQ(std::u16string(wide), u"a");
    }
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(MakeUnicodeStringFromAnsi("\xC3\xA9", wide, 8), 1u);
}

TEST(Charsets, Iconv3AgreesWithTheIconvCommand) {
    const std::string text =
        "\xC5\xBD"
        "lu\xC5\xA5ou\xC4\x8D"
        "k\xC3\xBD k\xC5\xAF\xC5\x88 \xE2\x82\xAC!";
    const std::string expected = iconvCommand(text, "UTF-8", "ISO-8859-2");
    ASSERT_FALSE(expected.empty());
    char out[64];
    bool replaced = false;
    // The euro sign is not in Latin-2; skipping its three bytes drops it as -c does.
    const int written = iconv3("UTF-8", "ISO-8859-2", text.data(), text.size(), out, sizeof out, 3,
                               '\0', &replaced);
    ASSERT_GE(written, 0);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(written)), expected);
    EXPECT_TRUE(replaced);

    char* end = iconv2("UTF-8", "ISO-8859-2", text.data(), text.size(), out, sizeof out, 3);
    EXPECT_EQ(std::string(out, end), expected);

    const std::string back = iconvCommand(expected, "ISO-8859-2", "UTF-16LE");
    char16_t wide[32];
    end = iconv2("ISO-8859-2", "UTF-16LE", expected.data(), expected.size(),
                 reinterpret_cast<char*>(wide), sizeof wide, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wide), end), back);
}

TEST(Charsets, Iconv3ResultCodes) {
    char out[4];
    bool replaced = false;
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "", 0, out, sizeof out, 1, '?', nullptr), -4);
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "a", 1, nullptr, 4, 1, '?', nullptr), -4);
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "a", 1, out, sizeof out, 0, '?', nullptr), -4);
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "a", std::size_t(INT_MAX) + 1, out, sizeof out, 1, '?',
                     nullptr),
              -5);
    EXPECT_EQ(iconv3("NO-SUCH-SET", "UTF-16LE", "a", 1, out, sizeof out, 1, '?', nullptr), -6);
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "abc", 3, out, sizeof out, 1, '?', nullptr), -2);
    EXPECT_EQ(iconv3("UTF-8", "UTF-16LE", "a\xC3", 2, out, sizeof out, 1, '?', nullptr), -3);
    EXPECT_EQ(iconv3("UTF-8", "ISO-8859-1",
                     "a\xFF"
                     "b",
                     3, out, sizeof out, 1, '?', &replaced),
              3);
    EXPECT_EQ(std::string(out, 3), "a?b");
    EXPECT_TRUE(replaced);
    // An invalid sequence with no more than `skip` bytes behind it ends the conversion.
    EXPECT_EQ(iconv3("UTF-8", "ISO-8859-1", "a\xFF", 2, out, sizeof out, 1, '\0', nullptr), 1);
    EXPECT_EQ(iconv2("UTF-8", "ISO-8859-1", "a", 1, out, sizeof out, 0), out);
    EXPECT_NE(EncodingConvertor::Get("UTF-8", "UTF-16LE"), reinterpret_cast<iconv_t>(-1));
    EXPECT_EQ(EncodingConvertor::Get("UTF-8", "NO-SUCH-SET"), reinterpret_cast<iconv_t>(-1));
}

TEST(Charsets, Utf8AndWideText) {
    wchar_t wide[4];
    EXPECT_EQ(MakeUnicodeStringFromUTF8("\xC3\xA9", nullptr, 0), 2u);
    EXPECT_EQ(MakeUnicodeStringFromUTF8("\xC3\xA9", wide, 4), 2u);
    EXPECT_EQ(std::wstring(wide), L"\u00e9");
    EXPECT_EQ(MakeUnicodeStringFromUTF8("ab\xF0\x9D\x84\x9E", wide, 4), 4u);
    EXPECT_EQ(std::wstring(wide), L"ab\U0001D11E");
    EXPECT_EQ(MakeUnicodeStringFromUTF8("abcd", wide, 4), 0u);  // full
    EXPECT_EQ(std::wstring(wide), L"abc");
    EXPECT_EQ(MakeUnicodeStringFromUTF8("a\xFF"
                                        "b",
                                        wide, 4),
              0u);  // invalid
    EXPECT_EQ(std::wstring(wide), L"a");
    EXPECT_EQ(MakeUnicodeStringFromUTF8(nullptr, wide, 4), 0u);

    char narrow[8];
    EXPECT_EQ(MakeUTF8StringFromUnicode(L"\u20ac", narrow, 3), 0u);
    EXPECT_STREQ(narrow, "");
    EXPECT_EQ(MakeUTF8StringFromUnicode(L"\u20ac", narrow, 4), 4u);
    EXPECT_STREQ(narrow, "\xE2\x82\xAC");
    EXPECT_EQ(MakeUTF8StringFromUnicode(L"a\u20ac", nullptr, 0), 5u);
    EXPECT_EQ(MakeUTF8StringFromUnicode(L"ab\u20ac", narrow, 5), 0u);
    EXPECT_STREQ(narrow, "ab");
    EXPECT_EQ(MakeUTF8StringFromUnicode(nullptr, narrow, 5), 0u);
}

TEST(Charsets, CharsetNumericForms) {
    char out[16];
    MakeAnsiStringFromUnicode_CharsetNumeric(L"a\u00e9", out, sizeof out);
    EXPECT_STREQ(out, "a&#x00E9;");
    MakeAnsiStringFromUnicode_CharsetNumeric(L"a\u00e9", out, 9);
    EXPECT_STREQ(out, "a");
    MakeAnsiStringFromUnicode_CharsetNumeric(L"\x7F\U0001F600", out, sizeof out);
    EXPECT_STREQ(out, "&#x007F;");  // 127 is escaped; the next does not fit
    EXPECT_EQ(GetAnsiLenW_CharsetNumeric(L"a\u00e9"), 10u);
    EXPECT_EQ(GetAnsiLenW_CharsetNumeric(L"~\x7F"), 10u);
    EXPECT_EQ(GetAnsiLenW_CharsetNumeric(nullptr), 0u);
}

TEST(Charsets, LocaleConversionsOfWideText) {
    LocaleGuard locale("en_US.UTF-8");
    char out[8];
    EXPECT_EQ(MakeAnsiStringFromUnicode(L"a\u00e9", nullptr, 0), 3);
    EXPECT_EQ(MakeAnsiStringFromUnicode(L"a\u00e9", out, sizeof out), 3);
    EXPECT_STREQ(out, "a\xC3\xA9");
    EXPECT_EQ(MakeAnsiStringFromUnicode(L"abcd", out, 4), 4);  // filled exactly: cut
    EXPECT_STREQ(out, "abc");
    // A two-byte character that does not fit leaves a byte unused: still terminated.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(MakeAnsiStringFromUnicode(L"abc\u00e9", out, 4), 4);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(GetAnsiLenW(L"\u20ac"), 3u);
    EXPECT_EQ(GetAnsiLenA("ab"), 3u);

    wchar_t wide[4];
    EXPECT_EQ(MakeUnicodeStringFromAnsi("a\xC3\xA9", wide, 4), 2);
    EXPECT_EQ(std::wstring(wide), L"a\u00e9");
    EXPECT_EQ(MakeUnicodeStringFromAnsi("abcdef", wide, 4), 4);
    EXPECT_EQ(std::wstring(wide), L"abc");
    EXPECT_EQ(MakeUnicodeStringFromAnsi("a\xFF", wide, 4), -1);
    EXPECT_EQ(wide[0], L'\0');
    EXPECT_EQ(_tcsclen("a\xC3\xA9"), 2u);

    LocaleGuard c("C");
    EXPECT_EQ(MakeAnsiStringFromUnicode(L"\u00e9", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(GetAnsiLenW(L"\u00e9"), 0u);
}

TEST(Charsets, SevenBitTransliteration) {
    char out[8];
    EXPECT_EQ(str27bit("\x82", out, sizeof out), 1u);
    EXPECT_STREQ(out, "e");
    EXPECT_EQ(str27bit("\xE0", out, sizeof out), 1u);
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(str27bit("a\xFA\xFD\xFF", out, sizeof out), 4u);
    EXPECT_STREQ(out, "a.2 ");
    EXPECT_EQ(str27bit("abcdefghij", out, 4), 3u);
    EXPECT_EQ(str27bit("abc", out, 0), 0u);

    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b) {
        all.push_back(static_cast<char>(b));
    }
    char table[129];
    EXPECT_EQ(str27bit(all.c_str(), table, sizeof table), 128u);
    EXPECT_EQ(std::string(table, 48),
              "CueaaaaceeeiiiAAEaAooouuyOUc?Y?faiounNao????"
              "?!<>");

    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(wcs27bit(L"\u00e9x", out, sizeof out), 3u);  // C3 A9 'x'
    EXPECT_STREQ(out, "??x");
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(wcs27bit(L"abc\u00e9", out, 5), 4u);  // the cut sequence C3 becomes ?
    EXPECT_STREQ(out, "abc?");
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(wcs27bit(L"abc\u00e9", out, 4), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(wcs27bit(L"x", nullptr, 5), 0u);
}

TEST(Charsets, CLocaleObject) {
    const locale_t c = tutils_c_locale();
    ASSERT_NE(c, static_cast<locale_t>(nullptr));
    EXPECT_EQ(c, tutils_c_locale());
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_FALSE(iswalpha_l(L'\u00e9', c));
    EXPECT_TRUE(iswalpha(L'\u00e9'));
}

}  // namespace
