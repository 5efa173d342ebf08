// The fixed-width point work of the three NIST curves against the general curve arithmetic
// (WeierstrassCurve.h, itself checked against a big-integer oracle), with and without a key's
// own tables: scalars at the edges of the split at h bits (h - 1 bits all set, 2^h alone,
// 2^h + 1, n - 1), sums that meet P = Q or P = -Q inside the chain, and sums at infinity.

#include "crypto/pubkey/FixedWidthCurve.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EcdsaTestSupport.h"
#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/ModularArithmetic.h"
#include "crypto/pubkey/MpIntTestSupport.h"
#include "crypto/pubkey/WeierstrassCurve.h"

namespace {

using mpint_test::Number;

// Compares CheckCombinationX with the general curve arithmetic on three curves, and checks when
// MakeKeyTables returns tables. The fixture loads one curve's parameters per run, and its helpers
// find the expected x with two separate multiplications and one addition. The two comparison tests
// hand the same scalars to the fixed-width check twice, once with a key's tables and once with a
// null pointer, and expect the same verdict. The tables are released through this deleter, also
// when an assertion ends a test early.
struct KeyTablesFree {
    void operator()(FixedKeyTables* tables) const { FreeKeyTables(tables); }
};
using OwnedKeyTables = std::unique_ptr<FixedKeyTables, KeyTablesFree>;

class FixedWidthCurveTest : public ::testing::TestWithParam<int32_t> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on parameters
    // that did not load.
    void SetUp() override { ASSERT_TRUE(LoadCurveParameters(GetParam(), &params_)); }

    uint32_t count() const { return static_cast<uint32_t>(params_.limbCount); }

    // A number of the curve's limb count from hex.
    void set(Number& number, const std::string& hex) const {
        mpint_test::setHex(number, count(), hex);
    }

    // k·G by the general arithmetic, affine.
    void multiplyBase(JacobianPoint& out, const MpInt* k) {
        // A fatal assertion in here ends only this helper, not the calling test. The scalar must
        // not be a multiple of n, because infinity has no affine form.
        WeierstrassJacobian curve(&params_);
        JacobianPoint product;
        ASSERT_TRUE(curve.ScalarMultiply(product, params_.g, k));
        ASSERT_FALSE(curve.IsInfinity(product));
        ASSERT_TRUE(curve.ToAffine(out, product));
    }

    // x(u1·G + u2·Q) mod n by the general arithmetic; false at infinity.
    bool expectedX(Number& x, const MpInt* u1, const MpInt* u2, const JacobianPoint& q) {
        WeierstrassJacobian curve(&params_);
        ModularArithmetic order;
        JacobianPoint sum;
        JacobianPoint keyProduct;
        JacobianPoint affine;
        EXPECT_TRUE(order.SetModulus(&params_.n));
        EXPECT_TRUE(curve.ScalarMultiply(sum, params_.g, u1));
        EXPECT_TRUE(curve.ScalarMultiply(keyProduct, q, u2));
        EXPECT_TRUE(curve.Add(sum, keyProduct));
        // Infinity has to be caught before ToAffine; x is left untouched in that case.
        if (curve.IsInfinity(sum)) {
            return false;
        }
        EXPECT_TRUE(curve.ToAffine(affine, sum));
        // The affine x is a field element and can be n or more, so it is reduced to the range in
        // which ECDSA compares it.
        EXPECT_TRUE(order.ReduceModN(&affine.x));
        EXPECT_TRUE(mpAssign(x.get(), &affine.x));
        return true;
    }

    // Half the order's bits, as the fixed-width code splits scalars.
    uint32_t halfBits() const { return (mpBitLength(&params_.n) + 1) / 2; }

    // 2^bits + delta (delta -1, 0 or 1) as hex.
    static std::string powerOfTwoHex(uint32_t bits, int delta) {
        // All bits set: one 'f' per four bits, with the remaining one to three bits as a leading
        // 1, 3 or 7. For 261 bits that is '1' and 65 times 'f', which is 2^261 - 1.
        if (delta < 0) {
            std::string hex(bits / 4, 'f');
            return bits % 4 != 0 ? std::string(1, "137"[bits % 4 - 1]) + hex : hex;
        }
        // The leading digit carries the remainder: 261 = 4 * 65 + 1 gives '2' and 65 zeros. Adding
        // 1 to the last character cannot carry, since that digit is at most 8.
        std::string hex = std::string(1, "1248"[bits % 4]) + std::string(bits / 4, '0');
        hex.back() = delta > 0 ? static_cast<char>(hex.back() + 1) : hex.back();
        return hex;
    }

    CurveParameters params_;
};

// The order lengths of 256, 384 and 521 bits give h = 128, 192 and 261. Only the last is not a
// multiple of four.
INSTANTIATE_TEST_SUITE_P(NistCurves, FixedWidthCurveTest,
                         ::testing::Values(kCurveP256, kCurveP384, kCurveP521));

TEST_P(FixedWidthCurveTest, SplitScalarsAgreeWithTheGeneralArithmetic) {
    Number d;
    set(d, "5eed");
    JacobianPoint q;
    multiplyBase(q, d.get());
    OwnedKeyTables tables(MakeKeyTables(params_, q));
    ASSERT_NE(tables, nullptr);

    Number nMinusOne;
    ASSERT_TRUE(mpAssign(nMinusOne.get(), &params_.n));
    // n is an odd prime, so taking 1 from the lowest limb never borrows.
    nMinusOne.get()->limbs[0] -= 1;
    // Seeding with the curve id repeats the same scalars in every run, so a failure can be
    // reproduced.
    std::mt19937_64 random(GetParam());
    auto randomScalar = [&] {
        Number k;
        set(k, "0");
        for (uint32_t i = 0; i < count(); ++i) {
            k.get()->limbs[i] = random();
        }
        ModularArithmetic order;
        EXPECT_TRUE(order.SetModulus(&params_.n) && order.ReduceModN(k.get()));
        return ecdsa_test::hexOf(k.get());
    };
    const uint32_t h = halfBits();
    // Each edge is paired with each other and with itself, 49 pairs in all, so both scalars take
    // every edge value.
    const std::vector<std::string> edges = {"1",
                                            powerOfTwoHex(h, -1),
                                            powerOfTwoHex(h, 0),
                                            powerOfTwoHex(h, 1),
                                            ecdsa_test::hexOf(nMinusOne.get()),
                                            randomScalar(),
                                            randomScalar()};
    for (const std::string& first : edges) {
        for (const std::string& second : edges) {
            SCOPED_TRACE("u1 " + first + ", u2 " + second);
            Number u1;
            Number u2;
            Number x;
            set(u1, first);
            set(u2, second);
            ASSERT_TRUE(expectedX(x, u1.get(), u2.get(), q));
            // The casts give both list entries one type, which a braced list in a range-for needs.
            for (const FixedKeyTables* keyTables :
                 {static_cast<const FixedKeyTables*>(tables.get()),
                  static_cast<const FixedKeyTables*>(nullptr)}) {
                EXPECT_EQ(CheckCombinationX(params_, q, u1.get(), u2.get(), x.get(), keyTables),
                          kCombinationMatches);
                // One changed bit must turn the verdict, which shows that a match is not reported
                // for just any x. The bit is flipped back below for the pass without tables.
                x.get()->limbs[0] ^= 1;
                EXPECT_EQ(CheckCombinationX(params_, q, u1.get(), u2.get(), x.get(), keyTables),
                          kCombinationDiffers);
                x.get()->limbs[0] ^= 1;
            }
        }
    }
}

// With Q = G, u1 = u2 makes the chain add a point to itself, and u2 = n - u1 sums to infinity.
TEST_P(FixedWidthCurveTest, SumsThatMeetThemselvesOrVanish) {
    OwnedKeyTables tables(MakeKeyTables(params_, params_.g));
    ASSERT_NE(tables, nullptr);
    const uint32_t h = halfBits();
    for (const std::string& hex : {std::string("1"), std::string("3"), powerOfTwoHex(h, 0),
                                   powerOfTwoHex(h, -1), std::string("123456789abcdef")}) {
        SCOPED_TRACE(hex);
        Number u;
        Number negated;
        Number doubled;
        Number x;
        set(u, hex);
        // For u = 3 this is n - 3, so 3·G + (n - 3)·G = n·G, which is infinity.
        ASSERT_TRUE(mpAssign(negated.get(), &params_.n));
        mpSub(negated.get(), u.get());
        ASSERT_TRUE(mpAssign(doubled.get(), u.get()));
        mpAdd(doubled.get(), u.get());
        JacobianPoint twice;
        // With Q = G the matching sum is u·G + u·G = 2u·G, so the expected x comes from one
        // multiplication by 2u.
        multiplyBase(twice, doubled.get());
        ModularArithmetic order;
        ASSERT_TRUE(order.SetModulus(&params_.n));
        ASSERT_TRUE(mpAssign(x.get(), &twice.x) && order.ReduceModN(x.get()));
        for (const FixedKeyTables* keyTables : {static_cast<const FixedKeyTables*>(tables.get()),
                                                static_cast<const FixedKeyTables*>(nullptr)}) {
            EXPECT_EQ(CheckCombinationX(params_, params_.g, u.get(), u.get(), x.get(), keyTables),
                      kCombinationMatches);
            // A sum at infinity has no x coordinate, so even a plausible x must be answered as
            // different.
            EXPECT_EQ(
                CheckCombinationX(params_, params_.g, u.get(), negated.get(), x.get(), keyTables),
                kCombinationDiffers);
        }
    }
}

TEST_P(FixedWidthCurveTest, NoTablesForAPointOffTheCurve) {
    JacobianPoint off;
    ASSERT_TRUE(mpAssign(&off.x, &params_.g.x) && mpAssign(&off.y, &params_.g.y) &&
                mpAssign(&off.z, &params_.g.z));
    // For one x only y and its negative are on the curve, and the flipped bit gives neither.
    off.y.limbs[0] ^= 1;
    EXPECT_EQ(MakeKeyTables(params_, off), nullptr);
    // The unchanged point does get tables, so the refusal above comes from the flipped bit.
    OwnedKeyTables tables(MakeKeyTables(params_, params_.g));
    EXPECT_NE(tables, nullptr);
}

}  // namespace
