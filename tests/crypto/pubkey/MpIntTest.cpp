// Multi-precision integers: every case of the python table (tests/data/crypto/
// make_mpint_table.py: random and edge operands, checked against python's own integers),
// then the storage contracts, aliasing and the edge cases that a table line cannot express.

#include "crypto/pubkey/MpInt.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MpIntTestSupport.h"

namespace {

using mpint_test::Number;
using mpint_test::setHex;
using mpint_test::setToken;
using mpint_test::tokenOf;

// Runs the multi-precision functions against a fixture table and then against hand-written cases.
// The table path reads each text line into a case, and a dispatcher picks the function by the
// operation name, builds the operands and compares the results as "count:hex" text, so a wrong
// limb count fails as well as a wrong value. The separate tests below it cover what a line cannot
// hold: empty numbers, shared inputs and outputs, buffer sizes and the choice of the
// exponentiation path. They build their numbers through the same support helpers.
struct TableCase {
    // Counted from 1, so that a failure message leads straight to the line in the fixture.
    int line = 0;
    std::string text;
    std::string op;
    std::vector<std::string> operands;
    std::vector<std::string> expected;
};

// Splits on blanks: "add 2:5 2:3 -> 2:8 0" gives op "add", operands 2:5 and 2:3, and expected 2:8
// and 0. A blank line also becomes a case, with an empty op that fails as unknown.
std::vector<TableCase> mpIntTable() {
    std::vector<TableCase> cases;
    std::istringstream in(mpint_test::cryptoFixture("mpint-table.txt"));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        TableCase c;
        c.line = number;
        // Cut to 160 characters because the text only serves the failure trace; the fields are
        // read from the full line.
        c.text = line.substr(0, 160);
        fields >> c.op;
        bool results = false;
        for (std::string field; fields >> field;) {
            if (field == "->") {
                results = true;
            } else {
                (results ? c.expected : c.operands).push_back(field);
            }
        }
        cases.push_back(c);
    }
    return cases;
}

// Comparing tokens checks the limb count too: 2:5 and 3:5 hold the same value but do not match.
void expectNumber(const MpInt* actual, const std::string& expected) {
    EXPECT_EQ(tokenOf(actual), expected);
}

// Add and sub do not use this word; their refused cases list a lone return code.
bool expectsFailure(const TableCase& c) {
    return c.expected.size() == 1 && c.expected[0] == "fail";
}

// Runs one line; every operand is a fresh number of the table's limb count.
void runTableCase(const TableCase& c) {
    // Sized once and never grown, so the pointers handed out by operand() stay valid for the whole
    // case.
    std::vector<Number> numbers(c.operands.size());
    auto operand = [&](size_t index) {
        setToken(numbers[index], c.operands[index]);
        return numbers[index].get();
    };
    // Counts and bit positions are plain decimal fields, not tokens; std::stoi throws on a field
    // that does not start with a number.
    auto integer = [&](size_t index) { return std::stoi(c.operands[index]); };
    Number out;

    if (c.op == "add" || c.op == "sub") {
        MpInt* x = operand(0);
        const MpInt* y = operand(1);
        const std::string before = tokenOf(x);
        const int carry = c.op == "add" ? mpAdd(x, y) : mpSub(x, y);
        // A single expected field means the call refused its operands: it is the return code, and
        // x must be unchanged.
        if (c.expected.size() == 1) {
            EXPECT_EQ(carry, std::stoi(c.expected[0]));
            EXPECT_EQ(tokenOf(x), before);
            return;
        }
        expectNumber(x, c.expected[0]);
        EXPECT_EQ(carry, std::stoi(c.expected[1]));
    } else if (c.op == "mul" || c.op == "mullow") {
        // The order in which the two operand() calls run does not matter, since each fills its own
        // number.
        const bool done = c.op == "mul" ? mpMul(out.get(), operand(0), operand(1))
                                        : mpMulLow(out.get(), operand(0), operand(1));
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(out.get(), c.expected[0]);
        }
    } else if (c.op == "sqr") {
        // The same pointer is passed twice on purpose, so that squaring is tested with shared
        // inputs.
        const MpInt* x = operand(0);
        ASSERT_TRUE(mpMul(out.get(), x, x));
        expectNumber(out.get(), c.expected[0]);
    } else if (c.op == "divmod") {
        Number quotient;
        Number remainder;
        // The third operand is the quotient's limb count, set before the call; the remainder
        // starts without limbs.
        setHex(quotient, static_cast<uint32_t>(integer(2)), "0");
        const bool done = mpDivMod(quotient.get(), remainder.get(), operand(0), operand(1));
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(quotient.get(), c.expected[0]);
            expectNumber(remainder.get(), c.expected[1]);
        }
    } else if (c.op == "modmul") {
        const bool done = mpModMul(out.get(), operand(0), operand(1), operand(2));
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(out.get(), c.expected[0]);
        }
    } else if (c.op == "modexp") {
        const MpInt* b = operand(0);
        const MpInt* e = operand(1);
        const MpInt* m = operand(2);
        const bool done = mpModExp(out.get(), b, e, m);
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(out.get(), c.expected[0]);
            // The second expected field tells which path the exponent and modulus must select,
            // with "1" for Montgomery form.
            EXPECT_EQ(mpModExpUsesMontgomery(e, m), c.expected[1] == "1");
        }
    } else if (c.op == "montmul") {
        MontgomeryContext context;
        ASSERT_TRUE(mpMontInit(&context, operand(2)));
        EXPECT_NE(context.rSquared, nullptr);
        const MpInt* a = operand(0);
        // The table's squares pass one number twice.
        const MpInt* b = c.operands[0] == c.operands[1] ? a : operand(1);
        // A non-fatal check here, as in expectNumber, lets control reach mpMontFree; a fatal one
        // would return and leak the context.
        EXPECT_TRUE(mpMontMul(&context, out.get(), a, b));
        expectNumber(out.get(), c.expected[0]);
        mpMontFree(&context);
    } else if (c.op == "modinv") {
        const bool done = mpModInverse(out.get(), operand(0), operand(1));
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(out.get(), c.expected[0]);
        }
    } else if (c.op == "shr" || c.op == "trunc") {
        const int outCount = integer(2);
        // A count of 0 leaves the output without limbs; a positive one gives it that size before
        // the call, so the table can ask for outputs of another size than the input.
        if (outCount > 0) {
            setHex(out, static_cast<uint32_t>(outCount), "0");
        }
        const bool done =
            c.op == "shr"
                ? mpShiftRight(out.get(), operand(0), static_cast<uint32_t>(integer(1)))
                : mpTruncateBits(out.get(), operand(0), static_cast<uint32_t>(integer(1)));
        ASSERT_EQ(done, !expectsFailure(c));
        if (done) {
            expectNumber(out.get(), c.expected[0]);
        }
    } else if (c.op == "cmp") {
        EXPECT_EQ(mpCompare(operand(0), operand(1)), std::stoi(c.expected[0]));
    } else if (c.op == "negate") {
        MpInt* x = operand(0);
        ASSERT_TRUE(mpNegate(x));
        expectNumber(x, c.expected[0]);
    } else {
        // An operation name without a branch fails instead of passing with nothing checked.
        ADD_FAILURE() << "unknown operation " << c.op;
    }
}

TEST(MpIntTable, EveryCaseMatchesPythonIntegers) {
    const std::vector<TableCase> cases = mpIntTable();
    // An empty or cut-off fixture would otherwise let the loop pass with few or no cases.
    ASSERT_GT(cases.size(), 500u);
    for (const TableCase& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.text);
        // Fatal assertions inside return only from runTableCase, so one bad line does not stop the
        // lines after it.
        runTableCase(c);
    }
}

TEST(MpInt, LoadBigEndianGrowsOnlyWhenTheBytesDoNotFit) {
    unsigned char bytes[33];
    for (unsigned i = 0; i < sizeof(bytes); ++i) {
        bytes[i] = static_cast<unsigned char>(i + 1);
    }
    Number x;
    setHex(x, 4, "ff");
    // Four limbs hold 32 bytes, so the 33rd forces a fifth limb. The first byte, 01, lands alone
    // in the top limb, and the last eight, 1a to 21, form the lowest.
    ASSERT_TRUE(mpLoadBigEndian(x.get(), bytes, 33));
    EXPECT_EQ(x.value.count, 5u);
    EXPECT_EQ(x.value.limbs[4], 0x01u);
    EXPECT_EQ(x.value.limbs[0], 0x1a1b1c1d1e1f2021u);

    // Fewer bytes keep the count and clear the limbs above them.
    ASSERT_TRUE(mpLoadBigEndian(x.get(), bytes, 2));
    EXPECT_EQ(tokenOf(x.get()), "5:102");

    // No bytes: a failure that leaves the number as it was.
    EXPECT_FALSE(mpLoadBigEndian(x.get(), bytes, 0));
    EXPECT_FALSE(mpLoadBigEndian(x.get(), nullptr, 3));
    EXPECT_EQ(tokenOf(x.get()), "5:102");
}

TEST(MpInt, StoreBigEndianKeepsLeadingZerosAndRefusesATruncation) {
    Number x;
    setHex(x, 2, "1234");
    // Filled with nines so that the leading zeros must really have been written.
    unsigned char out[5] = {9, 9, 9, 9, 9};
    ASSERT_TRUE(mpStoreBigEndian(x.get(), out, sizeof(out)));
    const unsigned char expected[5] = {0, 0, 0, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
    // 0x1234 needs two bytes, so one byte is refused rather than dropping the 0x12.
    EXPECT_FALSE(mpStoreBigEndian(x.get(), out, 1));
    Number empty;
    EXPECT_FALSE(mpStoreBigEndian(empty.get(), out, sizeof(out)));

    // Whole limbs and part of one, and more bytes than the limbs hold.
    Number wide;
    setHex(wide, 3, "0102030405060708090a0b");
    // The value is 11 bytes long in 24 bytes of limbs: 11 ends inside the second limb, 16 and 24
    // end on limb borders, and 30 asks for six bytes beyond the limbs.
    for (const size_t length : {11u, 16u, 24u, 30u}) {
        unsigned char bytes[30];
        ASSERT_TRUE(mpStoreBigEndian(wide.get(), bytes, length));
        std::string expectedBytes(length - 11, '\0');
        for (char b = 1; b <= 11; ++b) {
            expectedBytes += b;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), expectedBytes)
            << length;
    }
    unsigned char ten[10];
    EXPECT_FALSE(mpStoreBigEndian(wide.get(), ten, sizeof(ten)));
}

TEST(MpInt, EmptyNumbersAnswerTheirOwnWay) {
    Number empty;
    Number zero;
    setHex(zero, 2, "0");
    EXPECT_TRUE(mpIsZero(empty.get()));
    EXPECT_FALSE(mpIsOne(empty.get()));
    EXPECT_FALSE(mpIsOdd(empty.get()));
    EXPECT_FALSE(mpIsNegative(empty.get()));
    EXPECT_EQ(mpBitLength(empty.get()), 0u);
    // With an empty operand the answer is -1 in either order, even against itself, so mpCompare
    // gives no usable ordering for empty numbers.
    EXPECT_EQ(mpCompare(empty.get(), zero.get()), -1);
    EXPECT_EQ(mpCompare(zero.get(), empty.get()), -1);
    EXPECT_EQ(mpCompare(empty.get(), empty.get()), -1);
    EXPECT_FALSE(mpEquals(empty.get(), empty.get()));
    // mpIsZero accepts an empty number, yet it does not count as the same value as a zero that has
    // limbs.
    EXPECT_FALSE(mpSameValue(empty.get(), zero.get()));
    EXPECT_FALSE(mpSetSmall(empty.get(), 1));
}

TEST(MpInt, TestsAndComparisonsReadTheLimbs) {
    Number a;
    Number b;
    Number c;
    setHex(a, 2,
           "8000000000000000"
           "0000000000000001");
    setHex(b, 3,
           "8000000000000000"
           "0000000000000001");
    setHex(c, 2, "1");
    // The sign is the top bit of the highest limb, so the same value is negative in two limbs and
    // not in three.
    EXPECT_TRUE(mpIsNegative(a.get()));
    EXPECT_FALSE(mpIsNegative(b.get()));
    EXPECT_TRUE(mpIsOdd(a.get()));
    EXPECT_TRUE(mpIsOne(c.get()));
    EXPECT_FALSE(mpIsOne(a.get()));
    EXPECT_EQ(mpBitLength(a.get()), 128u);
    EXPECT_EQ(mpByteSize(b.get()), 24u);
    EXPECT_TRUE(mpTestBit(a.get(), 127));
    EXPECT_TRUE(mpTestBit(a.get(), 0));
    EXPECT_FALSE(mpTestBit(a.get(), 64));
    // Bit 128 lies past the two limbs and reads as clear.
    EXPECT_FALSE(mpTestBit(a.get(), 128));
    // Equal values of different counts are the same value, not equal numbers.
    EXPECT_TRUE(mpSameValue(a.get(), b.get()));
    EXPECT_FALSE(mpEquals(a.get(), b.get()));
    EXPECT_EQ(mpCompare(a.get(), b.get()), 0);
}

TEST(MpInt, StorageOperationsKeepTheRightLimbs) {
    Number x;
    setHex(x, 3,
           "3333333333333333"
           "2222222222222222"
           "1111111111111111");

    Number copy;
    ASSERT_TRUE(mpAssign(copy.get(), x.get()));
    // The flag chooses which limbs survive shrinking: true keeps the high ones, false the low
    // ones.
    ASSERT_TRUE(mpResize(copy.get(), 2, true));
    EXPECT_EQ(tokenOf(copy.get()),
              "2:3333333333333333"
              "2222222222222222");
    ASSERT_TRUE(mpAssign(copy.get(), x.get()));
    ASSERT_TRUE(mpResize(copy.get(), 2, false));
    EXPECT_EQ(tokenOf(copy.get()),
              "2:2222222222222222"
              "1111111111111111");
    // Growing adds zero limbs on top and keeps the value, even with the flag set to true.
    ASSERT_TRUE(mpResize(copy.get(), 4, true));
    EXPECT_EQ(tokenOf(copy.get()),
              "4:2222222222222222"
              "1111111111111111");

    Number wide;
    // Widening doubles the count from 3 to 6, which gives mpLowHalf an even count to split again.
    ASSERT_TRUE(mpWiden(wide.get(), x.get()));
    EXPECT_EQ(wide.value.count, 6u);
    EXPECT_TRUE(mpSameValue(wide.get(), x.get()));
    Number low;
    ASSERT_TRUE(mpLowHalf(low.get(), wide.get()));
    EXPECT_TRUE(mpEquals(low.get(), x.get()));
    EXPECT_FALSE(mpLowHalf(low.get(), x.get()));  // an odd count has no halves

    Number y;
    setHex(y, 3, "5");
    ASSERT_TRUE(mpSwapValues(x.get(), y.get()));
    EXPECT_EQ(tokenOf(x.get()), "3:5");
    // Swapping values is refused between 3 and 6 limbs, while mpSwap exchanges the numbers
    // together with their counts.
    EXPECT_FALSE(mpSwapValues(x.get(), wide.get()));
    mpSwap(x.get(), wide.get());
    EXPECT_EQ(x.value.count, 6u);
    EXPECT_EQ(tokenOf(wide.get()), "3:5");

    ASSERT_TRUE(mpSetSmall(y.get(), 0xFFFFFFFFu));
    EXPECT_EQ(tokenOf(y.get()), "3:ffffffff");
    mpWipe(y.get());
    EXPECT_TRUE(mpIsZero(y.get()));
    // 65 bits round up to two 64-bit limbs.
    ASSERT_TRUE(mpSetBitSize(y.get(), 65));
    EXPECT_EQ(y.value.count, 2u);
}

// An output that is also an input is read whole before it is written.
TEST(MpInt, OutputsMayBeTheirOwnInputs) {
    Number x;
    Number m;
    setHex(x, 2,
           "fedcba9876543210"
           "0123456789abcdef");
    setHex(m, 2,
           "1000000000000000"
           "0000000000000061");
    Number expected;
    // The reference result goes to a separate number first, because the next call overwrites its
    // own input.
    ASSERT_TRUE(mpModMul(expected.get(), x.get(), x.get(), m.get()));
    ASSERT_TRUE(mpModMul(x.get(), x.get(), x.get(), m.get()));
    EXPECT_TRUE(mpEquals(x.get(), expected.get()));

    Number e;
    setHex(e, 2, "10001");
    ASSERT_TRUE(mpModExp(expected.get(), x.get(), e.get(), m.get()));
    ASSERT_TRUE(mpModExp(x.get(), x.get(), e.get(), m.get()));
    EXPECT_TRUE(mpEquals(x.get(), expected.get()));

    Number q;
    setHex(q, 2, "0");
    setHex(x, 2,
           "fedcba9876543210"
           "0123456789abcdef");
    ASSERT_TRUE(mpDivMod(q.get(), x.get(), x.get(), m.get()));
    // 15 times m still fits below x and 16 times m does not, so the quotient is f; x now holds the
    // remainder.
    EXPECT_EQ(tokenOf(q.get()), "2:f");
    ASSERT_TRUE(mpMul(x.get(), x.get(), m.get()));
    EXPECT_EQ(x.value.count, 4u);
    // Shifting by a whole limb keeps the count of four; the top is not trimmed.
    ASSERT_TRUE(mpShiftRight(x.get(), x.get(), 64));
    EXPECT_EQ(x.value.count, 4u);
}

TEST(MpInt, DivisionWrappersSizeTheirResults) {
    Number x;
    Number d;
    setHex(x, 4,
           "1"
           "0000000000000000"
           "0000000000000000"
           "0000000000000005");
    setHex(d, 2,
           "3"
           "0000000000000000");
    Number q;
    Number r;
    // x is 2^192 + 5 and d is 3 * 2^64. The quotient is 2^128 / 3 rounded down, all fives in hex,
    // and the remainder is 2^64 + 5.
    ASSERT_TRUE(mpDivModWide(q.get(), r.get(), x.get(), d.get()));
    EXPECT_EQ(tokenOf(q.get()),
              "2:5555555555555555"
              "5555555555555555");
    EXPECT_EQ(tokenOf(r.get()),
              "2:1"
              "0000000000000005");
    // A dividend with only as many limbs as the divisor is refused here; the narrow form below
    // takes that shape.
    EXPECT_FALSE(mpDivModWide(q.get(), r.get(), d.get(), d.get()));

    setHex(x, 2,
           "7"
           "0000000000000001");
    ASSERT_TRUE(mpDivModNarrow(q.get(), r.get(), x.get(), d.get()));
    EXPECT_EQ(tokenOf(q.get()), "2:2");
    EXPECT_EQ(tokenOf(r.get()),
              "2:1"
              "0000000000000001");
    // Without a quotient, only the remainder.
    ASSERT_TRUE(mpDivMod(nullptr, r.get(), x.get(), d.get()));
    EXPECT_EQ(tokenOf(r.get()),
              "2:1"
              "0000000000000001");
    // The quotient may be left out, but the remainder may not.
    EXPECT_FALSE(mpDivMod(q.get(), nullptr, x.get(), d.get()));
}

TEST(MpInt, SmallLimbShiftsWorkInPlace) {
    // The third limb takes the bits shifted out of the two, so the array needs one limb more than
    // the count passed.
    uint64_t limbs[3] = {0x8000000000000001u, 0xF000000000000000u, 0};
    ASSERT_TRUE(mpShiftLimbsLeft(limbs, limbs, 2, 4));
    EXPECT_EQ(limbs[0], 0x10u);
    EXPECT_EQ(limbs[1], 0x8u);
    EXPECT_EQ(limbs[2], 0xFu);
    // The right shift takes the F back from the third limb, which restores both values.
    ASSERT_TRUE(mpShiftLimbsRight(limbs, limbs, 2, 4));
    EXPECT_EQ(limbs[0], 0x8000000000000001u);
    EXPECT_EQ(limbs[1], 0xF000000000000000u);
    EXPECT_FALSE(mpShiftLimbsLeft(limbs, limbs, 2, 64));
}

TEST(MpInt, MontgomeryPathFollowsTheExponentAndTheModulus) {
    struct PathCase {
        const char* exponent;
        const char* modulus;
        bool montgomery;
    };
    // The border lies between 257 and 258, and the even modulus c6 rules out Montgomery form even
    // for 10001. The choice is no plain comparison of values: 2^64 + 1 is far above 257 and still
    // stays off that path.
    const PathCase cases[] = {
        {"3", "c5", false},
        {"101", "c5", false},  // 257
        {"102", "c5", true},   // 258
        {"10001", "c5", true},
        {"10001", "c6", false},
        {"1"
         "0000000000000001",
         "c5", false},  // top limb at index 1, lowest limb 1
        {"1"
         "0000000000000000"
         "0000000000000001",
         "c5", true},
        {"0", "c5", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.exponent);
        Number e;
        Number m;
        setHex(e, 3, c.exponent);
        setHex(m, 3, c.modulus);
        EXPECT_EQ(mpModExpUsesMontgomery(e.get(), m.get()), c.montgomery);
    }
}

TEST(MpInt, MontgomeryContextNeedsAnOddModulus) {
    Number m;
    setHex(m, 2, "10");
    MontgomeryContext context;
    EXPECT_FALSE(mpMontInit(&context, m.get()));
    // A refused modulus leaves no block behind, so the context can be set up again without a free.
    EXPECT_EQ(context.block, nullptr);
    setHex(m, 2,
           "1"
           "0000000000000003");
    ASSERT_TRUE(mpMontInit(&context, m.get()));
    Number x;
    setHex(x, 2, "1234");
    const std::string before = tokenOf(x.get());
    // Entering Montgomery form multiplies by a power of two modulo m, so the limbs change; leaving
    // it must restore the exact value.
    ASSERT_TRUE(mpMontEnter(&context, x.get()));
    EXPECT_NE(tokenOf(x.get()), before);
    ASSERT_TRUE(mpMontLeave(&context, x.get()));
    EXPECT_EQ(tokenOf(x.get()), before);
    Number wrongCount;
    setHex(wrongCount, 3, "1");
    // Operands must have the modulus's limb count: three limbs against two are refused, even for
    // the value 1.
    EXPECT_FALSE(mpMontMul(&context, x.get(), x.get(), wrongCount.get()));
    mpMontFree(&context);
    EXPECT_EQ(context.block, nullptr);
}

}  // namespace
