// The caller-buffer base64 codec: RFC 4648 vectors, Python's base64 module on random buffers,
// the two-call size protocol and the decoder's lenient reading.

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libwardhook/tutils/CloudBase64.h"
#include "support/PythonOracle.h"

namespace {

std::string cloudEncoded(const std::string& bytes) {
    std::string text;
    EXPECT_TRUE(cloudBase64EncodeToString(bytes.data(), bytes.size(), text));
    return text;
}

// The decoded bytes and the result, with a buffer of exactly the size asked for.
std::pair<std::string, bool> cloudDecoded(const std::string& text) {
    std::size_t need = 0;
    std::vector<std::uint8_t> buffer;
    if (!cloudBase64Decode(text.data(), static_cast<std::int64_t>(text.size()), nullptr, 0,
                           &need)) {
        buffer.resize(need);
    }
    std::size_t written = 0;
    const bool ok = cloudBase64Decode(text.data(), static_cast<std::int64_t>(text.size()),
                                      buffer.data(), buffer.size(), &written);
    EXPECT_LE(written, buffer.size());
    return {std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written)), ok};
}

TEST(CloudBase64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(cloudEncoded(plain), coded) << plain;
        EXPECT_EQ(cloudDecoded(coded), std::make_pair(std::string(plain), true)) << coded;
    }
    EXPECT_EQ(cloudEncoded("\xff"), "/w==");
}

TEST(CloudBase64, AgreesWithPythonOnRandomBuffers) {
    std::mt19937 random(20261217);
    std::vector<std::string> buffers;
    std::ostringstream hexLines;
    for (std::size_t length = 1; length <= 70; ++length) {
        std::string bytes(length, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        buffers.push_back(bytes);
        for (const char c : bytes) {
            hexLines << fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        hexLines << '\n';
    }
    const auto expected = test_support::runPython(
        "import base64, sys\n"
        "for line in sys.stdin:\n"
        "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
        hexLines.str());
    ASSERT_EQ(expected.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(cloudEncoded(buffers[i]), expected[i]) << i;
        EXPECT_EQ(cloudDecoded(expected[i]), std::make_pair(buffers[i], true)) << expected[i];
    }
}

TEST(CloudBase64, EncoderReportsTheSizeItNeeds) {
    char buffer[8] = {};
    std::size_t written = 99;
    EXPECT_FALSE(cloudBase64Encode("abc", 3, nullptr, 0, &written));
    EXPECT_EQ(written, 6u);
    EXPECT_FALSE(cloudBase64Encode("abc", 3, buffer, 5, &written));
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(buffer[0], '\0');  // nothing written on failure
    ASSERT_TRUE(cloudBase64Encode("abc", 3, buffer, 6, &written));
    EXPECT_EQ(written, 5u);
    EXPECT_STREQ(buffer, "YWJj");

    EXPECT_FALSE(cloudBase64Encode("abc", 3, buffer, sizeof buffer, nullptr));
    EXPECT_FALSE(cloudBase64Encode(nullptr, 3, buffer, sizeof buffer, &written));
    EXPECT_EQ(written, 0u);
}

TEST(CloudBase64, DecoderSkipsWhiteSpaceAndFlagsOtherCharacters) {
    EXPECT_EQ(cloudDecoded("YW JjYWJj\r\n"), std::make_pair(std::string("abcabc"), true));
    EXPECT_EQ(cloudDecoded("\tYWJj "), std::make_pair(std::string("abc"), true));
    EXPECT_EQ(cloudDecoded("YW*Jj"), std::make_pair(std::string("abc"), false));
    EXPECT_EQ(cloudDecoded("YWI="), std::make_pair(std::string("ab"), true));
    EXPECT_EQ(cloudDecoded("YWI"), std::make_pair(std::string(), true));
    // The pad ends the data; what follows is not read.
    EXPECT_EQ(cloudDecoded("YQ==YWJj"), std::make_pair(std::string("a"), true));
}

TEST(CloudBase64, DecoderSizesExactlyWhenTheBufferIsSmall) {
    std::uint8_t one = 0;
    std::size_t written = 0;
    ASSERT_TRUE(cloudBase64Decode("YQ==", -1, &one, 1, &written));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(one, 'a');

    std::uint8_t two[2] = {};
    EXPECT_FALSE(cloudBase64Decode("YWJj", -1, two, sizeof two, &written));
    EXPECT_EQ(written, 3u);

    // White space makes the exact size too large, never too small: the buffer holds.
    std::uint8_t four[4] = {};
    EXPECT_FALSE(cloudBase64Decode("YW Jj", -1, four, 2, &written));
    EXPECT_EQ(written, 3u);
    ASSERT_TRUE(cloudBase64Decode("YW Jj", -1, four, sizeof four, &written));
    EXPECT_EQ(written, 3u);

    EXPECT_TRUE(cloudBase64Decode("", -1, nullptr, 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(cloudBase64Decode("YQ==", -1, nullptr, 1, &written));
    EXPECT_FALSE(cloudBase64Decode(nullptr, 0, &one, 1, &written));
    EXPECT_FALSE(cloudBase64Decode("YQ==", 4, &one, 1, nullptr));
}

}  // namespace
