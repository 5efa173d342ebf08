// Ed25519 keys, signing and verification against the test vectors of RFC 8032 (section 7.1),
// the reference implementation's sign.input, Wycheproof, the edge cases of ed25519-speccheck and
// the keys and signatures that OpenSSL and python3-cryptography make.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "crypto/Ed25519.h"
#include "crypto/EdDsaTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

// One known-answer case, held as hex text so the table can be constexpr. The signature is R in its
// first 32 bytes and S, little-endian, in its last 32, which is what the byte offsets in the tests
// below rely on. An empty message is the empty literal, not a null pointer, because ed25519Bytes
// measures the string.
struct Ed25519Vector {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// TEST SHA(abc) signs the 64-byte SHA-512 of "abc".
constexpr Ed25519Vector kRfc8032Vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
     "f9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
     "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
     "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
     "feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
     "31e0303dca179c138ac17ad9bef1177331a704"},
};

// The length passed on counts hex digits, not bytes, so a 64-digit key comes back as 32 bytes.
// Measuring stops at the terminating NUL, so this takes literals and not raw binary.
std::string ed25519Bytes(const char* hex) {
    return utils::fromHex(hex, std::char_traits<char>::length(hex));
}

// Returns the verifier's own code, which the tests expect to be 0 for accepted and -1 for refused.
// An empty message goes in as a null pointer with length 0, so that form of the call is exercised
// too. The key and signature travel without lengths: the caller must supply at least 32 and 64
// bytes, or the verifier reads past the string.
int verifyEd25519(const std::string& message, const std::string& key,
                  const std::string& signature) {
    return Ed25519Verify(message.empty() ? nullptr : message.data(), message.size(),
                         reinterpret_cast<const std::uint8_t*>(key.data()),
                         reinterpret_cast<const std::uint8_t*>(signature.data()));
}

// Each vector must verify as it stands first; otherwise the refusals after it would prove nothing.
// Then the message, both halves of the signature and the key are changed one at a time, each on a
// fresh copy, so that a refusal can be traced to a single change.
TEST(Ed25519Verify, AcceptsTheRfcVectorsAndRefusesAnyChangedByte) {
    for (const Ed25519Vector& vector : kRfc8032Vectors) {
        SCOPED_TRACE(vector.name);
        const std::string key = ed25519Bytes(vector.publicKey);
        const std::string message = ed25519Bytes(vector.message);
        const std::string signature = ed25519Bytes(vector.signature);
        EXPECT_EQ(verifyEd25519(message, key, signature), 0);

        std::string otherMessage = message + "x";
        EXPECT_EQ(verifyEd25519(otherMessage, key, signature), -1);
        // Offset 0 lies in R and offset 40 is byte 8 of S, so flipping its lowest bit moves S by
        // 2^64. One change thus lands in each half of the signature.
        for (std::size_t at : {std::size_t{0}, std::size_t{40}}) {
            std::string otherSignature = signature;
            otherSignature[at] = static_cast<char>(otherSignature[at] ^ 0x01);
            EXPECT_EQ(verifyEd25519(message, key, otherSignature), -1) << at;
        }
        std::string otherKey = key;
        // The changed key may decode to another point or to none at all. Both have to end in -1,
        // so the test doesn't depend on which of the two happens.
        otherKey[3] = static_cast<char>(otherKey[3] ^ 0x10);
        EXPECT_EQ(verifyEd25519(message, otherKey, signature), -1);
    }
}

TEST(Ed25519Verify, RefusesAnSWithItsTopBitsSetAndAKeyThatIsNoPoint) {
    const Ed25519Vector& vector = kRfc8032Vectors[1];
    const std::string key = ed25519Bytes(vector.publicKey);
    const std::string message = ed25519Bytes(vector.message);
    // Byte 63 is the most significant byte of S, so these bits are worth 2^253, 2^254 and 2^255.
    // In TEST 2 that byte is 00, so each OR really changes S, for example to 0x20 in the first
    // round.
    for (unsigned bit : {0x20u, 0x40u, 0x80u}) {
        std::string signature = ed25519Bytes(vector.signature);
        signature[63] = static_cast<char>(static_cast<unsigned char>(signature[63]) | bit);
        EXPECT_EQ(verifyEd25519(message, key, signature), -1) << bit;
    }
    // y = 2^255 - 18, one above the field prime, reads as the neutral point, under which
    // this signature does not verify.
    std::string notAPoint(32, '\xFF');
    // The encoding is little-endian: the low byte EE against the prime's ED makes it one larger,
    // and 7F on top leaves bit 255, the sign of x, clear.
    notAPoint[0] = static_cast<char>(0xEE);
    notAPoint[31] = 0x7F;
    EXPECT_EQ(verifyEd25519(message, notAPoint, ed25519Bytes(vector.signature)), -1);
}

// The pointer borrows the string's buffer, so the string has to outlive the call that uses it.
const std::uint8_t* ed25519Data(const std::string& bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// The buffer starts as 0x55 bytes rather than zeros, so any byte the derivation failed to write
// would show up as 55 in the comparisons with known keys.
std::string ed25519PublicKeyOf(const std::string& seed) {
    std::string publicKey(kEd25519PublicKeyBytes, '\x55');
    Ed25519PublicKey(ed25519Data(seed), reinterpret_cast<std::uint8_t*>(publicKey.data()));
    return publicKey;
}

// The public key is passed next to the seed, and a mismatch between the two is something the tests
// provoke on purpose. The 0x55 filling matters there: a signature that comes back all zero must
// have been written by the signer, not left over from this buffer.
std::string signEd25519(const std::string& message, const std::string& seed,
                        const std::string& publicKey) {
    std::string signature(kEd25519SignatureBytes, '\x55');
    Ed25519Sign(message.empty() ? nullptr : message.data(), message.size(), ed25519Data(seed),
                ed25519Data(publicKey), reinterpret_cast<std::uint8_t*>(signature.data()));
    return signature;
}

// The group order L, little-endian, to make S + L.
const std::string kEd25519Order =
    eddsa_test::fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The signature with S replaced by S + L (the carry beyond 2^256 cannot occur for S < L).
std::string withSPlusOrder(const std::string& signature) {
    std::string result = signature;
    unsigned carry = 0;
    // Schoolbook addition from the least significant byte up. For TEST 1 the first step is 0x5f +
    // 0xed = 0x14c, which stores 4c and carries 1; the next is 0xb8 + 0xd3 + 1 = 0x18c, which
    // stores 8c and carries 1 again. R, in bytes 0 to 31, stays as it was.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) +
                             static_cast<unsigned char>(kEd25519Order[i]) + carry;
        result[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    return result;
}

// Each record is checked three ways: the seed gives the recorded key, signing gives the recorded
// signature, and the signature verifies. The record's index then picks which bit to flip, so the
// changes spread over many positions without a run for every bit of every record.
TEST(Ed25519Vectors, RingRecordsComeOutByteForByteAndResistOneBitChanges) {
    const std::vector<eddsa_test::RingRecord> records = eddsa_test::readRingRecords();
    ASSERT_EQ(records.size(), 514U);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const eddsa_test::RingRecord& record = records[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(eddsa_test::toHex(ed25519PublicKeyOf(record.seed)),
                  eddsa_test::toHex(record.publicKey));
        EXPECT_EQ(eddsa_test::toHex(signEd25519(record.message, record.seed, record.publicKey)),
                  eddsa_test::toHex(record.signature));
        EXPECT_EQ(verifyEd25519(record.message, record.publicKey, record.signature), 0);
        // An empty message has no bit to flip, and the remainder by 8 * size would divide by zero.
        if (!record.message.empty()) {
            const std::string message =
                eddsa_test::flipBit(record.message, i % (8 * record.message.size()));
            EXPECT_EQ(verifyEd25519(message, record.publicKey, record.signature), -1);
        }
        // Bits 0 to 255 fall in R and, in the next check, 256 to 511 in S. With 514 records the
        // index goes round 256 twice, so each position in both halves is tried at least twice;
        // record 300, for instance, flips bits 44 and 300.
        EXPECT_EQ(verifyEd25519(record.message, record.publicKey,
                                eddsa_test::flipBit(record.signature, i % 256)),
                  -1);
        EXPECT_EQ(verifyEd25519(record.message, record.publicKey,
                                eddsa_test::flipBit(record.signature, 256 + i % 256)),
                  -1);
    }
}

// Where Wycheproof's verdict and ours differ, and why ours is the intended one.
const std::map<int, const char*> kWycheproofOverrides = {
    {63, "S + L below 2^253: S counts modulo L, so S and S + L verify alike"},
    {85, "S above L but below 2^253: S counts modulo L"},
};

TEST(Ed25519Vectors, WycheproofVerdictsWithTheDocumentedDifferences) {
    const eddsa_test::WycheproofFile file =
        eddsa_test::readWycheproofEdDsa("crypto/ed25519/wycheproof/ed25519_test.json");
    // Compares what was parsed with the count the file itself declares, so cases dropped by the
    // reader can't pass unnoticed.
    EXPECT_EQ(static_cast<int>(file.cases.size()), file.declaredCount);
    std::map<int, const char*> overridesSeen;
    for (const eddsa_test::WycheproofCase& test : file.cases) {
        // Stops the test instead of going on, since the verifier is given no key length and would
        // read beyond a shorter key.
        ASSERT_EQ(test.publicKey.size(), kEd25519PublicKeyBytes);
        bool valid = test.valid;
        const auto override = kWycheproofOverrides.find(test.id);
        if (override != kWycheproofOverrides.end()) {
            // An override inverts the file's verdict instead of skipping the case, so the
            // differing behaviour is itself pinned. Recording the ids seen lets the final size
            // check fail when a listed id no longer occurs in the file.
            valid = !valid;
            overridesSeen.insert(*override);
        }
        // The flat interface takes 64 bytes; its callers refuse any other length first.
        const int verdict = test.signature.size() == kEd25519SignatureBytes
                                ? verifyEd25519(test.message, test.publicKey, test.signature)
                                : -1;
        EXPECT_EQ(verdict, valid ? 0 : -1) << "tcId " << test.id << " " << test.comment;
    }
    EXPECT_EQ(overridesSeen.size(), kWycheproofOverrides.size());
}

TEST(Ed25519Vectors, SpeccheckCasesGiveRef10sRowWithoutSmallOrder) {
    const std::vector<eddsa_test::SpeccheckCase> cases = eddsa_test::readEd25519SpeccheckCases();
    std::string verdicts;
    for (const eddsa_test::SpeccheckCase& c : cases) {
        verdicts += c.valid ? 'V' : 'X';
    }
    // This pins the verdicts read from the data, while the loop below pins the verifier against
    // them. Without it, an edited data file could change the expectations silently. The accepted
    // cases are those at index 3 and 6, counting from 0.
    ASSERT_EQ(verdicts, "XXXVXXVXXXXX");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(verifyEd25519(cases[i].message, cases[i].publicKey, cases[i].signature),
                  cases[i].valid ? 0 : -1)
            << "case " << i;
    }
}

TEST(Ed25519Sign, AgreesWithPythonCryptographyOnRandomSeedsAndMessages) {
    // The fixed seed makes every run draw the same inputs, and the C++ standard fixes this
    // engine's output, so a failing index can be reproduced elsewhere.
    std::mt19937_64 engine(0xED25519);
    std::vector<std::pair<std::string, std::string>> inputs;
    std::string requests;
    for (int i = 0; i < 200; ++i) {
        std::string seed(kEd25519SeedBytes, '\0');
        // The first message is empty by force, as a random length below 300 might never be 0.
        std::string message(i == 0 ? 0 : engine() % 300, '\0');
        for (char& c : seed) {
            c = static_cast<char>(engine());
        }
        for (char& c : message) {
            c = static_cast<char>(engine());
        }
        // One request per line, seed then message. The dash stands in for an empty message so that
        // the line still has two fields.
        requests += eddsa_test::toHex(seed) + " " +
                    (message.empty() ? "-" : eddsa_test::toHex(message)) + "\n";
        inputs.emplace_back(seed, message);
    }
    const std::vector<std::string> expected = test_support::runPython(
        test_support::readFile(test_support::dataPath("crypto/ed25519/ed25519_agreement.py")),
        requests);
    // Must stop here on a mismatch: the loop below indexes expected by the position of the input.
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& [seed, message] = inputs[i];
        const std::string publicKey = ed25519PublicKeyOf(seed);
        const std::string signature = signEd25519(message, seed, publicKey);
        EXPECT_EQ(eddsa_test::toHex(publicKey) + " " + eddsa_test::toHex(signature), expected[i])
            << i;
        EXPECT_EQ(verifyEd25519(message, publicKey, signature), 0) << i;
    }
}

// Deleters for unique_ptr, which doesn't call them for a null pointer, so a failed OpenSSL
// allocation needs no separate handling on the way out.
struct Ed25519EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Ed25519EvpContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL's public key and signature of the message under the seed, as "PUBLIC SIGNATURE".
std::string openSslKeyAndSignature(const std::string& seed, const std::string& message) {
    const std::unique_ptr<EVP_PKEY, Ed25519EvpKeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed25519Data(seed), seed.size()));
    const std::unique_ptr<EVP_MD_CTX, Ed25519EvpContextFree> context(EVP_MD_CTX_new());
    std::string publicKey(kEd25519PublicKeyBytes, '\0');
    std::string signature(kEd25519SignatureBytes, '\0');
    std::size_t keyLength = publicKey.size();
    std::size_t signatureLength = signature.size();
    // OpenSSL wants a non-null pointer even for the empty message.
    const unsigned char none = 0;
    const auto* bytes =
        message.empty() ? &none : reinterpret_cast<const unsigned char*>(message.data());
    // The order matters: the null checks come before any use, and the context is initialised with
    // the key before it signs. The digest argument stays null because Ed25519 fixes its own hash,
    // and signing is a single call because OpenSSL offers no piecewise update for it.
    if (!key || !context ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &keyLength) != 1 ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                       &signatureLength, bytes, message.size()) != 1) {
        // The empty result can't equal a real key and signature, so the caller's comparison fails
        // as well as this one.
        ADD_FAILURE() << "OpenSSL could not sign";
        return {};
    }
    return eddsa_test::toHex(publicKey) + " " + eddsa_test::toHex(signature);
}

// Every message length from 0 to 300 bytes crosses the hash's block and padding edges in both
// the nonce's and the challenge's hash (32 bytes of prefix or 64 of R and key come first).
TEST(Ed25519Sign, KeysAndSignaturesAreOpenSslsByteForByte) {
    std::mt19937_64 engine(0x0E55);
    // SHA-512's padding spills into another block once 112 bytes wait in a 128-byte block. The
    // nonce's hash reaches that at a message of 80 bytes (32 + 80) and the challenge's at 48 (64 +
    // 48), so both edges are met early and again in later blocks.
    for (std::size_t length = 0; length <= 300; ++length) {
        std::string seed(kEd25519SeedBytes, '\0');
        std::string message(length, '\0');
        for (char& c : seed) {
            c = static_cast<char>(engine());
        }
        for (char& c : message) {
            c = static_cast<char>(engine());
        }
        const std::string publicKey = ed25519PublicKeyOf(seed);
        const std::string signature = signEd25519(message, seed, publicKey);
        ASSERT_EQ(eddsa_test::toHex(publicKey) + " " + eddsa_test::toHex(signature),
                  openSslKeyAndSignature(seed, message))
            << "seed " << eddsa_test::toHex(seed) << ", " << length << " bytes";
    }
    // Seeds at the edges: all zero and all ones.
    for (char fill : {'\0', '\xFF'}) {
        const std::string seed(kEd25519SeedBytes, fill);
        const std::string publicKey = ed25519PublicKeyOf(seed);
        EXPECT_EQ(eddsa_test::toHex(publicKey) + " " +
                      eddsa_test::toHex(signEd25519("edge", seed, publicKey)),
                  openSslKeyAndSignature(seed, "edge"));
    }
}

// The nonce depends on the seed and message but not on the public key. Signing one message under
// two keys would therefore repeat the nonce with different challenges, from which the private
// scalar can be worked out. Hence a foreign key must give no signature at all.
TEST(Ed25519Sign, RefusesAPublicKeyThatIsNotTheSeeds) {
    const std::string seed(kEd25519SeedBytes, '\x01');
    const std::string otherSeed(kEd25519SeedBytes, '\x02');
    const std::string publicKey = ed25519PublicKeyOf(seed);
    const std::string otherKey = ed25519PublicKeyOf(otherSeed);
    const std::string message = "one message";

    const std::string signature = signEd25519(message, seed, otherKey);
    EXPECT_EQ(signature, std::string(kEd25519SignatureBytes, '\0'));
    // The zeroed output must not pass as a signature under either key, even for a caller who goes
    // on to use it.
    EXPECT_EQ(verifyEd25519(message, publicKey, signature), -1);
    EXPECT_EQ(verifyEd25519(message, otherKey, signature), -1);
    // The seed's own key signs, the same way every time.
    const std::string good = signEd25519(message, seed, publicKey);
    EXPECT_EQ(good, signEd25519(message, seed, publicKey));
    EXPECT_EQ(verifyEd25519(message, publicKey, good), 0);
}

TEST(Ed25519Verify, TakesSPlusTheOrderAndKeysAtOrAboveThePrime) {
    for (const Ed25519Vector& vector : kRfc8032Vectors) {
        SCOPED_TRACE(vector.name);
        const std::string key = ed25519Bytes(vector.publicKey);
        const std::string message = ed25519Bytes(vector.message);
        const std::string signature = ed25519Bytes(vector.signature);
        // S + L stays below 2^253 for these vectors and verifies like S.
        const std::string plusOrder = withSPlusOrder(signature);
        // A top byte of at most 31 means the sum is below 2^253, which is where verification still
        // takes S. TEST 1 gives 0x0b + 0x10 = 0x1b, or 27.
        ASSERT_LE(static_cast<unsigned char>(plusOrder[63]), 31);
        EXPECT_EQ(verifyEd25519(message, key, plusOrder), 0);
    }
    // The key y = p + 1 reads as y = 1, the neutral point, and is refused as that point is.
    std::string aboveThePrime(32, '\xFF');
    aboveThePrime[0] = static_cast<char>(0xEE);
    aboveThePrime[31] = 0x7F;
    std::string neutral(32, '\0');
    neutral[0] = 1;
    // R is the neutral point and S is 0. Under a neutral key this satisfies the verification
    // equation for every message, so the arithmetic alone would accept it and only an explicit
    // refusal gives -1.
    const std::string signature = neutral + std::string(32, '\0');
    EXPECT_EQ(verifyEd25519("m", aboveThePrime, signature), -1);
    // y = 2 is on no curve point.
    std::string noPoint(32, '\0');
    noPoint[0] = 2;
    EXPECT_EQ(verifyEd25519("m", noPoint, signature), -1);
}

// The eight points of small order (edwards25519's 8-torsion) in their canonical encodings, and
// the non-canonical ones that decode to them: x = 0 with the sign bit set, and y + p.
constexpr const char* kSmallOrderEncodings[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2 (y = -1)
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4 (y = 0)
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "0100000000000000000000000000000000000000000000000000000000000080",  // neutral, x = -0
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // neutral, y = p + 1
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
};

// Under a small key, [k]A takes at most eight values, so R and S = 0 with R one of the eight
// points verify a share of all messages: none may verify.
TEST(Ed25519Verify, RefusesKeysAndRsOfSmallOrder) {
    // Every key is paired with every R: 11 * 11 pairs with 8 messages each, 968 calls. With S = 0
    // the equation reduces to R = -[k]A.
    for (const char* key : kSmallOrderEncodings) {
        SCOPED_TRACE(key);
        for (const char* r : kSmallOrderEncodings) {
            const std::string signature = ed25519Bytes(r) + std::string(32, '\0');
            // The challenge k depends on the message, so a single message could miss a pair that
            // verifies only for some k. For a key of order 8 a matching R turns up for about one k
            // in eight, hence several messages per pair.
            for (int i = 0; i < 8; ++i) {
                const std::string message = "message " + std::to_string(i);
                ASSERT_EQ(verifyEd25519(message, ed25519Bytes(key), signature), -1) << r << i;
            }
        }
    }
    // A key of full order still verifies its own signatures (RFC 8032 TEST 2).
    const Ed25519Vector& test2 = kRfc8032Vectors[1];
    // The counterweight to the refusals above: a verifier that refused everything would pass the
    // loops but fail here.
    EXPECT_EQ(verifyEd25519(ed25519Bytes(test2.message), ed25519Bytes(test2.publicKey),
                            ed25519Bytes(test2.signature)),
              0);
}

}  // namespace
