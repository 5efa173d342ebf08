#include "platform/base/HexText.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(HexText, CaseAndSeparator) {
    struct Case {
        std::string bytes;
        bool lower;
        char separator;
        std::string expected;
    };
    const Case cases[] = {
        {"\x01\xab", true, ':', "01:ab"},
        {"\x01\xab", false, 0, "01AB"},
        {"", true, ':', ""},
        {"", false, 0, ""},
        {"\xff", false, '-', "FF"},  // one byte: no separator
        {std::string("\x00\x10\x7f\x80", 4), true, ' ', "00 10 7f 80"},
        // A separator above 0x7F is written as it is.
        {"\xde\xad", true, '\xb7', std::string("de\xb7") + "ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform_base::hexText(c.bytes.data(), c.bytes.size(), c.lower, c.separator),
                  c.expected);
    }
    // No bytes need no buffer.
    EXPECT_EQ(platform_base::hexText(nullptr, 0, true, ':'), "");
    // The separator is optional.
    EXPECT_EQ(platform_base::hexText("\x0f", 1, true), "0f");
}

// Every byte value against printf's %02x and %02X.
TEST(HexText, EveryByteMatchesPrintf) {
    std::string bytes;
    std::string lower;
    std::string upper;
    char digits[3];
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
        std::snprintf(digits, sizeof digits, "%02x", value);
        lower += digits;
        std::snprintf(digits, sizeof digits, "%02X", value);
        upper += digits;
    }
    EXPECT_EQ(platform_base::hexText(bytes.data(), bytes.size(), true), lower);
    EXPECT_EQ(platform_base::hexText(bytes.data(), bytes.size(), false), upper);
    const std::string separated = platform_base::hexText(bytes.data(), bytes.size(), true, ':');
    EXPECT_EQ(separated.size(), 3 * bytes.size() - 1);
    EXPECT_EQ(separated.substr(0, 9), "00:01:02:");
    EXPECT_EQ(separated.substr(separated.size() - 5), "fe:ff");
    // Appended digits are the same, after what the text held.
    std::string appended = "id_";
    platform_base::appendHexText(appended, bytes.data(), bytes.size(), false);
    EXPECT_EQ(appended, "id_" + upper);
    platform_base::appendHexText(appended, nullptr, 0, true);
    EXPECT_EQ(appended, "id_" + upper);
}

// Lengths around the sixteen-byte steps and inputs at odd addresses: the digits of each prefix
// and suffix of a run of bytes are printf's, after any text already held.
TEST(HexText, AppendedDigitsAtEveryLengthAndOffset) {
    std::string bytes;
    for (int value = 0; value < 80; ++value) {
        bytes.push_back(static_cast<char>(value * 37 + 11));
    }
    char digits[3];
    for (const bool lower : {true, false}) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            for (std::size_t length = 0; offset + length <= 70; ++length) {
                std::string expected = "x";
                for (std::size_t i = offset; i < offset + length; ++i) {
                    std::snprintf(digits, sizeof digits, lower ? "%02x" : "%02X",
                                  static_cast<unsigned char>(bytes[i]));
                    expected += digits;
                }
                std::string appended = "x";
                platform_base::appendHexText(appended, bytes.data() + offset, length, lower);
                EXPECT_EQ(appended, expected) << "length " << length << " offset " << offset;
            }
        }
    }
}

}  // namespace
