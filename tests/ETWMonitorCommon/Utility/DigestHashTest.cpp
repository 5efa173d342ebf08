// The range hash is stored (process start keys, module identities) and compared across builds:
// the host's word loads must give what the byte-by-byte reading gives, which is what a
// compile-time evaluation runs.

#include "ETWMonitorCommon/Utility/DigestHash.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace {

constexpr std::array<std::uint8_t, 40> kDigestHashBytes = [] {
    std::array<std::uint8_t, 40> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x11 * (i + 1) + (i >> 2));
    }
    return bytes;
}();

template <std::size_t... Lengths>
constexpr std::array<std::uint64_t, sizeof...(Lengths)> compileTimeRangeHashes(
    std::index_sequence<Lengths...>) {
    return {utils::digest_hash::rangeHash(kDigestHashBytes.data(), Lengths)...};
}

TEST(DigestHash, RangeHashAtRunTimeIsTheCompileTimeOneForEveryLength) {
    constexpr auto expected =
        compileTimeRangeHashes(std::make_index_sequence<kDigestHashBytes.size() + 1>());
    // Read from an odd offset too, where a word load is unaligned.
    std::array<std::uint8_t, kDigestHashBytes.size() + 1> shifted{};
    for (std::size_t i = 0; i < kDigestHashBytes.size(); ++i) {
        shifted[i + 1] = kDigestHashBytes[i];
    }
    for (std::size_t length = 0; length < expected.size(); ++length) {
        EXPECT_EQ(utils::digest_hash::rangeHash(kDigestHashBytes.data(), length), expected[length])
            << length;
        EXPECT_EQ(utils::digest_hash::rangeHash(shifted.data() + 1, length), expected[length])
            << length;
    }
}

}  // namespace
