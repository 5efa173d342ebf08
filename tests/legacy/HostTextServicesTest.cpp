#include "legacy/HostTextServices.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/OsCodePages.h"
#include "legacy/TextConversion.h"
#include "support/PythonOracle.h"

namespace {

constexpr std::uint32_t kNoCodePage = 0x7FFFFFFF;

std::string bytesOfHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

std::u16string unitsOfHex(const std::string& hex) {
    const std::string bytes = bytesOfHex(hex);
    std::u16string units;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                       static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    return units;
}

std::uint32_t codePageIndexOf(std::uint32_t number) {
    std::uint32_t index = kNoCodePage;
    EXPECT_EQ(HostCodePageIndex(number, &index), 0u) << number;
    return index;
}

TEST(HostCodePages, LooksUpByNumberAndByAnyOfTheThreeNames) {
    ASSERT_NE(OsCodePageAt(kOsCodePageCount - 1), nullptr);
    EXPECT_EQ(OsCodePageAt(kOsCodePageCount - 1)->number, 65001);
    EXPECT_EQ(OsCodePageAt(kOsCodePageCount), nullptr);

    std::uint32_t index = 0;
    // Known by number, but without a converter.
    ASSERT_EQ(HostCodePageIndex(720, &index), 0u);
    EXPECT_EQ(index, 4u);
    char16_t units[8] = {u'x'};
    std::uint64_t written = 9;
    EXPECT_EQ(HostCodePageToUtf16(4, "abc", units, 8, &written), 7028u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(units[0], u'\0');
    char bytes[8] = {'x'};
    EXPECT_EQ(HostUtf16ToCodePage(4, u"abc", bytes, 8, 1, 0, &written), 7028u);
    EXPECT_EQ(HostCodePageToUtf16(kOsCodePageCount, "abc", units, 8, &written), 7028u);

    const struct {
        const char* name;
        std::uint32_t index;
    } names[] = {
        {"DOS-720", kNoCodePage},                   // its row has no converter
        {"windows-874", 21},                        // the first of two rows with that web name
        {"WINDOWS-874", 21},                        // names compare without letter case
        {"cp1252", codePageIndexOf(1252)},          // a converter name
        {"IBM00858", codePageIndexOf(858)},         // a primary name
        {"x-cp20936", codePageIndexOf(20936) + 1},  // the second row of 20936
        {"no-such-set", kNoCodePage},
    };
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        const std::uint32_t answer = HostCodePageIndexByName(row.name, &index);
        EXPECT_EQ(answer, row.index == kNoCodePage ? 7028u : 0u);
        EXPECT_EQ(index, row.index);
    }
    ASSERT_EQ(HostCodePageIndex(874, &index), 0u);
    EXPECT_EQ(index, 21u);
    EXPECT_EQ(HostCodePageIndex(12345, &index), 7028u);
    EXPECT_EQ(index, kNoCodePage);
    EXPECT_EQ(HostCodePageIndex(437, nullptr), 7010u);
    EXPECT_EQ(HostCodePageIndexByName(nullptr, &index), 7010u);
    EXPECT_EQ(HostCodePageIndexByName("cp437", nullptr), 7010u);
}

// Python's codecs encode each sample; our conversions must turn those bytes into the sample
// and the sample into those bytes, over single-byte, EBCDIC and multi-byte sets alike.
TEST(HostCodePages, ConvertAsPythonsCodecsDo) {
    const struct {
        std::uint32_t number;
        const char* codec;
        const char* sample;  // UTF-8
    } rows[] = {
        {1252, "cp1252", "Grüße € „quoted“ œ"},
        {437, "cp437", "Größe ½ ░▒▓ ╬ π"},
        {37, "cp037", "Hello, EBCDIC 123 ¢"},
        {20866, "koi8_r", "Привет, мир ё"},
        {1251, "cp1251", "Київ – Ґ"},
        {932, "shift_jis", "日本語テキスト ｶﾀｶﾅ"},
        {936, "gb18030", "中文文本 €"},
        {950, "big5", "繁體中文"},
        {949, "euc_kr", "한국어 텍스트"},
        {850, "cp850", "Ñandú ÿ"},
        {28592, "iso8859_2", "Łódź Čč"},
        {10000, "mac_roman", "Café ∂ƒ©"},
        {874, "cp874", "ภาษาไทย"},
        {20273, "cp273", "Äpfel ß"},
        {1361, "johab", "한글"},
        {20932, "euc_jp", "日本語かな"},
        {65001, "utf_8", "ÆØÅ 中 ✓"},
    };
    std::string input;
    for (const auto& row : rows) {
        input += std::string(row.codec) + "\t" + row.sample + "\n";
    }
    const std::vector<std::string> expected = test_support::runPython(R"(
import sys
for line in sys.stdin.read().splitlines():
    codec, sample = line.split('\t')
    print(sample.encode(codec).hex(), sample.encode('utf-16-le').hex())
)",
                                                                      input);
    ASSERT_EQ(expected.size(), std::size(rows));
    for (std::size_t at = 0; at < std::size(rows); ++at) {
        SCOPED_TRACE(rows[at].codec);
        const std::string encoded = bytesOfHex(expected[at].substr(0, expected[at].find(' ')));
        const std::u16string sample = unitsOfHex(expected[at].substr(expected[at].find(' ') + 1));
        const std::uint32_t index = codePageIndexOf(rows[at].number);

        char16_t units[64] = {};
        std::uint64_t written = 0;
        ASSERT_EQ(HostCodePageToUtf16(index, encoded.c_str(), units, 64, &written), 0u);
        EXPECT_EQ(std::u16string(units), sample);
        EXPECT_EQ(written, sample.size() + 1);

        char bytes[64] = {};
        ASSERT_EQ(HostUtf16ToCodePage(index, sample.c_str(), bytes, 64, 0, 0, &written), 0u);
        EXPECT_EQ(std::string(bytes), encoded);
        EXPECT_EQ(written, encoded.size() + 1);
    }
}

TEST(HostCodePages, UnconvertibleCharactersAndShortBuffers) {
    const std::uint32_t oem = codePageIndexOf(437);
    const std::string replaced =
        bytesOfHex(test_support::runPython("print('a€b✓c'.encode('cp437', errors='replace').hex())")
                       .substr(0, 10));
    char bytes[16] = {};
    std::uint64_t written = 0;
    ASSERT_EQ(HostUtf16ToCodePage(oem, u"a€b✓c", bytes, 16, 1, 0, &written), 0u);
    EXPECT_EQ(std::string(bytes), replaced);
    EXPECT_EQ(written, 6u);
    // Without replacing the call fails and leaves what it converted.
    EXPECT_EQ(HostUtf16ToCodePage(oem, u"a€b", bytes, 16, 0, 0, &written), 7013u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(std::string(bytes), "ab");

    EXPECT_EQ(HostUtf16ToCodePage(oem, u"abcdef", bytes, 4, 1, 0, &written), 7009u);
    EXPECT_EQ(bytes[0], '\0');
    char16_t units[4] = {};
    EXPECT_EQ(HostCodePageToUtf16(oem, "abcdef", units, 4, &written), 7009u);
    EXPECT_EQ(units[0], u'\0');
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(HostCodePageToUtf16(oem, "", units, 4, &written), 0u);  // empty text
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(HostCodePageToUtf16(oem, nullptr, units, 4, &written), 7010u);
    EXPECT_EQ(HostCodePageToUtf16(oem, "a", nullptr, 4, &written), 7010u);
    EXPECT_EQ(HostCodePageToUtf16(oem, "a", units, 0, nullptr), 7010u);
    // Bytes that are not valid in the set are passed over.
    ASSERT_EQ(HostCodePageToUtf16(codePageIndexOf(65001),
                                  "a\xFF"
                                  "b",
                                  units, 4, &written),
              0u);
    EXPECT_EQ(std::u16string(units), u"ab");
}

TEST(HostTextConversion, NarrowToUtf16ByCodePage) {
    char16_t units[16] = {};
    std::uint64_t written = 0;
    // Length -1 converts the terminator too, and counts it.
    ASSERT_EQ(HostMultiByteToUtf16("h\xC3\xA9llo", kHostWholeText, units, 16, 65001, &written), 0u);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(std::u16string(units, 6), std::u16string(u"h\u00E9llo\0", 6));
    ASSERT_EQ(HostMultiByteToUtf16("\x82t\x82", 3, units, 16, 437, &written), 0u);
    EXPECT_EQ(std::u16string(units, written), u"\u00E9t\u00E9");
    ASSERT_EQ(HostMultiByteToUtf16("\x82", 1, units, 16, 1, &written), 0u);
    EXPECT_EQ(units[0], u'\u00E9');
    ASSERT_EQ(HostMultiByteToUtf16("plain", 5, units, 16, 0, &written), 0u);
    EXPECT_EQ(std::u16string(units, written), u"plain");

    ASSERT_EQ(HostMultiByteToUtf16("h\xC3\xA9llo", 3, units, 0, 65001, &written), 0u);
    EXPECT_EQ(written, 7u);  // the size query: the text's bytes and its terminator
    ASSERT_EQ(HostMultiByteToUtf16("h\xC3\xA9llo", kHostWholeText, units, 6, 65001, &written), 0u);
    EXPECT_EQ(written, 0u);  // 7 bytes do not go into 6 units: nothing is converted
    EXPECT_EQ(HostMultiByteToUtf16("a", 1, units, 16, 1252, &written), 7028u);
    EXPECT_EQ(HostMultiByteToUtf16(nullptr, 1, units, 16, 0, &written), 7010u);
}

TEST(HostTextConversion, Utf16ToNarrowByCodePage) {
    char bytes[16] = {};
    std::uint64_t written = 0;
    ASSERT_EQ(HostUtf16ToMultiByte(u"h\u00E9llo", kHostWholeText, bytes, 16, 65001, &written), 0u);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(std::string(bytes, 7), std::string("h\xC3\xA9llo\0", 7));
    ASSERT_EQ(HostUtf16ToMultiByte(u"\u00E9\u20AC", 2, bytes, 16, 437, &written), 0u);
    EXPECT_EQ(std::string(bytes, written), "\x82");  // no euro sign in the set: passed over

    // The size query suffices for UTF-8 also where the locale's characters are single bytes
    // (the C locale's): 20 units of three bytes each need more than 20 + 32.
    const std::u16string wide(20, u'\u4E2D');
    std::uint64_t needed = 0;
    ASSERT_EQ(HostUtf16ToMultiByte(wide.c_str(), wide.size(), nullptr, 0, 65001, &needed), 0u);
    std::string converted(needed, '\0');
    ASSERT_EQ(
        HostUtf16ToMultiByte(wide.c_str(), wide.size(), converted.data(), needed, 65001, &written),
        0u);
    EXPECT_EQ(written, 60u);
    ASSERT_EQ(HostUtf16ToMultiByte(u"abcdef", 6, bytes, 5, 65001, &written), 0u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(HostUtf16ToMultiByte(u"a", 1, bytes, 16, 850, &written), 7028u);
}

TEST(HostTextConversion, AsciiCaseAndComparison) {
    const struct {
        std::uint32_t in, lower, upper;
    } letters[] = {{'A', 'a', 'A'}, {'z', 'z', 'Z'}, {'5', '5', '5'}, {0xC4, 0xC4, 0xC4}};
    for (const auto& letter : letters) {
        std::uint32_t out = 0;
        EXPECT_EQ(HostCharToLower(letter.in, &out, 0), 0u);
        EXPECT_EQ(out, letter.lower);
        EXPECT_EQ(HostCharToUpper(letter.in, &out, 0), 0u);
        EXPECT_EQ(out, letter.upper);
        EXPECT_EQ(HostWCharToLower(letter.in, &out), 0u);
        EXPECT_EQ(out, letter.lower);
        EXPECT_EQ(HostWCharToUpper(letter.in, &out), 0u);
        EXPECT_EQ(out, letter.upper);
    }
    EXPECT_EQ(HostCharToLower('A', nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(HostWCharToUpper('a', nullptr), 0xFFFFFFFFu);

    std::int32_t order = 9;
    ASSERT_EQ(HostStrNICmp("HeLLo", "hello!", 5, 0, &order), 0u);
    EXPECT_EQ(order, 0);
    ASSERT_EQ(HostStrNICmp("abc", "ABD", 3, 0, &order), 0u);
    EXPECT_LT(order, 0);
    ASSERT_EQ(HostWcsNICmp(u"ZEBRA", u"zebra", 10, &order), 0u);
    EXPECT_EQ(order, 0);
    ASSERT_EQ(HostWcsNICmp(u"b", u"A", 1, &order), 0u);
    EXPECT_GT(order, 0);
    EXPECT_EQ(HostStrNICmp("a", "a", 1, 0, nullptr), 0u);
    EXPECT_EQ(HostStrNICmp(nullptr, "a", 1, 0, &order), 7010u);
}

}  // namespace
