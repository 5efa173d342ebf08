// The table of multiples of the base point and the constant-time fixed-base multiplication over
// it, against the big-integer oracle written from RFC 8032
// (tests/data/crypto/ed25519/edwards25519_oracle.py): every table entry, and scalars whose
// radix-16 digits sit at the edges of the recoding.

#include "crypto/Ed25519BaseMultiples.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pubkey/Edwards25519TestSupport.h"

namespace {

// The encoding of B, which the oracle's "dsm" request decodes and multiplies by 0.
const std::string kBaseMultiplesBase = "58" + std::string(62, '6');

using edwards_test::edwardsHex;
using edwards_test::feHex;
using edwards_test::pointHex;
using edwards_test::scalarFromHex;

// The oracle's encodings of [scalar]B for each 32-byte little-endian scalar given in hex.
std::vector<std::string> oracleMultiplesOfBase(const std::vector<std::string>& scalars) {
    std::vector<std::string> requests;
    for (const std::string& scalar : scalars) {
        requests.push_back("dsm " + kBaseMultiplesBase + " 00 " + scalar);
    }
    std::vector<std::string> answers = edwards_test::edwardsOracle(requests);
    EXPECT_EQ(answers.size(), scalars.size());
    answers.resize(scalars.size());
    return answers;
}

std::string baseMultiplesRepeat(const std::string& hex, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) {
        repeated += hex;
    }
    return repeated;
}

TEST(Ed25519BaseMultiples, EveryEntryIsItsMultipleInTheFormOfItsGroup) {
    const Ed25519BaseMultiplesTable& table = Ed25519BaseMultiples();
    EXPECT_EQ(&table, &Ed25519BaseMultiples());  // computed once
    EXPECT_EQ(sizeof(table), 24576U);
    std::vector<std::string> scalars;
    for (int i = 0; i < 32; ++i) {
        for (int j = 1; j <= 8; ++j) {
            // j * 256^i: byte i is j.
            std::uint8_t scalar[32] = {};
            scalar[i] = static_cast<std::uint8_t>(j);
            scalars.push_back(edwardsHex(scalar, 32));
        }
    }
    const std::vector<std::string> expected = oracleMultiplesOfBase(scalars);
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 8; ++j) {
            SCOPED_TRACE("group " + std::to_string(i) + " entry " + std::to_string(j + 1));
            const Ed25519BaseMultiple& entry = table.group[i][j];
            Fe25519 minus, plus, w;
            Fe25519Expand(minus, entry.yMinusX);
            Fe25519Expand(plus, entry.yPlusX);
            Fe25519Expand(w, entry.w);
            // Stored fully reduced.
            EXPECT_EQ(feHex(minus), edwardsHex(entry.yMinusX, 32));
            EXPECT_EQ(feHex(plus), edwardsHex(entry.yPlusX, 32));
            EXPECT_EQ(feHex(w), edwardsHex(entry.w, 32));
            // (2x, 2y, 2) is the point; w = 2xy in group 0 and 2d xy after it, so that
            // 2 w = (2x)(2y), times d after group 0.
            Point25519 point;
            Fe25519Sub(point.X, plus, minus);
            Fe25519Add(point.Y, plus, minus);
            point.Z = Fe25519{{2, 0, 0, 0, 0}};
            EXPECT_EQ(pointHex(point), expected[8 * i + j]);
            Fe25519 product, twiceW;
            Fe25519Multiply(product, point.X, point.Y);
            if (i > 0) {
                Fe25519Multiply(product, product, Edwards25519D);
            }
            Fe25519Add(twiceW, w, w);
            EXPECT_EQ(feHex(product), feHex(twiceW));
        }
    }
}

TEST(Ed25519ScalarMultiplyBase, AgreesWithTheOracleAtTheEdgesOfTheRecoding) {
    // L - 1 and L - 2; 0 and 1; nibbles all 8 (every digit carries: -8 and a carry), all 7
    // (none does), all 15 below 2^252 (every digit -1 and a carry), alternating 0 and 8, 2^252
    // (only the top digit) and a lone 8 near the top; then random scalars below 2^252.
    std::vector<std::string> scalars = {
        "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
        "ebd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
        std::string(64, '0'),
        "01" + std::string(62, '0'),
        baseMultiplesRepeat("88", 31) + "08",
        baseMultiplesRepeat("77", 31) + "07",
        baseMultiplesRepeat("ff", 31) + "0f",
        baseMultiplesRepeat("80", 31) + "00",
        std::string(62, '0') + "10",
        std::string(60, '0') + "0800",
    };
    std::mt19937_64 engine(0xBA5E);
    for (int i = 0; i < 40; ++i) {
        std::uint8_t scalar[32];
        for (std::uint8_t& byte : scalar) {
            byte = static_cast<std::uint8_t>(engine());
        }
        scalar[31] &= 0x0F;
        scalars.push_back(edwardsHex(scalar, 32));
    }
    const std::vector<std::string> expected = oracleMultiplesOfBase(scalars);
    const Ed25519BaseMultiplesTable& table = Ed25519BaseMultiples();
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        SCOPED_TRACE(scalars[i]);
        Point25519 point;
        Ed25519ScalarMultiplyBase(point, table, scalarFromHex(scalars[i]));
        EXPECT_EQ(pointHex(point), expected[i]);
        // The result is a full extended point: T is kept, XY = ZT.
        Fe25519 xy, zt;
        Fe25519Multiply(xy, point.X, point.Y);
        Fe25519Multiply(zt, point.Z, point.T);
        EXPECT_EQ(feHex(xy), feHex(zt));
    }
}

}  // namespace
