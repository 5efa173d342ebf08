#pragma once
// Numbers for the multi-precision and RSA tests: an owning holder of an `MpInt`, hex text to
// numbers and back, and whole files of the build's crypto fixtures.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crypto/pubkey/MpInt.h"
#include "support/TestPaths.h"

namespace mpint_test {

// Frees its number at the end of the scope.
struct Number {
    Number() = default;
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
    ~Number() { mpFree(&value); }

    MpInt* get() { return &value; }
    const MpInt* get() const { return &value; }

    MpInt value;
};

// Big-endian hex digits (any count) into `count` limbs; fails the test when they do not fit.
inline void setHex(Number& number, uint32_t count, std::string_view hex) {
    ASSERT_TRUE(mpSetLimbCount(number.get(), count));
    if (count == 0) {
        return;
    }
    mpWipe(number.get());
    for (size_t i = 0; i < hex.size(); ++i) {
        const size_t position = hex.size() - 1 - i;  // nibble index from the least significant
        const uint64_t nibble = std::stoull(std::string(1, hex[i]), nullptr, 16);
        if (nibble == 0) {
            continue;
        }
        ASSERT_LT(position / 16, count) << hex;
        number.value.limbs[position / 16] |= nibble << (4 * (position % 16));
    }
}

// "count:hex" as the table writes it ("0:" is an empty number).
inline void setToken(Number& number, std::string_view token) {
    const size_t colon = token.find(':');
    ASSERT_NE(colon, std::string_view::npos) << token;
    setHex(number, static_cast<uint32_t>(std::stoul(std::string(token.substr(0, colon)))),
           token.substr(colon + 1));
}

// The table's form of a number, for messages and comparisons.
inline std::string tokenOf(const MpInt* x) {
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = x->count * 16; i-- > 0;) {
        const unsigned nibble = static_cast<unsigned>(x->limbs[i / 16] >> (4 * (i % 16))) & 0xF;
        if (nibble != 0 || !hex.empty() || i == 0) {
            hex += kDigits[nibble];
        }
    }
    return std::to_string(x->count) + ":" + hex;
}

// A file of the crypto fixtures, whole.
inline std::string cryptoFixture(const std::string& name) {
    const std::string path = test_support::cryptoFixturesDir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mpint_test
