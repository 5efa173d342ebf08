// The field and point arithmetic of the NIST curves against a big-integer oracle written from
// the textbook group law (tests/data/crypto/ecdsa/weierstrass_oracle.py), on random inputs
// and on the edge cases of the fast reductions and of the group law; and the curve table
// against openssl's own explicit parameters of each curve.

#include "crypto/pubkey/WeierstrassCurve.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EcdsaTestSupport.h"
#include "crypto/core/ASN1.h"
#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/ModularArithmetic.h"
#include "crypto/pubkey/MpIntTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using ecdsa_test::hexOf;
using mpint_test::Number;

struct CurveCase {
    int32_t id;
    const char* opensslName;
    ReductionKind kind;
};

constexpr CurveCase kWeierstrassCurves[] = {
    {kCurveP256, "P-256", kReductionP256},
    {kCurveP384, "P-384", kReductionP384},
    {kCurveP521, "P-521", kReductionP521},
};

std::vector<std::string> weierstrassOracle(const std::vector<std::string>& requests) {
    std::string input;
    for (const std::string& request : requests) {
        input += request + "\n";
    }
    std::vector<std::string> answers = test_support::runPython(
        test_support::readFile(test_support::dataPath("crypto/ecdsa/weierstrass_oracle.py")),
        input);
    EXPECT_EQ(answers.size(), requests.size());
    answers.resize(requests.size());
    return answers;
}

std::string affineText(WeierstrassCurve& curve, const JacobianPoint& point) {
    if (curve.IsInfinity(point)) {
        return "inf";
    }
    JacobianPoint affine;
    if (!curve.ToAffine(affine, point)) {
        return "ToAffine failed";
    }
    return hexOf(&affine.x) + " " + hexOf(&affine.y);
}

class WeierstrassCurveTest : public ::testing::TestWithParam<CurveCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadCurveParameters(GetParam().id, &params_));
        count_ = static_cast<uint32_t>(params_.limbCount);
    }

    // A number of the curve's limb count from hex.
    void set(Number& number, const std::string& hex) { mpint_test::setHex(number, count_, hex); }

    // Random hex of L - 1 bytes: below p and n of every curve.
    std::string randomHex() {
        std::string hex;
        for (int32_t i = 0; i + 1 < params_.byteLength; ++i) {
            static const char kDigits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned>(random_() & 0xFF);
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 0xF];
        }
        return hex;
    }

    // The product word whose sum alone turns the fast reduction's signed sums negative: its
    // highest word sum is that word negated (word 13 of P-256, word 22 of P-384).
    uint32_t negativeSumWord() const { return GetParam().kind == kReductionP256 ? 13 : 22; }
    // Two factors below n whose product is 15 in that word and zero elsewhere.
    std::pair<std::string, std::string> negativeSumFactors() const {
        const uint32_t word = negativeSumWord();
        return {"5" + std::string(8 * (word / 2), '0'),
                "3" + std::string(8 * (word - word / 2), '0')};
    }

    std::string curveWords() const { return hexOf(&params_.p) + " " + hexOf(&params_.a); }

    CurveParameters params_;
    uint32_t count_ = 0;
    std::mt19937_64 random_{0x5EC9};
};

INSTANTIATE_TEST_SUITE_P(NistCurves, WeierstrassCurveTest, ::testing::ValuesIn(kWeierstrassCurves),
                         [](const auto& info) { return std::string(info.param.opensslName + 2); });

TEST_P(WeierstrassCurveTest, ReductionKindIsFoundByPrimeAndLimbCount) {
    ModularArithmetic field;
    ASSERT_TRUE(field.SetModulus(&params_.p));
    EXPECT_EQ(field.GetReductionKind(), GetParam().kind);
    EXPECT_TRUE(field.IsOk());
    ModularArithmetic order;
    ASSERT_TRUE(order.SetModulus(&params_.n));
    EXPECT_EQ(order.GetReductionKind(), kReductionDivision);
    // The same prime in one more limb is an ordinary modulus.
    Number wider;
    mpint_test::setHex(wider, count_ + 1, hexOf(&params_.p));
    ModularArithmetic other;
    ASSERT_TRUE(other.SetModulus(wider.get()));
    EXPECT_EQ(other.GetReductionKind(), kReductionDivision);
}

// Products, sums and differences modulo p and n against the oracle, including p - 1 squared
// and products whose fast-reduction word sums are negative.
TEST_P(WeierstrassCurveTest, FieldAndOrderArithmeticAgreesWithTheOracle) {
    ModularArithmetic field;
    ModularArithmetic order;
    ASSERT_TRUE(field.SetModulus(&params_.p));
    ASSERT_TRUE(order.SetModulus(&params_.n));
    // Per modulus m: (m - 1)², 0 and m - 1, 1 and 1, random operands below both p and n, and
    // for P-256 and P-384 factors whose fast-reduction sums go negative.
    const auto operandsBelow = [this](const MpInt* m) {
        Number mMinus1;
        Number one;
        set(one, "1");
        mpAssign(mMinus1.get(), m);
        mpSub(mMinus1.get(), one.get());
        const std::string top = hexOf(mMinus1.get());
        return std::vector<std::pair<std::string, std::string>>{{top, top}, {"0", top}, {"1", "1"}};
    };
    std::vector<std::pair<ModularArithmetic*, std::vector<std::pair<std::string, std::string>>>>
        cases = {{&field, operandsBelow(&params_.p)}, {&order, operandsBelow(&params_.n)}};
    if (GetParam().kind != kReductionP521) {
        cases[0].second.push_back(negativeSumFactors());
    }
    for (int i = 0; i < 24; ++i) {
        const std::pair<std::string, std::string> random = {randomHex(), randomHex()};
        cases[0].second.push_back(random);
        cases[1].second.push_back(random);
    }

    std::vector<std::string> requests;
    for (const auto& [arithmetic, operands] : cases) {
        for (const auto& [x, y] : operands) {
            for (const char* op : {"mul", "add", "sub"}) {
                requests.push_back(std::string(op) + " " + hexOf(arithmetic->GetModulus()) + " " +
                                   x + " " + y);
            }
        }
    }
    const std::vector<std::string> expected = weierstrassOracle(requests);
    size_t next = 0;
    for (const auto& [arithmetic, operands] : cases) {
        for (const auto& [xHex, yHex] : operands) {
            Number x;
            Number y;
            set(x, xHex);
            set(y, yHex);
            for (int op = 0; op < 3; ++op) {
                Number r;
                const bool done = op == 0   ? arithmetic->ModMul(r.get(), x.get(), y.get())
                                  : op == 1 ? arithmetic->ModAdd(r.get(), x.get(), y.get())
                                            : arithmetic->ModSub(r.get(), x.get(), y.get());
                ASSERT_TRUE(done) << requests[next];
                EXPECT_EQ(r.value.count, count_);
                EXPECT_LT(mpCompare(r.get(), arithmetic->GetModulus()), 0) << requests[next];
                EXPECT_EQ(hexOf(r.get()), expected[next]) << requests[next];
                ++next;
            }
        }
    }
    // (p - 1)² = 1.
    EXPECT_EQ(expected[0], "1");
}

TEST_P(WeierstrassCurveTest, FastReductionSumsGoNegativeAndAreNormalised) {
    if (GetParam().kind == kReductionP521) {
        GTEST_SKIP() << "P-521 reduces by a shift and an addition, without signed sums";
    }
    Number product;
    mpint_test::setHex(product, 2 * count_, "f" + std::string(8 * negativeSumWord(), '0'));
    Number r;
    ASSERT_TRUE(GetParam().kind == kReductionP256 ? reduceP256(r.get(), &product.value)
                                                  : reduceP384(r.get(), &product.value));
    EXPECT_TRUE(mpIsNegative(r.get()));

    // The factors of that product multiply to the value the oracle gives, in [0, p).
    const auto [xHex, yHex] = negativeSumFactors();
    ModularArithmetic field;
    ASSERT_TRUE(field.SetModulus(&params_.p));
    Number x;
    Number y;
    set(x, xHex);
    set(y, yHex);
    ASSERT_TRUE(field.ModMul(r.get(), x.get(), y.get()));
    EXPECT_EQ(hexOf(r.get()),
              weierstrassOracle({"mul " + hexOf(&params_.p) + " " + xHex + " " + yHex})[0]);
    EXPECT_FALSE(mpIsNegative(r.get()));
}

TEST_P(WeierstrassCurveTest, NegationOfZeroIsTheModulus) {
    ModularArithmetic field;
    ASSERT_TRUE(field.SetModulus(&params_.p));
    Number zero;
    Number x;
    Number r;
    set(zero, "0");
    set(x, "2a");
    ASSERT_TRUE(field.ModNeg(r.get(), zero.get()));
    EXPECT_TRUE(mpEquals(r.get(), &params_.p));
    ASSERT_TRUE(field.ModNeg(r.get(), x.get()));
    ASSERT_TRUE(field.ModAdd(r.get(), r.get(), x.get()));
    EXPECT_TRUE(mpIsZero(r.get()));
    // -3·x is x·(p - 3).
    ASSERT_TRUE(field.ModMulSmall(r.get(), -3, x.get()));
    Number product;
    ASSERT_TRUE(field.ModMul(product.get(), &params_.a, x.get()));
    EXPECT_TRUE(mpEquals(r.get(), product.get()));
}

TEST_P(WeierstrassCurveTest, CheckedOperationsClearTheFlagForGood) {
    ModularArithmetic field;
    ASSERT_TRUE(field.SetModulus(&params_.p));
    Number x;
    Number shorter;
    Number r;
    set(x, "7");
    mpint_test::setHex(shorter, count_ - 1, "7");
    EXPECT_TRUE(field.CheckedModMul(r.get(), x.get(), x.get()));
    EXPECT_FALSE(field.CheckedModAdd(r.get(), x.get(), shorter.get()));
    EXPECT_FALSE(field.IsOk());
    EXPECT_FALSE(field.CheckedModMul(r.get(), x.get(), x.get()));
    // The unchecked forms still work; a zero has no inverse.
    EXPECT_TRUE(field.ModMul(r.get(), x.get(), x.get()));
    ModularArithmetic other;
    ASSERT_TRUE(other.SetModulus(&params_.p));
    Number zero;
    set(zero, "0");
    EXPECT_FALSE(other.CheckedModInverse(r.get(), zero.get()));
}

// k·G for random and chosen k, sums of two Jacobian points with Z other than 1, and
// doublings, against the oracle.
TEST_P(WeierstrassCurveTest, ScalarMultiplesAndSumsAgreeWithTheOracle) {
    WeierstrassJacobian curve(&params_);
    ASSERT_TRUE(curve.IsOk());
    const std::string gHex = hexOf(&params_.g.x) + " " + hexOf(&params_.g.y);
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"1", "1"}, {"1", "2"}, {"2", "3"}, {randomHex(), randomHex()}};
    for (int i = 0; i < 3; ++i) {
        pairs.push_back({randomHex(), randomHex()});
    }
    std::vector<std::string> requests;
    for (const auto& [k1, k2] : pairs) {
        Number a;
        Number b;
        set(a, k1);
        set(b, k2);
        mpAdd(a.get(), b.get());
        requests.push_back("smul " + curveWords() + " " + k1 + " " + gHex);
        requests.push_back("smul " + curveWords() + " " + hexOf(a.get()) + " " + gHex);
        requests.push_back("smul " + curveWords() + " " + hexOf(a.get()) + "0 " + gHex);
    }
    const std::vector<std::string> expected = weierstrassOracle(requests);
    size_t next = 0;
    for (const auto& [k1, k2] : pairs) {
        Number a;
        Number b;
        set(a, k1);
        set(b, k2);
        JacobianPoint p;
        JacobianPoint q;
        ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, a.get()));
        ASSERT_TRUE(curve.ScalarMultiply(q, params_.g, b.get()));
        EXPECT_TRUE(curve.IsOnCurve(p));
        EXPECT_EQ(affineText(curve, p), expected[next++]) << k1;
        ASSERT_TRUE(curve.Add(p, q));
        EXPECT_EQ(affineText(curve, p), expected[next++]) << k1 << " + " << k2;
        // Doubled four times: 16·(k1 + k2).
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(curve.Double(p));
        }
        EXPECT_EQ(affineText(curve, p), expected[next++]) << "16·(" << k1 << " + " << k2 << ")";
    }
    EXPECT_TRUE(curve.IsOk());
}

TEST_P(WeierstrassCurveTest, GroupLawEdgeCases) {
    WeierstrassJacobian curve(&params_);
    Number k;
    JacobianPoint p;
    JacobianPoint q;

    // k = 0 and k = n give infinity, written (0, 1, 0); n - 1 gives -G.
    set(k, "0");
    ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, k.get()));
    EXPECT_EQ(hexOf(&p.x) + hexOf(&p.y) + hexOf(&p.z), "010");
    ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, &params_.n));
    EXPECT_TRUE(curve.IsInfinity(p));
    set(k, "1");
    Number nMinus1;
    mpAssign(nMinus1.get(), &params_.n);
    mpSub(nMinus1.get(), k.get());
    ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, nMinus1.get()));
    JacobianPoint minusG;
    ASSERT_TRUE(curve.ToAffine(minusG, p));
    EXPECT_TRUE(mpEquals(&minusG.x, &params_.g.x));

    // P + (-P) is infinity; P + P is 2P, also for a copy of P in other Jacobian coordinates.
    set(k, "3");
    ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, k.get()));
    ASSERT_TRUE(curve.ToAffine(q, p));
    ASSERT_TRUE(curve.Add(minusG, params_.g));
    EXPECT_TRUE(curve.IsInfinity(minusG));
    JacobianPoint doubled;
    ASSERT_TRUE(curve.CopyPoint(doubled, q));
    ASSERT_TRUE(curve.Double(doubled));
    ASSERT_TRUE(curve.Add(p, q));
    EXPECT_EQ(affineText(curve, p), affineText(curve, doubled));
    // Infinity on either side of a sum.
    JacobianPoint infinity;
    ASSERT_TRUE(curve.SetInfinity(infinity));
    ASSERT_TRUE(curve.Add(infinity, q));
    EXPECT_EQ(affineText(curve, infinity), affineText(curve, q));
    ASSERT_TRUE(curve.SetInfinity(infinity));
    ASSERT_TRUE(curve.Add(q, infinity));
    EXPECT_EQ(affineText(curve, infinity), "inf");
    // Infinity cannot be multiplied; a scalar with its top bit set is refused.
    EXPECT_FALSE(curve.ScalarMultiply(p, infinity, k.get()));
    Number negative;
    set(negative, "8" + std::string(16 * count_ - 1, '0'));
    EXPECT_FALSE(curve.ScalarMultiply(p, params_.g, negative.get()));
    EXPECT_TRUE(curve.IsOk());
}

TEST_P(WeierstrassCurveTest, OnCurveAgreesWithTheOracle) {
    WeierstrassJacobian curve(&params_);
    JacobianPoint off;
    ASSERT_TRUE(curve.CopyPoint(off, params_.g));
    Number one;
    set(one, "1");
    mpAdd(&off.y, one.get());
    const std::string words = curveWords() + " " + hexOf(&params_.b) + " ";
    const std::vector<std::string> expected =
        weierstrassOracle({"oncurve " + words + hexOf(&params_.g.x) + " " + hexOf(&params_.g.y),
                           "oncurve " + words + hexOf(&off.x) + " " + hexOf(&off.y)});
    EXPECT_EQ(expected[0], "1");
    EXPECT_EQ(expected[1], "0");
    EXPECT_TRUE(curve.IsOnCurve(params_.g));
    EXPECT_FALSE(curve.IsOnCurve(off));
    // A multiple in Jacobian coordinates (Z other than 1), and infinity.
    Number k;
    set(k, randomHex());
    JacobianPoint p;
    ASSERT_TRUE(curve.ScalarMultiply(p, params_.g, k.get()));
    EXPECT_FALSE(mpIsOne(&p.z));
    EXPECT_TRUE(curve.IsOnCurve(p));
    ASSERT_TRUE(curve.SetInfinity(p));
    EXPECT_TRUE(curve.IsOnCurve(p));
}

// The table against `openssl ecparam -param_enc explicit`: SEQUENCE { version, SEQUENCE
// { prime-field OID, p }, SEQUENCE { a, b }, base point 04 || Gx || Gy, n, h }.
TEST_P(WeierstrassCurveTest, ParametersAreOpensslsExplicitParameters) {
    const std::string der =
        mpint_test::cryptoFixture("ec-" + std::string(GetParam().opensslName) + ".params.der");
    CountedPtr<ASN1> root = ASN1::decode(asn1_test::bytesOf(der), true);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->childCount(), 6);
    const auto numberOf = [](ASN1& node) {
        const ByteArray& value = node.getValue();
        Number n;
        EXPECT_TRUE(mpLoadBigEndian(n.get(), value.data(), static_cast<size_t>(value.length())));
        return hexOf(n.get());
    };
    EXPECT_EQ(numberOf(root->child(1).child(1)), hexOf(&params_.p));
    EXPECT_EQ(numberOf(root->child(2).child(0)), hexOf(&params_.a));
    EXPECT_EQ(numberOf(root->child(2).child(1)), hexOf(&params_.b));
    const auto coordinate = [this](const MpInt* x) {
        return ecdsa_test::leftPadded(ecdsa_test::bytesOfHex(hexOf(x)),
                                      static_cast<size_t>(params_.byteLength));
    };
    EXPECT_EQ(asn1_test::hexOf(root->child(3).getValue()),
              asn1_test::hexOf(asn1_test::bytesOf("\x04" + coordinate(&params_.g.x) +
                                                  coordinate(&params_.g.y))));
    EXPECT_EQ(numberOf(root->child(4)), hexOf(&params_.n));
    EXPECT_EQ(numberOf(root->child(5)), "1");
    EXPECT_TRUE(mpIsOne(&params_.h));
    EXPECT_TRUE(mpIsOne(&params_.g.z));
}

TEST(WeierstrassCurveIds, OnlyTheThreeCurvesLoad) {
    for (int32_t id : {0, 4, -1}) {
        CurveParameters params;
        EXPECT_FALSE(LoadCurveParameters(id, &params)) << id;
        ScopedMpInt p;
        EXPECT_FALSE(LoadCurvePrime(id, p.get())) << id;
    }
    const int32_t limbs[] = {5, 7, 9};
    const uint32_t bits[] = {256, 384, 521};
    for (int32_t id = 1; id <= 3; ++id) {
        CurveParameters params;
        ASSERT_TRUE(LoadCurveParameters(id, &params));
        EXPECT_EQ(params.limbCount, limbs[id - 1]);
        EXPECT_EQ(mpBitLength(&params.p), bits[id - 1]);
        EXPECT_EQ(params.p.count, static_cast<uint32_t>(limbs[id - 1]));
    }
}

}  // namespace
