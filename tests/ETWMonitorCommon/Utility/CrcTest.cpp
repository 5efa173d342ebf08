/*
 * Compares the CRC functions with fixture values and known check values, feeding input whole and
 * in pieces, where each call takes the previous result as its start.
 */
#include "ETWMonitorCommon/Utility/Crc.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

namespace {

// Puts the most significant byte first, so 0x31C3 in two bytes becomes 31 C3. A size above 8 would
// shift by more than the value's 64 bits.
Bytes bigEndian(uint64_t value, size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[size - 1 - i] = uint8_t(value >> (8 * i));
    }
    return out;
}

}  // namespace

TEST(Crc, MatchesBinasciiAndZlibChainedOverPieces) {
    // Each piece continues from the previous result, as a reader of a file in chunks does.
    expectMatchesFixture("crc16", [](const Pieces& pieces, size_t size) {
        uint32_t crc = 0;
        for (const auto& piece : pieces) {
            crc = crc16_update(piece.data(), piece.size(), crc);
        }
        return bigEndian(crc, size);
    });
    expectMatchesFixture("crc32", [](const Pieces& pieces, size_t size) {
        uint32_t crc = 0;
        for (const auto& piece : pieces) {
            crc = crc32_update(piece.data(), piece.size(), crc);
        }
        return bigEndian(crc, size);
    });
    expectMatchesFixture(
        "crc32_split",
        [](const Pieces& pieces, size_t size) {
            // Takes no running value, so the input has to arrive as a single piece.
            return bigEndian(crc32_split(pieces[0].data(), pieces[0].size()), size);
        },
        false);
}

TEST(Crc, CheckValues) {
    const Bytes digits = fromText("123456789");
    const uint8_t* p = digits.data();
    EXPECT_EQ(crc16_update(p, 9, 0), 0x31C3);
    EXPECT_EQ(crc32_update(p, 9, 0), 0xCBF43926u);
    // "1234" followed by "56789" must equal the CRC of all nine digits at once.
    EXPECT_EQ(crc32_update(p + 4, 5, crc32_update(p, 4, 0)), 0xCBF43926u);
    EXPECT_EQ(crc32_split(p, 9), 0x9BE3E0A3131DA070u);
    // For a single byte the upper 32 bits are zero and the lower ones are the plain CRC-32.
    EXPECT_EQ(crc32_split(p, 1), uint64_t(crc32_update(p, 1, 0)));
    EXPECT_EQ(crc32_split(nullptr, 0), 0u);
}

TEST(Crc, EmptyInputKeepsTheRunningValue) {
    // A null pointer is allowed when the length is zero.
    EXPECT_EQ(crc32_update(nullptr, 0, 0xDEADBEEF), 0xDEADBEEFu);
    EXPECT_EQ(crc16_update(nullptr, 0, 0x1234), 0x1234);
}
