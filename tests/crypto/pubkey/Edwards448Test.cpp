// The edwards448 arithmetic against a big-integer oracle written from RFC 8032 and the
// isogeny onto the internal curve (tests/data/crypto/ed448/edwards448_oracle.py), on random
// inputs and on the edge cases of the field, the scalar reduction, decoding and the points.

#include "crypto/pubkey/Edwards448.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using namespace ED_448;

// The length isn't checked here. Callers that pass data() on must supply as many bytes as the
// callee reads: 56 for a field element, 57 for a point encoding.
std::vector<std::uint8_t> ed448Bytes(const std::string& hex) {
    const std::string bytes = utils::fromHex(hex.data(), hex.size());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Lower-case hex without separators, the form in which the answers are compared as strings.
std::string ed448Hex(const std::uint8_t* bytes, std::size_t length) {
    return utils::toHex(bytes, length, true, 0);
}

// 56 bytes of hex into limbs, whether or not the value is below p.
Fe448 ed448Field(const std::string& hex) {
    Fe448 f;
    // The result, false from p up, is dropped on purpose: the limbs are loaded all the same, and
    // the tests need such values as inputs.
    FieldDeserialize(f, ed448Bytes(hex).data());
    return f;
}

// Serializing reduces fully, so two representations of one field element give the same text.
std::string ed448FieldHex(const Fe448& f) {
    std::uint8_t bytes[56];
    FieldSerialize(bytes, f);
    return ed448Hex(bytes, 56);
}

// Takes any number of bytes and reduces modulo L, so short operands such as "00" and "01" work as
// well as 114-byte ones.
Scalar448 ed448Scalar(const std::string& hex) {
    const std::vector<std::uint8_t> bytes = ed448Bytes(hex);
    Scalar448 s;
    ScalarDecodeLong(s, bytes.data(), bytes.size());
    return s;
}

// Writes 57 bytes, the length of S in a signature and of kEd448GroupOrder. Seven 64-bit limbs give
// 56 of them, low byte first: byte 10, for example, is v[1] >> 16. The last byte stays 0 because L
// is below 2^446.
std::string ed448ScalarHex(const Scalar448& s) {
    std::uint8_t bytes[57] = {};
    for (int i = 0; i < 56; ++i) {
        bytes[i] = static_cast<std::uint8_t>(s.v[i / 8] >> (8 * (i % 8)));
    }
    return ed448Hex(bytes, 57);
}

// 1/z as z (z^2)^((p - 3) / 2): the inverse square root of z^2 is +-1/z.
Fe448 ed448Inverse(const Fe448& z) {
    Fe448 square, root;
    FieldSquare(square, z);
    FieldInverseSqrt(root, square);
    // Squaring removes the unknown sign: (+-1/z)^2 is 1/z^2, and one more factor z makes it 1/z.
    FieldSquare(root, root);
    FieldMultiply(root, root, z);
    return root;
}

// "x y" of the point, as the oracle prints it.
std::string ed448Affine(const Point448& p) {
    // Dividing by Z gives coordinates that don't depend on how the point was computed, so they can
    // be compared as text. They are coordinates on the internal curve, not the y of the encoding.
    const Fe448 inverse = ed448Inverse(p.Z);
    Fe448 x, y;
    FieldMultiply(x, p.X, inverse);
    FieldMultiply(y, p.Y, inverse);
    return ed448FieldHex(x) + " " + ed448FieldHex(y);
}

bool ed448Decode(Point448& p, const std::string& hex) {
    // Reads 57 bytes: 56 of y and the sign byte. False means that the encoding is refused.
    return DecodePointWithRatio(p, ed448Bytes(hex).data());
}

// Our answer to one oracle request (the protocol of edwards448_oracle.py).
std::string ed448Answer(const std::string& request) {
    // As the operands are separated by spaces, those that an op doesn't have stay empty.
    std::istringstream in(request);
    std::string op, a, b, c;
    in >> op >> a >> b >> c;
    Fe448 f;
    if (op == "mul") {
        FieldMultiply(f, ed448Field(a), ed448Field(b));
    } else if (op == "word") {
        // The factor is a signed word; std::stoi keeps the minus sign of requests such as "word
        // ... -39081".
        FieldMultiplyWord(f, ed448Field(a), std::stoi(b));
    } else if (op == "reduce") {
        // Only the loading in ed448Field and the full reduction in ed448FieldHex are at work here.
        f = ed448Field(a);
    } else if (op == "isqrt") {
        // The root is part of the answer even when the flag says 0, so the oracle has to agree on
        // the value computed for non-squares too.
        const bool square = FieldInverseSqrt(f, ed448Field(a));
        return ed448FieldHex(f) + (square ? " 1" : " 0");
    } else if (op == "long") {
        return ed448ScalarHex(ed448Scalar(a));
    } else if (op == "sub" || op == "mont") {
        // Both operands pass through ed448Scalar, so they are already below L when the subtraction
        // or the Montgomery product sees them, even if the request holds 57 random bytes.
        Scalar448 s;
        if (op == "sub") {
            ScalarSubtract(s, ed448Scalar(a), ed448Scalar(b));
        } else {
            ScalarMontgomeryMultiply(s, ed448Scalar(a), ed448Scalar(b));
        }
        return ed448ScalarHex(s);
    } else if (op == "decode" || op == "dsm") {
        Point448 p;
        if (!ed448Decode(p, a)) {
            return "none";
        }
        if (op == "dsm") {
            // p is the output and an input at once, which checks that the multiplication allows
            // it.
            DoubleScalarMultiplyBase(p, ed448Scalar(b), p, ed448Scalar(c));
        }
        return ed448Affine(p);
    } else {
        ADD_FAILURE() << "unknown request " << request;
    }
    return ed448FieldHex(f);
}

void expectEd448OracleAgrees(const std::vector<std::string>& requests) {
    std::string input;
    for (const std::string& request : requests) {
        input += request + "\n";
    }
    // A single run of the script answers all requests, one line each and in order.
    const std::vector<std::string> expected = test_support::runPython(
        test_support::readFile(test_support::dataPath("crypto/ed448/edwards448_oracle.py")), input);
    // Has to stop the function here: with fewer answers than requests the loop would read past the
    // end of expected.
    ASSERT_EQ(expected.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(ed448Answer(requests[i]), expected[i]) << requests[i];
    }
}

// Reproducible inputs: each test seeds its own engine, so a failing request returns on the next
// run.
class Ed448Random {
public:
    explicit Ed448Random(std::uint64_t seed) : engine_(seed) {}
    std::string hex(std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(engine_());
        }
        return ed448Hex(bytes.data(), bytes.size());
    }
    // Below 2^440, so below L.
    std::string scalar() { return hex(55) + "0000"; }
    // A y below 2^447 (almost always below p) and a random sign.
    std::string encoding() {
        // 112 characters are the 56 bytes of y. Character 110 is the high nibble of byte 55, and a
        // digit from 0 to 7 there leaves bit 447 clear. The byte appended afterwards holds nothing
        // but the sign, in its top bit.
        std::string text = hex(55) + "00";
        text[110] = "01234567"[engine_() % 8];
        return text + ((engine_() & 1) != 0 ? "80" : "00");
    }
    // 0 to bound - 1, for a bound that isn't 0.
    unsigned below(unsigned bound) { return static_cast<unsigned>(engine_() % bound); }

private:
    std::mt19937_64 engine_;
};

// p + delta as 56 little-endian bytes, for a small delta.
std::string ed448NearPrime(int delta) {
    std::uint8_t bytes[56];
    for (std::uint8_t& byte : bytes) {
        byte = 0xFF;
    }
    // Byte 28 starts at bit 224, so clearing its lowest bit takes 2^224 off 2^448 - 1.
    bytes[28] = 0xFE;  // p = 2^448 - 2^224 - 1
    // Unlike a change of the low byte alone, delta = 1 has to ripple: bytes 0 to 27 go from 0xFF
    // to 0 with carry 1, byte 28 becomes 0xFF and the carry ends there, which gives 2^448 - 2^224.
    // A delta of -2 just makes the first byte 0xFD.
    int carry = delta;
    for (std::uint8_t& byte : bytes) {
        const int value = byte + carry;
        byte = static_cast<std::uint8_t>(value & 0xFF);
        carry = value >> 8;
    }
    return ed448Hex(bytes, 56);
}

// L in 57 little-endian bytes. Its top byte is 0x3F at index 55, so L lies just below 2^446, and
// byte 56 is 0.
const std::string kEd448GroupOrder =
    "f34458ab92c27823558fc58d72c26c219036d6ae49db4ec4e923ca7cffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffff3f00";
// 56 bytes, a bare field element; a point encoding needs the sign byte after it.
const std::string kEd448Zero56(112, '0');
const std::string kEd448One56 = "01" + std::string(110, '0');

TEST(Edwards448Field, AgreesWithTheOracle) {
    Ed448Random random(0x448F);
    std::vector<std::string> requests;
    // 0, 1, the values from p - 2 to p + 2, and 2^448 - 1. Those from p up are unreduced inputs
    // that the arithmetic must still handle.
    const std::string edges[] = {kEd448Zero56,       kEd448One56,          ed448NearPrime(-2),
                                 ed448NearPrime(-1), ed448NearPrime(0),    ed448NearPrime(1),
                                 ed448NearPrime(2),  std::string(112, 'f')};
    for (const std::string& edge : edges) {
        requests.push_back("reduce " + edge);
        requests.push_back("mul " + edge + " " + random.hex(56));
        requests.push_back("mul " + edge + " " + edge);
        // -39081 is the constant d of edwards448.
        requests.push_back("word " + edge + " -39081");
        requests.push_back("isqrt " + edge);
    }
    for (int i = 0; i < 100; ++i) {
        requests.push_back("mul " + random.hex(56) + " " + random.hex(56));
    }
    for (int i = 0; i < 30; ++i) {
        // The draw is made an int before the subtraction, as the unsigned difference would wrap
        // around instead of going negative. The factors run from -524288 to 524287.
        requests.push_back("word " + random.hex(56) + " " +
                           std::to_string(int(random.below(1 << 20)) - (1 << 19)));
        requests.push_back("isqrt " + random.hex(56));
        requests.push_back("reduce " + random.hex(56));
    }
    // Squares: their inverse square roots succeed.
    for (int i = 0; i < 10; ++i) {
        Fe448 square;
        FieldSquare(square, ed448Field(random.hex(56)));
        requests.push_back("isqrt " + ed448FieldHex(square));
    }
    expectEd448OracleAgrees(requests);
}

// The limit is exact: p - 1 is the largest value accepted and p the first one refused. Equality,
// by contrast, works modulo p, whatever the limbs hold.
TEST(Edwards448Field, DeserializeRefusesValuesFromThePrimeUp) {
    Fe448 f;
    for (int delta : {-2, -1}) {
        EXPECT_TRUE(FieldDeserialize(f, ed448Bytes(ed448NearPrime(delta)).data())) << delta;
    }
    for (int delta : {0, 1, 2}) {
        EXPECT_FALSE(FieldDeserialize(f, ed448Bytes(ed448NearPrime(delta)).data())) << delta;
    }
    EXPECT_FALSE(FieldDeserialize(f, ed448Bytes(std::string(112, 'f')).data()));
    // p and 0 are equal; so are p + 1 and 1.
    EXPECT_TRUE(FieldEqual(ed448Field(ed448NearPrime(0)), kFe448Zero));
    EXPECT_TRUE(FieldEqual(ed448Field(ed448NearPrime(1)), kFe448One));
    EXPECT_FALSE(FieldEqual(ed448Field(ed448NearPrime(-1)), kFe448One));
}

TEST(Edwards448Scalar, ReductionAndArithmeticAgreeWithTheOracle) {
    Ed448Random random(0x448A);
    // L, then inputs with all bits set of 114, 57, 56 and 112 bytes: exact multiples of 56 bytes
    // as well as lengths just past them. 114 bytes is the length of the hash that Ed448 reduces.
    // "sub 00 01" has to borrow and wrap around.
    std::vector<std::string> requests = {
        "long " + kEd448GroupOrder,
        "long " + std::string(228, 'f'),
        "long " + std::string(114, 'f'),
        "long " + std::string(112, 'f'),
        "long " + std::string(224, 'f'),
        "long " + kEd448GroupOrder + kEd448GroupOrder,
        "sub 00 01",
    };
    for (int i = 0; i < 40; ++i) {
        requests.push_back("long " + random.hex(114));
        requests.push_back("long " + random.hex(57));
        // Lengths from 1 to 120 bytes, so the operand is never empty.
        requests.push_back("long " + random.hex(1 + random.below(120)));
        requests.push_back("sub " + random.hex(57) + " " + random.hex(57));
        requests.push_back("mont " + random.hex(57) + " " + random.hex(57));
    }
    expectEd448OracleAgrees(requests);
}

TEST(Edwards448Scalar, DecodeLongEdgeCases) {
    // L is 0; 114 bytes of 0xFF is (2^912 - 1) mod L (the oracle's value, checked above).
    EXPECT_EQ(ed448ScalarHex(ed448Scalar(kEd448GroupOrder)), std::string(114, '0'));
    // L - 1 stays, and L - 1 minus (L - 1) is 0.
    std::string orderLess1 = kEd448GroupOrder;
    // Character 1 is the low nibble of the first byte, so 0xF3 becomes 0xF2.
    orderLess1[1] = '2';
    EXPECT_EQ(ed448ScalarHex(ed448Scalar(orderLess1)), orderLess1);
    Scalar448 s;
    ScalarSubtract(s, ed448Scalar(orderLess1), ed448Scalar(orderLess1));
    EXPECT_EQ(ed448ScalarHex(s), std::string(114, '0'));
    // 0 - 1 is L - 1.
    ScalarSubtract(s, kScalar448Zero, kScalar448One);
    EXPECT_EQ(ed448ScalarHex(s), orderLess1);
}

TEST(Edwards448Point, DecodingAndDoubleScalarMultiplicationAgreeWithTheOracle) {
    Ed448Random random(0x448B);
    std::vector<std::string> requests;
    std::vector<std::string> points;
    for (int i = 0; i < 60; ++i) {
        const std::string candidate = random.encoding();
        // Asked before our decoder decides, so that refusals are compared with the oracle as well
        // as successes.
        requests.push_back("decode " + candidate);
        Point448 p;
        if (ed448Decode(p, candidate)) {
            points.push_back(candidate);
        }
    }
    // Keeps the test from passing with hardly any points if the decoder refuses too much.
    ASSERT_GT(points.size(), 15U);
    for (const std::string& point : points) {
        requests.push_back("dsm " + point + " " + random.scalar() + " " + random.scalar());
    }
    // Order-4 points (y = 0) decode to the internal neutral point.
    const std::string order4 = kEd448Zero56 + "00";
    // Must stay the last entry: the draw from points below stops one short of the end to leave it
    // out.
    points.push_back(order4);
    std::string orderLess1 = kEd448GroupOrder;
    orderLess1[1] = '2';
    const std::string zero = "00";
    const std::string one = "01";
    // Zero on either side isolates one of the two products, and L - 1 acts as -1. These scalars
    // are combined with a random point and with the order-4 point.
    for (const auto& [a, b] :
         std::vector<std::pair<std::string, std::string>>{{zero, zero},
                                                          {zero, one},
                                                          {one, zero},
                                                          {zero, random.scalar()},
                                                          {random.scalar(), zero},
                                                          {orderLess1, orderLess1},
                                                          {orderLess1, one}}) {
        requests.push_back("dsm " + points[random.below(points.size() - 1)] + " " + a + " " + b);
        // Its multiples are all neutral on the internal curve, so only the base point's part is
        // left in the result.
        requests.push_back("dsm " + order4 + " " + a + " " + b);
    }
    expectEd448OracleAgrees(requests);
}

// The encoding of y with the sign byte.
std::string ed448Encoding(const std::string& y56, const char* lastByte) {
    return y56 + lastByte;
}

TEST(Edwards448Point, DecodingRefusesBadEncodingsAndKeepsTheSign) {
    Point448 p;
    const std::string neutral = kEd448One56;
    const std::string minusOne = ed448NearPrime(-1);
    // y = p, y = -1 and y = 1 (the neutral point), with either sign; y above p.
    for (const std::string& y : {ed448NearPrime(0), minusOne, neutral, ed448NearPrime(1)}) {
        for (const char* sign : {"00", "80"}) {
            EXPECT_FALSE(ed448Decode(p, ed448Encoding(y, sign))) << y << sign;
        }
    }
    // Both points of order 4 decode, to the internal neutral point.
    for (const char* sign : {"00", "80"}) {
        // Two different encodings give one internal point here, so decoding can't be undone by
        // encoding for them.
        ASSERT_TRUE(ed448Decode(p, ed448Encoding(kEd448Zero56, sign))) << sign;
        EXPECT_TRUE(PointEqual(p, kPoint448Neutral));
        EXPECT_TRUE(PointValid(p));
    }

    Ed448Random random(0x448C);
    int decoded = 0;
    // About half of random y values belong to no point, so those are skipped, and the count after
    // the loop makes sure that enough were tested.
    for (int i = 0; i < 20; ++i) {
        std::string encoding = random.encoding();
        Point448 q;
        if (!ed448Decode(q, encoding)) {
            continue;
        }
        ++decoded;
        EXPECT_TRUE(PointValid(q));
        // Any bit but the sign set in byte 56 is refused.
        for (int bit = 0; bit < 7; ++bit) {
            std::vector<std::uint8_t> bytes = ed448Bytes(encoding);
            // encoding() leaves bits 0 to 6 of this byte clear, so setting one always changes the
            // input.
            bytes[56] = static_cast<std::uint8_t>(bytes[56] | (1 << bit));
            EXPECT_FALSE(DecodePointWithRatio(p, bytes.data())) << encoding << " bit " << bit;
        }
        // The other sign decodes to -Q = (-X, Y, Z, -T).
        std::vector<std::uint8_t> flipped = ed448Bytes(encoding);
        flipped[56] ^= 0x80;
        ASSERT_TRUE(DecodePointWithRatio(p, flipped.data()));
        EXPECT_FALSE(PointEqual(p, q));
        // T stands for XY/Z in extended coordinates, so it has to change sign together with X for
        // q to remain a consistent point.
        FieldNegate(q.X, q.X);
        FieldNegate(q.T, q.T);
        EXPECT_TRUE(PointEqual(p, q)) << encoding;
    }
    EXPECT_GT(decoded, 5);
}

TEST(Edwards448Point, EqualityIgnoresTheInternalPointOfOrderTwo) {
    Ed448Random random(0x448D);
    Point448 p;
    std::string encoding;
    // Draws until an encoding decodes, since the rest of the test needs a real point.
    do {
        encoding = random.encoding();
    } while (!ed448Decode(p, encoding));
    // P + (0, -1) through the projective addition, and from the table's first entry.
    Point448 orderTwo = kPoint448Neutral;
    // The neutral point is (0, 1), so negating Y gives (0, -1); T is 0 and needs no change.
    FieldNegate(orderTwo.Y, orderTwo.Y);
    ProjectiveNielsPoint448 entry;
    PointToProjectiveNiels(entry, orderTwo);
    Point448 shifted = p;
    // Adding (0, -1) turns (x, y) into (-x, -y), another point of the internal curve with the same
    // ratio x/y.
    AddProjectiveNielsToPoint(shifted, entry, false);
    EXPECT_TRUE(PointValid(shifted));
    EXPECT_TRUE(PointEqual(p, shifted));
    EXPECT_TRUE(PointEqual(shifted, p));
    // The coordinates really differ, so the equality above isn't just two scalings of one
    // projective point.
    EXPECT_NE(ed448Affine(p), ed448Affine(shifted));

    Point448 base, other;
    // The table starts with B' and 3B', its first two odd multiples.
    NielsToPoint(base, BaseWnafTable448[0]);
    NielsToPoint(other, BaseWnafTable448[1]);
    EXPECT_TRUE(PointValid(base));
    EXPECT_FALSE(PointEqual(base, other));
    // other goes through 4B', 3B' and 2B' to B'. If addition and subtraction were swapped it would
    // end at 5B', so the final comparison catches that too.
    AddNielsToPoint(other, BaseWnafTable448[0], false);
    SubtractNielsFromPoint(other, BaseWnafTable448[0], false);
    SubtractNielsFromPoint(other, BaseWnafTable448[0], false);
    SubtractNielsFromPoint(other, BaseWnafTable448[0], false);
    EXPECT_TRUE(PointEqual(base, other));  // 3B' + B' - B' - B' - B'
}

// The table must be exactly what the script prints: a hand edit of it, or a script change that
// alters the output without generating the table again, fails here.
TEST(Edwards448Constants, TheCommittedTableIsTheScriptsOutput) {
    const std::string root = test_support::protoRoot();
    const std::string script =
        test_support::readFile(root + "/crypto/pubkey/make_edwards448_constants.py");
    EXPECT_EQ(test_support::runPython(script),
              test_support::readFile(root + "/crypto/pubkey/Edwards448Constants.inc"));
}

}  // namespace
