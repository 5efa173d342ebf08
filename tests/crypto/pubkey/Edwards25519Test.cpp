// The edwards25519 arithmetic against a big-integer oracle written from RFC 8032
// (tests/data/crypto/ed25519/edwards25519_oracle.py), on random inputs and on the edge cases
// of the field, the scalar reduction and the points.

#include "crypto/pubkey/Edwards25519.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pubkey/Edwards25519TestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using edwards_test::edwardsBytes;
using edwards_test::edwardsHex;
using edwards_test::feFromHex;
using edwards_test::feHex;
using edwards_test::pointHex;
using edwards_test::scalarFromHex;

// Our answer to one oracle request (the protocol of edwards25519_oracle.py).
std::string edwardsAnswer(const std::string& request) {
    // A request is one line of an op and up to three operands. Operands that the op doesn't have
    // stay empty strings, which is also how a zero-length "reduce" arrives.
    std::istringstream in(request);
    std::string op, a, b, c;
    in >> op >> a >> b >> c;
    // The field ops leave their result in f, which feHex writes in canonical form at the end.
    // Scalars and points have encodings of their own, so those branches return early.
    Fe25519 f;
    if (op == "mul") {
        Fe25519Multiply(f, feFromHex(a), feFromHex(b));
    } else if (op == "sqn") {
        Fe25519SquareTimes(f, feFromHex(a), std::stoi(b));
    } else if (op == "inv") {
        Fe25519Invert(f, feFromHex(a));
    } else if (op == "pow250") {
        // The power is computed in place, so f has to be loaded first.
        f = feFromHex(a);
        Fe25519Pow2To250Minus1(f);
    } else if (op == "contract") {
        // Nothing is computed here: the expansion in feFromHex and the contraction in feHex are
        // themselves what this op checks.
        f = feFromHex(a);
    } else if (op == "reduce") {
        std::uint8_t bytes[32];
        Scalar25519ToBytes(bytes, scalarFromHex(a));
        return edwardsHex(bytes, 32);
    } else if (op == "decode" || op == "dsm") {
        // The decoder yields the negated point -A. A plain "decode" therefore answers with the
        // encoding of -A, and "dsm" gives [b](-A) + [c]B. A refused encoding must be refused by
        // the oracle too, as "none".
        Point25519 p;
        if (DecodeNegatedPoint25519(p, edwardsBytes(a).data()) == 0) {
            return "none";
        }
        if (op == "dsm") {
            // p is both the output and the input point, so this also checks that the
            // multiplication tolerates that overlap.
            DoubleScalarMultiply25519(p, p, scalarFromHex(b), scalarFromHex(c));
        }
        return pointHex(p);
    } else {
        ADD_FAILURE() << "unknown request " << request;
    }
    return feHex(f);
}

// Runs the requests through the oracle and through our code and compares every answer.
void expectOracleAgrees(const std::vector<std::string>& requests) {
    // One oracle run answers the whole batch. The size check has to come before the loop, since a
    // missing answer would make expected[i] run past the end.
    const std::vector<std::string> expected = edwards_test::edwardsOracle(requests);
    ASSERT_EQ(expected.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(edwardsAnswer(requests[i]), expected[i]) << requests[i];
    }
}

// Test inputs from a fixed seed, so that a failing request comes up again on the next run. Each
// test has its own seed and thus its own sequence; adding a draw in the middle changes the inputs
// after it.
class EdwardsRandom {
public:
    explicit EdwardsRandom(std::uint64_t seed) : engine_(seed) {}
    std::string hex(std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::uint8_t& byte : bytes) {
            // One draw of the engine per byte, of which the low 8 bits are kept.
            byte = static_cast<std::uint8_t>(engine_());
        }
        return edwardsHex(bytes.data(), bytes.size());
    }
    // Below 2^252, so below L.
    std::string scalar() {
        std::string text = hex(32);
        // Characters 62 and 63 are byte 31, the most significant one. Character 62 is its high
        // nibble, bits 252 to 255, so zeroing it bounds the number.
        text[62] = '0';
        return text;
    }
    // The result is 0 to bound - 1; bound must not be 0.
    unsigned below(unsigned bound) { return static_cast<unsigned>(engine_() % bound); }

private:
    std::mt19937_64 engine_;
};

// 2^255 - 19 + delta as 32 little-endian bytes (delta small).
std::string edwardsNearPrime(int delta) {
    // Only the low byte takes delta, without a carry, so 0xED + delta must stay within 0 to 255.
    // With delta = 18 it is 237 + 18 = 255 and the result is 2^255 - 1, the largest value of 255
    // bits.
    std::uint8_t bytes[32];
    std::fill(std::begin(bytes), std::end(bytes), 0xFF);
    bytes[31] = 0x7F;
    // p = 2^255 - 19 ends in 0xED; the low byte absorbs the small deltas used here.
    bytes[0] = static_cast<std::uint8_t>(0xED + delta);
    return edwardsHex(bytes, 32);
}

// y = 1 with the sign bit clear.
const std::string kEdwardsNeutral = "01" + std::string(62, '0');
// The base point: y = 4/5, x even.
const std::string kEdwardsBase = "58" + [] {
    // 0x58 and then 31 bytes of 0x66 are 4/5 mod p in little-endian order. The top bit of the last
    // byte is clear, which says that x is even.
    std::string rest;
    for (int i = 0; i < 31; ++i) {
        rest += "66";
    }
    return rest;
}();
// L in little-endian order; the last byte, 0x10, is its 2^252.
const std::string kEdwardsGroupOrder =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

TEST(Edwards25519Field, AgreesWithTheOracle) {
    EdwardsRandom random(0x25519F);
    std::vector<std::string> requests;
    // 0, p - 1, p, p + 1, 2^255 - 1, all 256 bits set, and 1. The values from p up are not
    // canonical and have to come out reduced: p as 0, p + 1 as 1 and p + 18 as 18.
    const std::string edges[] = {
        std::string(64, '0'), edwardsNearPrime(-1), edwardsNearPrime(0),        edwardsNearPrime(1),
        edwardsNearPrime(18), std::string(64, 'f'), "01" + std::string(62, '0')};
    for (const std::string& edge : edges) {
        requests.push_back("contract " + edge);
        requests.push_back("mul " + edge + " " + random.hex(32));
        requests.push_back("inv " + edge);
    }
    for (int i = 0; i < 100; ++i) {
        requests.push_back("mul " + random.hex(32) + " " + random.hex(32));
    }
    for (int i = 0; i < 30; ++i) {
        // Between 1 and 40 squarings in a row.
        requests.push_back("sqn " + random.hex(32) + " " + std::to_string(1 + random.below(40)));
        requests.push_back("inv " + random.hex(32));
        requests.push_back("pow250 " + random.hex(32));
        requests.push_back("contract " + random.hex(32));
    }
    expectOracleAgrees(requests);
}

TEST(Edwards25519Scalar, ReductionAgreesWithTheOracle) {
    EdwardsRandom random(0x25519A);
    // The longest input with all bits set, L itself, 31 and 32 bytes of 0xFF, and L in the low and
    // in the high half of 64 bytes. The last is L * 2^256, again a multiple of L, so it must
    // reduce to 0.
    std::vector<std::string> requests = {"reduce " + std::string(128, 'f'),
                                         "reduce " + kEdwardsGroupOrder,
                                         "reduce " + std::string(62, 'f'),
                                         "reduce " + std::string(64, 'f'),
                                         "reduce " + kEdwardsGroupOrder + std::string(64, '0'),
                                         "reduce " + std::string(64, '0') + kEdwardsGroupOrder};
    for (int i = 0; i < 60; ++i) {
        requests.push_back("reduce " + random.hex(64));
        requests.push_back("reduce " + random.hex(32));
        // Any length from 0 to 64 bytes, the empty input included.
        requests.push_back("reduce " + random.hex(random.below(65)));
    }
    expectOracleAgrees(requests);
}

TEST(Edwards25519Scalar, ReductionEdgeCases) {
    // L itself is 0, and fewer than 32 bytes come back unchanged.
    std::uint8_t bytes[32];
    Scalar25519ToBytes(bytes, scalarFromHex(kEdwardsGroupOrder));
    EXPECT_EQ(edwardsHex(bytes, 32), std::string(64, '0'));
    // 30 bytes of 0xFF and one of 0x7E: 31 bytes, so the number is below 2^248 and thus below L.
    const std::string short31 = std::string(60, 'f') + "7e";
    Scalar25519ToBytes(bytes, scalarFromHex(short31));
    EXPECT_EQ(edwardsHex(bytes, 32), short31 + "00");
}

// The recoding writes s as the sum of digits[i] * 2^i. Each nonzero digit must be odd and at most
// 2^(w-1) - 1 in size, that is 15 for w = 5 and 63 for w = 7, since a table of odd multiples has
// no entry for others.
TEST(Edwards25519Scalar, SlidingWindowDigitsAddUpToTheScalar) {
    EdwardsRandom random(0x25519C);
    // 0, 1, L (which scalarFromHex turns into 0) and 2^252 - 1, whose unbroken run of ones makes
    // the recoding carry a long way.
    std::vector<std::string> scalars = {std::string(64, '0'), "01" + std::string(62, '0'),
                                        kEdwardsGroupOrder, std::string(62, 'f') + "0f"};
    for (int i = 0; i < 50; ++i) {
        scalars.push_back(random.scalar());
    }
    for (const std::string& hex : scalars) {
        const Scalar25519 s = scalarFromHex(hex);
        std::uint8_t expected[32];
        Scalar25519ToBytes(expected, s);
        for (int w : {5, 7}) {
            SCOPED_TRACE(hex + " w=" + std::to_string(w));
            std::int8_t digits[256];
            SlidingWindowRecode25519(digits, s, w);
            // Sum the signed digits back into bits.
            std::int64_t value[257] = {};
            for (int i = 0; i < 256; ++i) {
                const int digit = digits[i];
                if (digit != 0) {
                    EXPECT_EQ(digit & 1, 1) << i;
                    EXPECT_LE(digit < 0 ? -digit : digit, (1 << (w - 1)) - 1) << i;
                }
                value[i] += digit;
            }
            for (int i = 0; i < 256; ++i) {
                // Taking the low bit off before halving makes the division exact for negative
                // values too; -1 / 2 alone would give 0 and lose the borrow. For 15 recoded as 16
                // - 1, value[0] = -1 leaves bit 1 and carry -1, the same happens up to bit 3, and
                // at bit 4 the carry cancels the 1, leaving 01111.
                const std::int64_t carry = (value[i] - (value[i] & 1)) / 2;
                value[i] &= 1;
                value[i + 1] += carry;
            }
            // A carry left over here would mean that the digits add up to a negative number or to
            // one of more than 256 bits.
            EXPECT_EQ(value[256], 0);
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(value[i], (expected[i / 8] >> (i % 8)) & 1) << i;
            }
        }
    }
}

TEST(Edwards25519Point, DecodingAndDoubleScalarMultiplicationAgreeWithTheOracle) {
    EdwardsRandom random(0x25519B);
    std::vector<std::string> requests;
    std::vector<std::string> points = {kEdwardsBase, kEdwardsNeutral};
    // y = -1 and y = 0 (points of order 2 and 4), x = 0 with the sign bit set, y = p + 1.
    points.push_back(edwardsNearPrime(-1));
    points.push_back(std::string(62, '0') + "80");
    points.push_back("01" + std::string(60, '0') + "80");
    points.push_back(edwardsNearPrime(1));
    for (int i = 0; i < 80; ++i) {
        const std::string candidate = random.hex(32);
        requests.push_back("decode " + candidate);
        Point25519 p;
        // Our own decoder picks the points for "dsm", but each candidate also goes to the oracle
        // as a "decode" request, so a wrong refusal still shows.
        if (DecodeNegatedPoint25519(p, edwardsBytes(candidate).data()) == 1) {
            points.push_back(candidate);
        }
    }
    // Six of the points are fixed, so at least 25 of the 80 random candidates must have decoded.
    ASSERT_GT(points.size(), 30U);
    for (const std::string& point : points) {
        requests.push_back("decode " + point);
        requests.push_back("dsm " + point + " " + random.scalar() + " " + random.scalar());
    }
    const std::string zero(64, '0');
    const std::string one = "01" + std::string(62, '0');
    // L - 1, which acts as -1: the low byte 0xED becomes 0xEC.
    const std::string orderLess1 = "ec" + kEdwardsGroupOrder.substr(2);
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {zero, zero}, {zero, one}, {one, zero}, {orderLess1, orderLess1}, {one, one}}) {
        // Indexes 0 and 1, the base and the neutral point, are left out; the small-order points
        // after them can be drawn.
        requests.push_back("dsm " + points[2 + random.below(points.size() - 2)] + " " + a + " " +
                           b);
    }
    expectOracleAgrees(requests);
}

TEST(Edwards25519Point, EdgeCases) {
    Point25519 p;
    // The neutral point encodes as 1 and decodes to x = 0, y = 1; y = p + 1 reads as y = 1.
    for (const std::string& encoding : {kEdwardsNeutral, edwardsNearPrime(1)}) {
        ASSERT_EQ(DecodeNegatedPoint25519(p, edwardsBytes(encoding).data()), 1) << encoding;
        EXPECT_EQ(pointHex(p), kEdwardsNeutral);
        // Negating x = 0 may leave p in the limbs; feHex contracts, so either form reads as 0.
        EXPECT_EQ(feHex(p.X), std::string(64, '0'));
    }
    // (y^2 - 1) / (d y^2 + 1) is no square for y = 2.
    EXPECT_EQ(DecodeNegatedPoint25519(p, edwardsBytes("02" + std::string(62, '0')).data()), 0);

    const Scalar25519 zero = scalarFromHex(std::string(64, '0'));
    const Scalar25519 one = scalarFromHex("01" + std::string(62, '0'));
    // p is -B from here on, because the decoder negates. That is why the scalars 1 and 1 below
    // cancel to the neutral point.
    ASSERT_EQ(DecodeNegatedPoint25519(p, edwardsBytes(kEdwardsBase).data()), 1);
    Point25519 r;
    DoubleScalarMultiply25519(r, p, zero, one);
    EXPECT_EQ(pointHex(r), kEdwardsBase);  // [0]P + [1]B
    DoubleScalarMultiply25519(r, p, zero, zero);
    EXPECT_EQ(pointHex(r), kEdwardsNeutral);
    DoubleScalarMultiply25519(r, p, one, one);
    EXPECT_EQ(pointHex(r), kEdwardsNeutral);  // B - B
}

// Fails when the table is edited by hand, or when the script changes its output and the table
// isn't generated again.
TEST(Edwards25519Constants, TheCommittedTableIsTheScriptsOutput) {
    const std::string root = test_support::protoRoot();
    const std::string script =
        test_support::readFile(root + "/crypto/pubkey/make_edwards25519_constants.py");
    EXPECT_EQ(test_support::runPython(script),
              test_support::readFile(root + "/crypto/pubkey/Edwards25519Constants.inc"));
}

}  // namespace
