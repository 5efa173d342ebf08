#include "ETWMonitorCommon/Utility/TextConversion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/StringConverter.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;
using test_support::hexOf;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Python's codecs are the outside reference: strict decoding in Python rejects
// exactly what the agent must turn into an empty string (invalid UTF-8, overlong
// forms, encoded surrogates, unpaired UTF-16 surrogates, values above U+10FFFF).
constexpr const char* kOracleScript = R"(
import sys
enc = {'8': 'utf-8', '16': 'utf-16-le', '32': 'utf-32-le'}
for line in sys.stdin:
    parts = line.split()
    src, dst, data = parts[0], parts[1], (parts[2] if len(parts) > 2 else '')
    try:
        text = bytes.fromhex(data).decode(enc[src])
    except UnicodeDecodeError:
        print('-')
        continue
    print('.' + text.encode(enc[dst]).hex())
)";

// Runs the oracle over "src dst hex" lines; one answer line per input line.
std::vector<std::string> askPython(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& request : requests) {
        input += request + "\n";
    }
    return test_support::runPython(kOracleScript, input);
}

template <typename Char>
std::basic_string<Char> fromBytes(const std::string& bytes) {
    std::basic_string<Char> text(bytes.size() / sizeof(Char), Char());
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(Char));
    return text;
}

// Our answer in the oracle's terms: the output bytes, or "-" for "not convertible".
std::string convertWithUs(int src, int dst, const std::string& bytes) {
    std::string hex;
    if (src == 8 && dst == 32)
        hex = hexOf(utils::utf8ToWide(bytes));
    if (src == 8 && dst == 16)
        hex = hexOf(utils::utf8ToUtf16(bytes));
    if (src == 16 && dst == 32)
        hex = hexOf(utils::utf16ToWide(fromBytes<char16_t>(bytes)));
    if (src == 16 && dst == 8)
        hex = hexOf(utils::utf16ToUtf8(fromBytes<char16_t>(bytes)));
    if (src == 32 && dst == 8)
        hex = hexOf(utils::wideToUtf8(fromBytes<wchar_t>(bytes)));
    if (src == 32 && dst == 16)
        hex = hexOf(utils::wideToUtf16(fromBytes<wchar_t>(bytes)));
    return hex;
}

void appendUnit(std::string& bytes, std::uint32_t unit, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, unit >>= 8) {
        bytes += static_cast<char>(unit & 0xFF);
    }
}

// Inputs that mix valid text with every kind of damage each decoder must refuse.
std::vector<std::string> corpus(int src, std::mt19937& random) {
    static const std::vector<std::uint32_t> utf8Bytes = {
        0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2,
        0xC3, 0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
    static const std::vector<std::string> utf8Pieces = {
        "a",
        "\xC3\xA9",
        "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80",
        "\xEF\xBB\xBF",
        "\xF4\x8F\xBF\xBF",
        "\xED\x9F\xBF",
        "\xEE\x80\x80",
        "\xED\xA0\x80",      // encoded surrogate
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    static const std::vector<std::uint32_t> utf16Units = {0x0000, 0x0041, 0x00E9, 0x4E2D, 0xD7FF,
                                                          0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D,
                                                          0xDE00, 0xE000, 0xFEFF, 0xFFFE, 0xFFFF};
    static const std::vector<std::uint32_t> utf32Units = {
        0x0,    0x41,   0xE9,    0x4E2D,   0xD7FF,   0xD800,     0xDFFF,     0xE000,
        0xFEFF, 0xFFFF, 0x1F600, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

    std::vector<std::string> inputs = {""};
    for (int n = 0; n < 3000; ++n) {
        std::string bytes;
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            if (src == 8) {
                if (random() % 2) {
                    bytes += utf8Pieces[random() % utf8Pieces.size()];
                } else {
                    appendUnit(bytes, utf8Bytes[random() % utf8Bytes.size()], 1);
                }
            } else if (src == 16) {
                appendUnit(bytes, utf16Units[random() % utf16Units.size()], 2);
            } else {
                appendUnit(bytes, utf32Units[random() % utf32Units.size()], 4);
            }
        }
        inputs.push_back(bytes);
    }
    return inputs;
}

TEST(TextConversion, AgreesWithPythonCodecsOnValidAndDamagedText) {
    const std::pair<int, int> directions[] = {{8, 32}, {8, 16}, {16, 32},
                                              {16, 8}, {32, 8}, {32, 16}};
    std::mt19937 random(20240611);
    std::vector<std::tuple<int, int, std::string>> cases;
    std::vector<std::string> requests;
    for (const auto& [src, dst] : directions) {
        for (const std::string& input : corpus(src, random)) {
            cases.emplace_back(src, dst, input);
            requests.push_back(fmt::format("{} {} {}", src, dst, hexOf(input)));
        }
    }
    const std::vector<std::string> answers = askPython(requests);
    ASSERT_EQ(answers.size(), cases.size());

    std::size_t refused = 0;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [src, dst, input] = cases[i];
        // Not convertible means an empty result, never a partial one.
        const std::string expected = answers[i] == "-" ? "" : answers[i].substr(1);
        refused += answers[i] == "-" ? 1 : 0;
        const std::string actual = convertWithUs(src, dst, input);
        if (actual != expected && ++mismatches <= 10) {
            ADD_FAILURE() << src << "->" << dst << " input " << hexOf(input) << ": got '" << actual
                          << "', Python '" << answers[i] << "'";
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // The corpus must exercise both outcomes in earnest.
    EXPECT_GT(refused, cases.size() / 5);
    EXPECT_LT(refused, cases.size() * 4 / 5);
}

// utf16ToWide widens text without surrogates itself: over the whole basic plane (NUL, the
// byte-order marks and the noncharacters included) it must give what iconv gives.
TEST(TextConversion, Utf16WideningAgreesWithIconvOutsideSurrogates) {
    utils::StringConverter<utils::Utf16EncodingTag, utils::Utf32EncodingTag> iconvConverter;
    std::u16string text;
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        if (code < 0xD800 || code > 0xDFFF) {
            text.push_back(static_cast<char16_t>(code));
        }
        if (text.size() == 1000 || code == 0xFFFF) {
            ASSERT_EQ(utils::utf16ToWide(text), iconvConverter.convert(text)) << "up to " << code;
            text.clear();
        }
    }
    // One surrogate anywhere hands the whole text to iconv: a pair, and a lone one.
    const std::u16string pair{u'a', u'/', char16_t{0xD83D}, char16_t{0xDE00}, u'b'};
    EXPECT_EQ(utils::utf16ToWide(pair), std::wstring(L"a/\U0001F600b"));
    const std::u16string lone{u'a', u'b', char16_t{0xD800}};
    EXPECT_EQ(utils::utf16ToWide(lone), iconvConverter.convert(lone));
}

// wideToUtf8 and wideToUtf8Buffer narrow ASCII text themselves: over all of ASCII (NUL
// included) they must give what iconv gives, and a text with one character beyond it goes to
// iconv whole.
TEST(TextConversion, WideAsciiNarrowingAgreesWithIconv) {
    utils::StringConverter<utils::Utf32EncodingTag, utils::Utf8EncodingTag> iconvConverter;
    std::wstring ascii;
    for (wchar_t code = 0; code < 0x80; ++code) {
        ascii.push_back(code);
    }
    const auto viaBuffer = [](const std::wstring& text) {
        std::vector<char> buffer(text.size() * 4 + 1, 'x');
        const std::int32_t written = utils::wideToUtf8Buffer(text, buffer.data(), buffer.size());
        return written < 0 ? std::string("(failed)") : std::string(buffer.data(), written);
    };
    EXPECT_EQ(utils::wideToUtf8(ascii), iconvConverter.convert(ascii));
    EXPECT_EQ(viaBuffer(ascii), iconvConverter.convert(ascii));
    for (const std::wstring& text :
         {ascii + L"\u00e9", ascii + std::wstring(1, static_cast<wchar_t>(0xD800)),
          std::wstring(1, static_cast<wchar_t>(-1)) + ascii}) {
        EXPECT_EQ(utils::wideToUtf8(text), iconvConverter.convert(text));
    }
    EXPECT_EQ(viaBuffer(ascii + L"\u00e9"), iconvConverter.convert(ascii + L"\u00e9"));
    EXPECT_EQ(viaBuffer(ascii + std::wstring(1, static_cast<wchar_t>(0xD800))), "(failed)");
}

// utf8ToWide widens ASCII text itself: over all of ASCII it must give what iconv gives, and a
// text with one byte beyond it (a character, or a byte that begins none) goes to iconv whole.
TEST(TextConversion, AsciiWideningAgreesWithIconv) {
    utils::StringConverter<utils::Utf8EncodingTag, utils::Utf32EncodingTag> iconvConverter;
    std::string ascii;
    for (char code = 0; code >= 0; ++code) {
        ascii.push_back(code);
    }
    EXPECT_EQ(utils::utf8ToWide(ascii), iconvConverter.convert(ascii));
    for (const std::string& text : {ascii + "\xC3\xA9", "\xC3\xA9" + ascii, ascii + "\xFF"}) {
        EXPECT_EQ(utils::utf8ToWide(text), iconvConverter.convert(text));
    }
}

TEST(TextConversion, KnownValues) {
    EXPECT_EQ(utils::wideToUtf8(L"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(utils::utf8ToWide("\xC3\xA9"), L"\u00e9");
    EXPECT_EQ(utils::wideToUtf16(L"\U0001F600"), u"\xD83D\xDE00");
    EXPECT_EQ(utils::utf16ToWide(u"\xD83D\xDE00"), L"\U0001F600");
    EXPECT_EQ(utils::utf8ToUtf16("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
    EXPECT_EQ(utils::utf16ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
    // No byte-order mark is added or taken away.
    EXPECT_EQ(utils::utf16ToWide(u"\xFEFF"
                                 u"a"),
              L"\uFEFFa");
    EXPECT_EQ(utils::wideToUtf16(L"a"), u"a");
    // NUL characters are text like any other.
    EXPECT_EQ(utils::utf8ToWide(std::string_view("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(utils::wideToUtf8(L"xyz", 2), "xy");
    // Already narrow: an unchanged copy, not validated.
    EXPECT_EQ(utils::wideToUtf8(std::string("\xFF")), "\xFF");
}

// Our converters' bytes in the in-memory units of each form.
template <typename Char>
std::string bytesOf(const std::basic_string<Char>& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(Char));
}

// The iconv command beside each of our directions, on texts of one to four UTF-8 bytes per
// character; the long text crosses the growth steps of our output buffers.
TEST(TextConversion, AgreesWithTheIconvCommand) {
    struct Direction {
        const char* from;
        const char* to;
        std::string (*ours)(const std::string& bytes);
    };
    const Direction directions[] = {
        {"UTF-8", "UTF-16LE", [](const std::string& b) { return bytesOf(utils::utf8ToUtf16(b)); }},
        {"UTF-8", "UTF-32LE", [](const std::string& b) { return bytesOf(utils::utf8ToWide(b)); }},
        {"UTF-16LE", "UTF-8",
         [](const std::string& b) { return utils::utf16ToUtf8(fromBytes<char16_t>(b)); }},
        {"UTF-16LE", "UTF-32LE",
         [](const std::string& b) { return bytesOf(utils::utf16ToWide(fromBytes<char16_t>(b))); }},
        {"UTF-32LE", "UTF-8",
         [](const std::string& b) { return utils::wideToUtf8(fromBytes<wchar_t>(b)); }},
        {"UTF-32LE", "UTF-16LE",
         [](const std::string& b) { return bytesOf(utils::wideToUtf16(fromBytes<wchar_t>(b))); }},
    };
    std::string mixed;
    for (int i = 0; i < 3000; ++i) {
        mixed += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    }
    const std::string texts[] = {
        "plain ASCII, with punctuation: ~!@#$%^&*()",
        "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m \xC5\x81\xC3\xB3\x64\xC5\xBA",
        "\xE4\xB8\xAD\xE6\x96\x87 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xED\x95\x9C\xEA\xB8\x80",
        "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF \xEF\xBF\xBD",
        mixed,
    };
    TempDir dir;
    const auto iconv = [&](const std::string& bytes, const char* from, const char* to) {
        const fs::path path = dir.path() / "in";
        writeFile(path, bytes);
        return test_support::commandOutput(
            fmt::format("iconv -f {} -t {} < '{}'", from, to, path.string()));
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        for (const Direction& d : directions) {
            SCOPED_TRACE(fmt::format("{} to {}", d.from, d.to));
            const std::string source =
                std::string_view(d.from) == "UTF-8" ? text : iconv(text, "UTF-8", d.from);
            EXPECT_EQ(hexOf(d.ours(source)), hexOf(iconv(source, d.from, d.to)));
        }
    }
}

TEST(TextConversion, UnconvertibleTextGivesEmptyString) {
    EXPECT_EQ(utils::utf8ToWide("\x61\xFF\x62"), L"");
    EXPECT_EQ(utils::utf8ToWide("abc\xC3"), L"");   // cut off inside a sequence
    EXPECT_EQ(utils::utf16ToUtf8(u"a\xD800"), "");  // lone high surrogate at the end
    EXPECT_EQ(utils::utf16ToUtf8(u"a\xDC00z"), "");
    EXPECT_EQ(utils::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
    EXPECT_EQ(utils::wideToUtf8(std::wstring(L"ok\xD800")), "");
}

TEST(TextConversion, FailureLeavesNoStateForTheNextConversion) {
    // The per-thread converters are reused: a conversion that stopped inside a
    // sequence must not leak into the next text.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(utils::utf8ToWide("\xE4\xB8"), L"");
        EXPECT_EQ(utils::utf8ToWide("\xAD"
                                    "a"),
                  L"");
        EXPECT_EQ(utils::utf8ToWide("a"), L"a");
        EXPECT_EQ(utils::utf16ToWide(u"\xD83D"), L"");
        EXPECT_EQ(utils::utf16ToWide(u"\xDE00"), L"");
        EXPECT_EQ(utils::utf16ToWide(u"b"), L"b");
    }
}

TEST(TextConversion, Utf16ToUtf8GrowsTheOutput) {
    // 1000 units of U+4E2D are 2000 input bytes but 3000 output bytes.
    const std::u16string input(1000, u'\u4E2D');
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += "\xE4\xB8\xAD";
    }
    EXPECT_EQ(utils::utf16ToUtf8(input), expected);

    utils::StringConverter<utils::Utf16EncodingTag, utils::Utf8EncodingTag> converter;
    EXPECT_EQ(converter(input), expected);
    EXPECT_EQ(converter.convert(u"\xD800"), "");
    EXPECT_EQ(converter.convert(u"\x4E2D"), "\xE4\xB8\xAD");
}

TEST(TextConversion, UpdateBufferSizeKeepsTheCursorInPlace) {
    using Converter = utils::StringConverter<utils::Utf16EncodingTag, utils::Utf8EncodingTag>;
    std::string output = "abcd";
    char* position = output.data() + 3;
    std::size_t left = 1;
    Converter::updateBufferSize(output, &position, &left, 100);
    EXPECT_EQ(output.size(), 104u);
    EXPECT_EQ(position, output.data() + 3);
    EXPECT_EQ(left, 101u);
    EXPECT_EQ(output.substr(0, 4), "abcd");
}

TEST(TextConversion, ConvertToBufferReportsWhatItWrote) {
    utils::StringConverter<utils::Utf32EncodingTag, utils::Utf8EncodingTag> converter;
    char buffer[8] = {};
    std::size_t written = 99;
    EXPECT_TRUE(converter.convertToBuffer(L"\u00e9a", buffer, sizeof buffer, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(std::string(buffer, written),
              "\xC3\xA9"
              "a");
    EXPECT_FALSE(converter.convertToBuffer(L"abcdefghij", buffer, sizeof buffer, &written));
    EXPECT_EQ(written, 8u);
    EXPECT_FALSE(converter.convertToBuffer(L"ab\xD800", buffer, sizeof buffer, &written));
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(converter.convertToBuffer(L"", buffer, 0, nullptr));
}

TEST(TextConversion, FixedBufferForms) {
    {
        char buffer[6];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(utils::wideToUtf8Buffer(L"abcde", buffer, 5), -1);
        EXPECT_STREQ(buffer, "abcd");  // the part that fitted, terminated
        EXPECT_EQ(utils::wideToUtf8Buffer(L"abcde", buffer, 6), 5);
        EXPECT_STREQ(buffer, "abcde");
        EXPECT_EQ(utils::wideToUtf8Buffer(L"ab\xD800", buffer, 6), -1);
        EXPECT_STREQ(buffer, "ab");
        // A multi-byte character that does not fit is left out whole.
        EXPECT_EQ(utils::wideToUtf8Buffer(L"a\u4E2D", buffer, 3), -1);
        EXPECT_STREQ(buffer, "a");
        buffer[0] = 'x';
        EXPECT_EQ(utils::wideToUtf8Buffer(L"abc", buffer, 0), -1);
        EXPECT_EQ(buffer[0], 'x');  // nothing written
        EXPECT_EQ(utils::wideToUtf8Buffer(L"", buffer, 1), 0);
        EXPECT_EQ(buffer[0], '\0');
    }
    {
        wchar_t buffer[4];
        EXPECT_EQ(utils::utf8ToWideBuffer("\xC3\xA9t\xC3\xA9", buffer, 4), 3);
        EXPECT_EQ(std::wstring(buffer), L"\u00e9t\u00e9");
        EXPECT_EQ(utils::utf8ToWideBuffer("ab\xFF", buffer, 4), -1);
        EXPECT_EQ(std::wstring(buffer), L"ab");
    }
    {
        char16_t buffer[3];
        EXPECT_EQ(utils::utf8ToUtf16Buffer("\xF0\x9F\x98\x80", buffer, 3), 2);
        EXPECT_EQ(std::u16string(buffer), u"\xD83D\xDE00");
        EXPECT_EQ(utils::utf8ToUtf16Buffer("a\xF0\x9F\x98\x80", buffer, 3), -1);
        EXPECT_EQ(std::u16string(buffer), u"a");  // the pair is not split
    }
}

template <template <typename...> class Optional>
void checkOptionalForms() {
    EXPECT_FALSE(utils::toUtf8Optional(Optional<std::wstring>()));
    EXPECT_EQ(utils::toUtf8Optional(Optional<std::wstring>(L"\u00e9")).value(), "\xC3\xA9");
    EXPECT_EQ(utils::toUtf8Optional(Optional<std::wstring>(L"")).value(), "");
    EXPECT_EQ(utils::toUtf8Optional(Optional<std::wstring_view>(L"a")).value(), "a");
    // Present but unconvertible: present and empty.
    EXPECT_EQ(utils::toUtf8Optional(Optional<std::wstring>(L"\xD800")).value(), "");

    EXPECT_FALSE(utils::toUtf8NonEmpty(Optional<std::wstring>()));
    EXPECT_FALSE(utils::toUtf8NonEmpty(Optional<std::wstring>(L"")));
    EXPECT_FALSE(utils::toUtf8NonEmpty(Optional<std::wstring_view>(L"")));
    EXPECT_EQ(utils::toUtf8NonEmpty(Optional<std::wstring>(L"x")).value(), "x");

    EXPECT_FALSE(utils::toWideOptional(Optional<std::string>()));
    EXPECT_EQ(utils::toWideOptional(Optional<std::string>("\xC3\xA9")).value(), L"\u00e9");
    EXPECT_EQ(utils::toWideOptional(Optional<std::string>("\xFF")).value(), L"");
}

TEST(TextConversion, OptionalFormsWithStdAndBoostOptional) {
    checkOptionalForms<std::optional>();
    checkOptionalForms<boost::optional>();
}

TEST(TextConversion, AsUtf16ViewLeavesOutAnOddByte) {
    alignas(2) const char bytes[] = {'a', 0, 'b', 0, 'c'};
    const std::u16string_view view = utils::asUtf16View(bytes, 5);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(bytes));
    EXPECT_EQ(utils::utf16ToWide(view), L"ab");
    EXPECT_TRUE(utils::asUtf16View(bytes, 1).empty());
}

TEST(TextConversion, ToWideArguments) {
    const char* argv[] = {"/usr/bin/norvs_hva", "--config", "\xC3\xA9t\xC3\xA9.ini", "x"};
    const auto [strings, pointers] = utils::toWideArguments(4, argv);
    ASSERT_EQ(strings.size(), 4u);
    ASSERT_EQ(pointers.size(), 4u);
    EXPECT_EQ(strings[2], L"\u00e9t\u00e9.ini");
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pointers[i], strings[i].c_str());
    }
    EXPECT_EQ(std::wstring(pointers[3]), L"x");  // short strings too
    EXPECT_TRUE(utils::toWideArguments(0, nullptr).first.empty());
}

TEST(TextConversion, ThreadsConvertIndependently) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const std::wstring wide =
                L"/Users/\u00e9l\u00e8ve" + std::to_wstring(t) + L"/\U0001F600";
            for (int i = 0; i < 2000; ++i) {
                // Interleave failures so that any shared state would show.
                if (!utils::utf8ToWide("\xC3").empty() ||
                    utils::utf8ToWide(utils::wideToUtf8(wide)) != wide ||
                    utils::utf16ToWide(utils::wideToUtf16(wide)) != wide) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Reads a file through a wide stream imbued with the UTF-8 locale.
std::wstring readWide(const fs::path& path, bool lenient, bool* failed = nullptr) {
    std::wifstream in;
    in.imbue(utils::makeUtf8Locale(lenient));
    in.open(path, std::ios::binary);
    std::wstring text;
    for (wchar_t c; in.get(c);) {
        text += c;
    }
    if (failed != nullptr) {
        *failed = !in.eof();
    }
    return text;
}

TEST(TextConversion, Utf8LocaleWritesAndReadsWideFiles) {
    TempDir dir;
    const fs::path path = dir.path() / "wide.ini";
    {
        std::wofstream out;
        out.imbue(utils::makeUtf8Locale(false));
        out.open(path, std::ios::binary);
        out << L"[Agent]\nName=\u00e9t\u00e9 \U0001F600\n";
    }
    EXPECT_EQ(readFile(path), "[Agent]\nName=\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n");
    bool failed = true;
    EXPECT_EQ(readWide(path, false, &failed), L"[Agent]\nName=\u00e9t\u00e9 \U0001F600\n");
    EXPECT_FALSE(failed);
}

TEST(TextConversion, StrictUtf8LocaleFailsOnBadBytes) {
    // In the file's last buffer as well as in the middle of a long file: a damaged
    // file must never read as a shorter, complete one.
    TempDir dir;
    for (const std::string& bytes :
         {std::string("ab\xFF"
                      "c"),
          std::string(100000, 'a') + "\xC3(" + std::string(100000, 'b'),
          // Sequences boost's decoder takes that are not UTF-8: overlong forms of "/",
          // the first surrogate, the first number beyond Unicode, a five-byte form.
          std::string("a\xC0\xAF"), std::string("a\xE0\x80\xAF"), std::string("a\xF0\x80\x80\xAF"),
          std::string("a\xED\xA0\x80"), std::string("a\xF4\x90\x80\x80"),
          std::string("a\xF8\x88\x80\x80\x80")}) {
        const fs::path path = dir.path() / "bad.txt";
        writeFile(path, bytes);
        bool failed = false;
        readWide(path, false, &failed);
        EXPECT_TRUE(failed) << hexOf(bytes);
    }
    // The characters at the edges of those ranges are UTF-8 and read as they are.
    const fs::path path = dir.path() / "edges.txt";
    writeFile(path,
              "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
              "\xF4\x8F\xBF\xBF");
    bool failed = true;
    EXPECT_EQ(readWide(path, false, &failed),
              L"\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF");
    EXPECT_FALSE(failed);
}

TEST(TextConversion, LenientUtf8LocaleMarksEachBrokenSequence) {
    const struct {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"ab\xFF"
         "c",
         L"ab?c"},
        {"\xFF\xFE", L"??"},
        {"\x80x", L"?x"},
        // A sequence broken off by a byte that cannot continue it: the byte survives,
        // so a damaged line end does not swallow the line break.
        {"key=\xC3\nnext=1\n", L"key=?\nnext=1\n"},
        {"\xE4\xB8"
         "a\xC3\xA9",
         L"?a\u00e9"},
        {"\xE4\xB8\xFF", L"??"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "lenient.txt";
        writeFile(path, c.bytes);
        bool failed = true;
        EXPECT_EQ(readWide(path, true, &failed), c.text) << hexOf(c.bytes);
        EXPECT_FALSE(failed);
    }
}

TEST(TextConversion, LenientUtf8LocaleAcrossStreamBuffers) {
    // Far larger than the stream's buffer, with damage at every distance from its
    // edges, so that sequences split between two reads are decoded too.
    std::string bytes;
    std::wstring expected;
    for (int i = 0; i < 20000; ++i) {
        switch (i % 7) {
            case 0:
                bytes += "\xC3\xA9";
                expected += L'\u00e9';
                break;
            case 3:
                bytes += "\xF0\x9F\x98\x80";
                expected += L'\U0001F600';
                break;
            case 5:
                bytes += (i % 3 == 0) ? "\xFF" : "\xE4\xB8";
                expected += L'?';
                break;
            default:
                bytes += 'a';
                expected += L'a';
        }
    }
    TempDir dir;
    const fs::path path = dir.path() / "large.txt";
    writeFile(path, bytes);
    bool failed = true;
    EXPECT_EQ(readWide(path, true, &failed), expected);
    EXPECT_FALSE(failed);
}

}  // namespace
