// The Ed448 key and deformatter against Wycheproof (whose tcIds 78 to 86 are RFC 8032's
// section 7.4), against keys and signatures that openssl makes, and on the encodings that the
// cofactored, strict check refuses or accepts on purpose.

#include "crypto/pubkey/Ed448Signature.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/EdDsaTestSupport.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/Ed25519Signature.h"
#include "crypto/pubkey/Edwards448.h"

namespace {

using eddsa_test::byteArrayOf;
using eddsa_test::edwardsFixture;

bool verifyEd448(const std::string& publicKey, const std::string& message,
                 const std::string& signature) {
    ED448SignatureDeformatter deformatter{
        CountedPtr<AsymmetricAlgorithm>(eddsa_test::edwardsKeyOf<Ed448Algorithm>(publicKey))};
    return deformatter.VerifySignature(byteArrayOf(message), byteArrayOf(signature));
}

// Where Wycheproof's verdict and ours differ, and why ours is the intended one.
const std::map<int, const char*> kEd448WycheproofOverrides = {
    {1, "the empty message is never valid here"},
    {78, "RFC 8032's empty message: the empty message is never valid here"},
};

TEST(Ed448Vectors, WycheproofVerdictsWithTheDocumentedDifferences) {
    const eddsa_test::WycheproofFile file =
        eddsa_test::readWycheproofEdDsa("crypto/wycheproof/ed448_test.json");
    EXPECT_EQ(static_cast<int>(file.cases.size()), file.declaredCount);
    std::map<int, const char*> overridesSeen;
    int rfcVectors = 0;
    for (const eddsa_test::WycheproofCase& test : file.cases) {
        ASSERT_EQ(test.publicKey.size(), ED_448::kPublicKeyBytes);
        if (test.id >= 78 && test.id <= 86) {
            EXPECT_EQ(test.comment.rfind("RFC 8032", 0), 0U) << test.id;
            ++rfcVectors;
        }
        bool valid = test.valid;
        const auto override = kEd448WycheproofOverrides.find(test.id);
        if (override != kEd448WycheproofOverrides.end()) {
            valid = !valid;
            overridesSeen.insert(*override);
        }
        EXPECT_EQ(verifyEd448(test.publicKey, test.message, test.signature), valid)
            << "tcId " << test.id << " " << test.comment;
    }
    EXPECT_EQ(rfcVectors, 9);
    EXPECT_EQ(overridesSeen.size(), kEd448WycheproofOverrides.size());
}

struct Ed448AgreementCase {
    std::string publicKey, message, signature;
};

std::vector<Ed448AgreementCase> readEd448AgreementCases() {
    std::vector<Ed448AgreementCase> cases;
    std::istringstream in(edwardsFixture("cases.txt"));
    std::string key, message, signature;
    while (in >> key >> message >> signature) {
        cases.push_back({edwardsFixture(key), edwardsFixture(message), edwardsFixture(signature)});
    }
    return cases;
}

TEST(Ed448Agreement, OpensslSignaturesVerifyAndNoChangedBitDoes) {
    const std::vector<Ed448AgreementCase> cases = readEd448AgreementCases();
    ASSERT_EQ(cases.size(), 18U);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Ed448AgreementCase& c = cases[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(c.publicKey.size(), ED_448::kPublicKeyBytes);
        ASSERT_EQ(c.signature.size(), ED_448::kSignatureBytes);
        EXPECT_TRUE(verifyEd448(c.publicKey, c.message, c.signature));
        // Bits spread over R, S, the key and the message, different ones for each case; the
        // sign bits of R and of the key and the top bit of S always.
        std::vector<std::size_t> signatureBits = {455, 911};
        std::vector<std::size_t> keyBits = {455};
        for (std::size_t j = 0; j < 12; ++j) {
            signatureBits.push_back((i * 37 + j * 76) % (8 * c.signature.size()));
        }
        for (std::size_t j = 0; j < 5; ++j) {
            keyBits.push_back((i * 11 + j * 91) % 448);
        }
        for (std::size_t bit : signatureBits) {
            EXPECT_FALSE(verifyEd448(c.publicKey, c.message, eddsa_test::flipBit(c.signature, bit)))
                << "signature bit " << bit;
        }
        for (std::size_t bit : keyBits) {
            EXPECT_FALSE(verifyEd448(eddsa_test::flipBit(c.publicKey, bit), c.message, c.signature))
                << "key bit " << bit;
        }
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t bit = (i * 13 + j * 29) % (8 * c.message.size());
            EXPECT_FALSE(verifyEd448(c.publicKey, eddsa_test::flipBit(c.message, bit), c.signature))
                << "message bit " << bit;
        }
    }
}

// 57 bytes: y (56 bytes little-endian, from a small number) and the sign of x.
std::string ed448Encoding(unsigned y, bool sign) {
    std::string bytes(ED_448::kPublicKeyBytes, '\0');
    bytes[0] = static_cast<char>(y);
    bytes[56] = sign ? static_cast<char>(0x80) : '\0';
    return bytes;
}

// y = p - 1, that is -1.
std::string ed448MinusOne(bool sign) {
    std::string bytes(ED_448::kPublicKeyBytes, '\xFF');
    bytes[0] = static_cast<char>(0xFE);
    bytes[28] = static_cast<char>(0xFE);
    bytes[56] = sign ? static_cast<char>(0x80) : '\0';
    return bytes;
}

TEST(Ed448Verify, RefusesSFromTheOrderUpAndTheNeutralAndOrderTwoPoints) {
    const Ed448AgreementCase c = readEd448AgreementCases().at(0);
    ASSERT_TRUE(verifyEd448(c.publicKey, c.message, c.signature));
    const std::string r = c.signature.substr(0, 57);
    const std::string order(reinterpret_cast<const char*>(ED_448::kOrder448Bytes), 57);
    EXPECT_FALSE(verifyEd448(c.publicKey, c.message, r + order));
    std::string topByte = c.signature;
    topByte[113] = 1;
    EXPECT_FALSE(verifyEd448(c.publicKey, c.message, topByte));
    // S = L - 1 gets through the range check (and then fails the equation).
    std::string orderLess1 = order;
    orderLess1[0] = static_cast<char>(orderLess1[0] - 1);
    EXPECT_FALSE(verifyEd448(c.publicKey, c.message, r + orderLess1));

    // With S = 0 and the key and R both of small order, [4][S]B = [4]R + [4][k]A holds for
    // every message: the neutral point (y = 1) and the point of order 2 (y = -1) are refused
    // as encodings of either, the points of order 4 (y = 0) are accepted.
    const std::string zeroS(57, '\0');
    for (bool sign : {false, true}) {
        const std::string neutral = ed448Encoding(1, sign);
        const std::string minusOne = ed448MinusOne(sign);
        const std::string order4 = ed448Encoding(0, sign);
        EXPECT_FALSE(verifyEd448(neutral, "m", neutral + zeroS)) << sign;
        EXPECT_FALSE(verifyEd448(minusOne, "m", minusOne + zeroS)) << sign;
        EXPECT_FALSE(verifyEd448(order4, "m", neutral + zeroS)) << sign;
        EXPECT_FALSE(verifyEd448(neutral, "m", order4 + zeroS)) << sign;
        EXPECT_TRUE(verifyEd448(order4, "m", order4 + zeroS)) << sign;
        EXPECT_TRUE(verifyEd448(order4, "any message", ed448Encoding(0, !sign) + zeroS)) << sign;
        // S = 1 needs R = B' + torsion, which an order-4 R is not.
        EXPECT_FALSE(verifyEd448(order4, "m", order4 + ed448Encoding(1, false))) << sign;
        EXPECT_FALSE(verifyEd448(order4, "", order4 + zeroS)) << sign;
    }
    // The flat function refuses a null message and a length of 0 by itself.
    const std::string order4 = ed448Encoding(0, false);
    const std::string signature = order4 + zeroS;
    const auto* key = reinterpret_cast<const std::uint8_t*>(order4.data());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(signature.data());
    EXPECT_TRUE(ED_448::VerifySignature(bytes, key, "m", 1));
    EXPECT_FALSE(ED_448::VerifySignature(bytes, key, "m", 0));
    EXPECT_FALSE(ED_448::VerifySignature(bytes, key, nullptr, 1));
}

TEST(Ed448Deformatter, HoldsOnlyEd448KeysAndVerifiesDigestsAsMessages) {
    Ed448Algorithm key;
    EXPECT_EQ(key.GetAlgorithmType(), 4);
    EXPECT_TRUE(key.IsValidKeySize(57));
    EXPECT_FALSE(key.IsValidKeySize(32));
    EXPECT_FALSE(key.IsValidKeySize(456));
    EXPECT_FALSE(key.SetPublicKey(std::string(56, 'k').data(), 56));

    const CountedPtr<HashAlgorithm> hash = eddsa_test::finishedDigestOfFixture();
    ASSERT_TRUE(hash);
    eddsa_test::expectEdwardsDeformatterContract<ED448SignatureDeformatter, Ed448Algorithm>(
        edwardsFixture("key1.pub"), *hash, edwardsFixture("digest-ed448.sig"),
        CountedPtr<AsymmetricAlgorithm>(
            eddsa_test::edwardsKeyOf<Ed25519Algorithm>(edwardsFixture("ed25519.pub"))));
}

}  // namespace
