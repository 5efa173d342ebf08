/*
 * Exercises the conversion of bytes to hex text, the decoding of that text into a string or a
 * caller's buffer, and the value of a single digit. The narrow and wide functions are mostly run
 * on the same rows, so they are held to the same results. Rejected input is checked through the
 * exception message, which names the numeric code of the offending character, so the tests fix
 * which character is reported as well as the failure itself.
 */
#include "ETWMonitorCommon/Utility/Hex.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each wide character is cut down to a char, so this is lossless only for text such as the ASCII
// results compared here.
std::string widen(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Expects `call` to throw the decoder's message naming `code`.
template <class Call>
void expectBadDigit(Call&& call, unsigned code) {
    // An exception of another type is not caught here and fails the test through the framework.
    try {
        call();
        ADD_FAILURE() << "no exception for code " << code;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Hash byte incorrect. Its value: '" + std::to_string(code) + "'");
    }
}

}  // namespace

TEST(Hex, ToHexCaseAndSeparator) {
    struct Case {
        std::string bytes;
        bool lower;
        char separator;
        std::string expected;
    };
    // A separator stands only between bytes, so a single 0xFF gives "FF" without a dash, and
    // separator 0 means none at all. The last row passes its length because the text starts with a
    // zero byte, which would otherwise end it at once.
    const Case cases[] = {
        {"\x01\xab", true, ':', "01:ab"},
        {"\x01\xab", false, 0, "01AB"},
        {"", true, ':', ""},
        {"\xff", false, '-', "FF"},
        {std::string("\x00\x10\x7f\x80", 4), true, ' ', "00 10 7f 80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::toHex(c.bytes.data(), c.bytes.size(), c.lower, c.separator), c.expected);
        const std::wstring wide =
            utils::toWideHex(c.bytes.data(), c.bytes.size(), c.lower, c.separator);
        EXPECT_EQ(widen(wide), c.expected);
    }
}

// The wide form holds the same characters; a separator above 0x7F keeps its byte value
// rather than turning into a negative wide character.
TEST(Hex, ToWideHexWidensEachCharacter) {
    // The explicit length keeps the leading zero byte, at which a plain C string would stop.
    const std::string bytes("\x00\x7f\xff", 3);
    const std::wstring expected =
        std::wstring(L"00") + wchar_t{0xB7} + L"7F" + wchar_t{0xB7} + L"FF";
    EXPECT_EQ(utils::toWideHex(bytes.data(), 3, false, '\xb7'), expected);
    EXPECT_EQ(utils::toWideHex(bytes.data(), 0, true, ':'), L"");
}

// RFC 4648 section 10, base16.
TEST(Hex, Rfc4648Base16Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "66"},
        {"fo", "666F"},
        {"foo", "666F6F"},
        {"foob", "666F6F62"},
        {"fooba", "666F6F6261"},
        {"foobar", "666F6F626172"},
    };
    // Encoding is checked in upper case only, while decoding has to accept both cases and the wide
    // form.
    for (const auto& [plain, hex] : vectors) {
        EXPECT_EQ(utils::toHex(plain.data(), plain.size(), false, 0), hex);
        EXPECT_EQ(utils::fromHex(hex.data(), hex.size()), plain);
        std::string lower = utils::toHex(plain.data(), plain.size(), true, 0);
        EXPECT_EQ(utils::fromHex(lower.data(), lower.size()), plain);
        const std::wstring wide(hex.begin(), hex.end());
        EXPECT_EQ(utils::fromWideHex(wide.data(), wide.size()), plain);
    }
}

// Digits are taken in pairs, so "abc" yields the single byte 0xAB and a lone "a" yields nothing.
// hexToBuffer differs: it refuses an odd length.
TEST(Hex, FromHexIgnoresLastOddDigitUnread) {
    EXPECT_EQ(utils::fromHex("abc", 3), "\xab");
    // The odd digit is not even checked.
    EXPECT_EQ(utils::fromHex("abz", 3), "\xab");
    EXPECT_EQ(utils::fromWideHex(L"a", 1), "");
}

TEST(Hex, FromHexRejectsNonDigits) {
    // The expected number is the code of the first bad character: "zy" reports 'z' (122) and not
    // 'y' (121), and a space is an error rather than skipped. The "\xff" literal is split because
    // the hex escape would otherwise take in the following 0 as one more digit.
    const std::pair<std::string, unsigned> cases[] = {
        {"x0", 120},
        {"0x12", 120},
        {"1g", 103},
        {"zy", 122},  // first of pair
        {"00 1", 32},
        {"\xff"
         "0",
         255},
        {std::string("0\0", 2), 0},
    };
    for (const auto& [text, code] : cases) {
        expectBadDigit([&] { utils::fromHex(text.data(), text.size()); }, code);
        std::wstring wide;
        // Going through unsigned char turns the byte 0xFF into 255. A signed char would give a
        // negative wide character and another code in the message.
        for (unsigned char c : text) {
            wide.push_back(static_cast<wchar_t>(c));
        }
        expectBadDigit([&] { utils::fromWideHex(wide.data(), wide.size()); }, code);
    }
}

// A decoder that cut each character to its low byte would accept the first text as 0x1A, so the
// full character value has to be compared.
TEST(Hex, FromWideHexRejectsCharactersThatOnlyEndLikeDigits) {
    // U+0131 and U+0141 have the low bytes of "1" and "A".
    expectBadDigit([] { utils::fromWideHex(L"\u0131\u0141", 2); }, 0x131);
    expectBadDigit([] { utils::fromWideHex(L"1\u00e9", 2); }, 0xe9);
    // The low 16 bits of U+10030 are those of '0', so cutting to 16 bits must not let it through
    // either. The length of 2 counts it as one wchar_t, which needs a 32-bit wchar_t.
    expectBadDigit(
        [] {
            utils::fromWideHex(
                L"\U00010030"
                L"0",
                2);
        },
        0x10030);
}

TEST(Hex, HexToBufferWritesOnlyWhatFits) {
    struct Case {
        std::string text;
        size_t capacity;
        std::string expected;  // empty with `throws`
        bool throws;
        int badCode;  // -1: the length error, not a digit
    };
    // When a text is both too long and contains a bad digit, the digit is the error reported:
    // "0a0B0c0q" with capacity 1 names 'q'. The length error appears only for text whose digits
    // are all good, such as three bytes into a capacity of 2.
    const Case cases[] = {
        {"0a0B0c", 3, "\x0a\x0b\x0c", false, 0},
        {"0a0B0c", 8, "\x0a\x0b\x0c", false, 0},
        {"", 0, "", false, 0},
        {"0a0B0c", 2, "", true, -1},     // one byte too many
        {"0a0B0c0", 8, "", true, 0},     // odd: the last digit pairs with code 0
        {"0a0B0c0q", 8, "", true, 'q'},  // bad digit after good ones
        {"0a0B0cq", 8, "", true, 'q'},   // odd and bad: the bad digit is named
        {"0a0B0c0q", 1, "", true, 'q'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Two marker bytes lie in front of the buffer and ten from its start onwards. With the
        // largest capacity of 8, two still remain behind it to reveal a write past the end.
        std::array<uint8_t, 12> guarded{};
        guarded.fill(0xEE);
        uint8_t* buffer = guarded.data() + 2;
        if (!c.throws) {
            EXPECT_EQ(utils::hexToBuffer(c.text.data(), c.text.size(), buffer, c.capacity),
                      c.expected.size());
            EXPECT_EQ(std::string(buffer, buffer + c.expected.size()), c.expected);
        } else if (c.badCode >= 0) {
            expectBadDigit(
                [&] { utils::hexToBuffer(c.text.data(), c.text.size(), buffer, c.capacity); },
                c.badCode);
        } else {
            EXPECT_THROW(utils::hexToBuffer(c.text.data(), c.text.size(), buffer, c.capacity),
                         std::runtime_error);
        }
        // Nothing beyond what was decoded is touched, and a failure touches nothing.
        for (size_t i = 0; i < guarded.size(); ++i) {
            // In rows that throw, the expected text is empty, so this covers all twelve bytes. For
            // three decoded bytes it leaves out only indexes 2 to 4.
            if (i < 2 || i >= 2 + c.expected.size()) {
                EXPECT_EQ(guarded[i], 0xEE) << "byte " << i;
            }
        }
    }
}

TEST(Hex, DigitValueOfEveryCharacter) {
    const std::string digits = "0123456789abcdef";
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        // Only letters are folded, so 'A' finds position 10, while 'G' becomes 'g', is not found
        // and expects -1.
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // Searching a std::string for the zero character does not match its terminator, so code 0
        // correctly expects -1.
        const auto pos = digits.find(lower);
        const int expected = (pos != std::string::npos) ? static_cast<int>(pos) : -1;
        EXPECT_EQ(utils::hexDigitValue(c), expected) << "code " << code;
    }
}
