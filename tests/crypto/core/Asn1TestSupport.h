#pragma once
// Bytes for the ASN.1 and algorithm-identifier tests: hex text to byte arrays and back, and
// the DER files that tests/data/certificates/make_fixtures.sh made at build time.

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crypto/core/ByteArray.h"
#include "support/TestPaths.h"

namespace asn1_test {

inline ByteArray bytesOf(const std::string& bytes) {
    ByteArray array;
    if (!bytes.empty()) {
        EXPECT_TRUE(array.assignBytes(static_cast<int64_t>(bytes.size()), bytes.data()));
    }
    return array;
}

// "30 03 02 01 05" (blanks anywhere) to bytes.
inline std::string hexBytes(std::string_view hex) {
    std::string bytes;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            digits += c;
        }
    }
    EXPECT_EQ(digits.size() % 2, 0u) << hex;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

inline ByteArray fromHex(std::string_view hex) {
    return bytesOf(hexBytes(hex));
}

// Upper-case hex pairs separated by blanks, as the tables write them.
inline std::string hexOf(const ByteArray& array) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int64_t i = 0; i < array.length(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += kDigits[array.at(i) >> 4];
        text += kDigits[array.at(i) & 0x0F];
    }
    return text;
}

// DER length octets, written from X.690 rather than taken from the reader.
inline std::string derLength(size_t length) {
    if (length < 0x80) {
        return std::string(1, static_cast<char>(length));
    }
    std::string octets;
    for (size_t rest = length; rest > 0; rest >>= 8) {
        octets.insert(octets.begin(), static_cast<char>(rest & 0xFF));
    }
    return static_cast<char>(0x80 | octets.size()) + octets;
}

// One element: the tag, DER length octets and the content.
inline std::string derElement(uint8_t tag, const std::string& content) {
    return static_cast<char>(tag) + derLength(content.size()) + content;
}

// A file of the certificate fixtures, whole.
inline std::string fixtureBytes(const std::string& name) {
    const std::string path = test_support::certificateFixturesDir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace asn1_test
