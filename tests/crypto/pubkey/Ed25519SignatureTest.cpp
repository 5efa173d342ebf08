// The Ed25519 key and deformatter against Wycheproof, the ed25519-speccheck edge cases and RFC
// 8032's vectors, with the two ways in which they deliberately differ from a strict verifier:
// S and S + L verify alike, and the empty message is refused.

#include "crypto/pubkey/Ed25519Signature.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/Ed25519.h"
#include "crypto/EdDsaTestSupport.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/Ed448Signature.h"
#include "support/TestPaths.h"

namespace {

using eddsa_test::byteArrayOf;

// Takes raw bytes held in strings, not hex. Key and deformatter are built anew on each call, so no
// verdict can depend on an earlier case.
bool verifyThroughDeformatter(const std::string& publicKey, const std::string& message,
                              const std::string& signature) {
    ED25519SignatureDeformatter deformatter{
        CountedPtr<AsymmetricAlgorithm>(eddsa_test::edwardsKeyOf<Ed25519Algorithm>(publicKey))};
    return deformatter.VerifySignature(byteArrayOf(message), byteArrayOf(signature));
}

// Where Wycheproof's verdict and the deformatter's differ, and why the deformatter's is the
// intended one.
const std::map<int, const char*> kEd25519DeformatterOverrides = {
    {1, "the empty message is never valid here"},
    {63, "S + L below 2^253: S counts modulo L, so S and S + L verify alike"},
    {71, "the empty message is never valid here"},
    {80, "the empty message is never valid here"},
    {85, "S above L but below 2^253: S counts modulo L"},
    {102, "the empty message is never valid here"},
};

TEST(Ed25519Deformatter, WycheproofVerdictsWithTheDocumentedDifferences) {
    const eddsa_test::WycheproofFile file =
        eddsa_test::readWycheproofEdDsa("crypto/ed25519/wycheproof/ed25519_test.json");
    // Compares the parsed cases with the count the file declares, so a reader that lost some cases
    // fails here instead of quietly testing less.
    EXPECT_EQ(static_cast<int>(file.cases.size()), file.declaredCount);
    std::map<int, const char*> overridesSeen;
    for (const eddsa_test::WycheproofCase& test : file.cases) {
        bool valid = test.valid;
        const auto override = kEd25519DeformatterOverrides.find(test.id);
        // The table holds reasons, not verdicts: a listed id simply expects the opposite of the
        // file's verdict. Case 63, which the file refuses, is expected to verify; case 1, which it
        // accepts, is expected to fail.
        if (override != kEd25519DeformatterOverrides.end()) {
            valid = !valid;
            overridesSeen.insert(*override);
        }
        EXPECT_EQ(verifyThroughDeformatter(test.publicKey, test.message, test.signature), valid)
            << "tcId " << test.id << " " << test.comment;
    }
    // An override whose id no longer turns up in the file fails here, so the table cannot keep
    // stale entries. The map is keyed by id, so a repeated id would count once.
    EXPECT_EQ(overridesSeen.size(), kEd25519DeformatterOverrides.size());
}

TEST(Ed25519Deformatter, SpeccheckCasesGiveRef10sRowWithoutSmallOrder) {
    const std::vector<eddsa_test::SpeccheckCase> cases = eddsa_test::readEd25519SpeccheckCases();
    ASSERT_EQ(cases.size(), 12U);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // An empty message is refused whatever its signature, so such a case would say nothing
        // about the edge case it stands for.
        ASSERT_FALSE(cases[i].message.empty());
        EXPECT_EQ(
            verifyThroughDeformatter(cases[i].publicKey, cases[i].message, cases[i].signature),
            cases[i].valid)
            << "case " << i;
    }
}

TEST(Ed25519Deformatter, RefusesTheEmptyMessageThatTheFlatVerifierAccepts) {
    // RFC 8032, section 7.1, TEST 1: the first record with an empty message.
    const std::vector<eddsa_test::RingRecord> records = eddsa_test::readRingRecords();
    std::size_t at = 0;
    // Stops at the first empty message or at the end of the records; the assertion after the loop
    // keeps the indexing below in range.
    while (at < records.size() && !records[at].message.empty()) {
        ++at;
    }
    ASSERT_LT(at, records.size());
    const eddsa_test::RingRecord& test1 = records[at];
    // Ties the record found to the RFC's test by its public key, in case the order of the records
    // changes.
    ASSERT_EQ(eddsa_test::toHex(test1.publicKey),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // This verifier reports success as 0, and takes a null message when the length is 0.
    EXPECT_EQ(
        Ed25519Verify(nullptr, 0, reinterpret_cast<const std::uint8_t*>(test1.publicKey.data()),
                      reinterpret_cast<const std::uint8_t*>(test1.signature.data())),
        0);
    EXPECT_FALSE(verifyThroughDeformatter(test1.publicKey, "", test1.signature));
    // TEST 2 signs one byte and verifies here.
    const eddsa_test::RingRecord& test2 = records[at + 1];
    ASSERT_EQ(test2.message.size(), 1U);
    // Shows that the refusal above comes from the empty message and not from the way the helper
    // sets up keys.
    EXPECT_TRUE(verifyThroughDeformatter(test2.publicKey, test2.message, test2.signature));
}

TEST(Ed25519Deformatter, HoldsOnlyEd25519KeysAndVerifiesDigestsAsMessages) {
    Ed25519Algorithm key;
    EXPECT_EQ(key.GetAlgorithmType(), 3);
    // Key sizes count bytes here: 32 is valid, while 256, the same size in bits, is refused.
    EXPECT_TRUE(key.IsValidKeySize(32));
    EXPECT_FALSE(key.IsValidKeySize(256));
    EXPECT_FALSE(key.SetKeySize(256));
    EXPECT_TRUE(key.SetKeySize(32));
    EXPECT_EQ(key.GetKeySize(), 32);
    EXPECT_FALSE(key.SetPublicKey(std::string(33, 'k').data(), 33));
    // The refused 33-byte key left nothing behind: the fresh key still reads as 32 zero bytes,
    // with no truncated copy of the input.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.GetPublicKey()), 32),
              std::string(32, '\0'));

    const CountedPtr<HashAlgorithm> hash = eddsa_test::finishedDigestOfFixture();
    // The digest is dereferenced below, so a null one must end the test here.
    ASSERT_TRUE(hash);
    // The last argument is an Ed448 key passed as the common base type, so the compiler cannot
    // reject it and the deformatter has to tell the algorithms apart at run time.
    eddsa_test::expectEdwardsDeformatterContract<ED25519SignatureDeformatter, Ed25519Algorithm>(
        eddsa_test::edwardsFixture("ed25519.pub"), *hash,
        eddsa_test::edwardsFixture("digest-ed25519.sig"),
        CountedPtr<AsymmetricAlgorithm>(
            eddsa_test::edwardsKeyOf<Ed448Algorithm>(eddsa_test::edwardsFixture("key1.pub"))));
}

}  // namespace
