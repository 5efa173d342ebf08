// RSA keys and signature verification against signatures that the openssl command made
// (tests/data/crypto/make_fixtures.sh): PKCS#1 v1.5 in its three digest encodings, PSS with
// several salt lengths, keys of 384 to 16384 bits and exponents from 1 to 65 bits; then the
// key's size and exponent rules, the padding builders and checks, and the deformatter's
// interface.

#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MpIntTestSupport.h"
#include "RsaTestSupport.h"
#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/MpInt.h"
#include "crypto/pubkey/RsaKey.h"
#include "crypto/pubkey/RsaSignature.h"

namespace {

using mpint_test::cryptoFixture;
using rsa_test::rsaBytes;

struct OpensslCase {
    std::string name;
    std::string key;
    std::string hash;
    uint32_t hashId = 0;
    std::string scheme;
    int32_t salt = 0;
    bool expected = false;
};

std::vector<OpensslCase> opensslCases(bool pss) {
    std::vector<OpensslCase> cases;
    std::istringstream in(cryptoFixture("cases.txt"));
    OpensslCase c;
    int expected = 0;
    while (in >> c.name >> c.key >> c.hash >> c.hashId >> c.scheme >> c.salt >> expected) {
        c.expected = expected != 0;
        if ((c.scheme == "pss") == pss) {
            cases.push_back(c);
        }
    }
    EXPECT_FALSE(cases.empty());
    return cases;
}

// The fixture keys, each read once from its SubjectPublicKeyInfo.
CountedPtr<RSAImpl> fixtureKey(const std::string& name) {
    static std::map<std::string, CountedPtr<RSAImpl>> keys;
    CountedPtr<RSAImpl>& key = keys[name];
    if (!key) {
        key = rsa_test::rsaKeyOfSpki(cryptoFixture(name + ".pub.der"));
        EXPECT_TRUE(key) << name;
    }
    return key;
}

CountedPtr<RsaPssParams> pssParams(uint32_t hashId, int32_t salt) {
    CountedPtr<RsaPssParams> params = RefCountObj<RsaPssParams>::create();
    params->maskGenHashId = hashId;
    params->saltLength = salt;
    return params;
}

// A deformatter of `key` for the hash, with PSS parameters when `salt` is not negative.
bool verifyWith(const CountedPtr<RSAImpl>& key, uint32_t hashId, int32_t salt,
                const ByteArray& digest, const ByteArray& signature) {
    RSAPKCS1SignatureDeformatter deformatter{CountedPtr<AsymmetricAlgorithm>(key)};
    deformatter.SetHashAlgorithm(hashId);
    if (salt >= 0) {
        deformatter.SetPssParameters(pssParams(hashId, salt));
    }
    return deformatter.VerifySignature(digest, signature);
}

ByteArray withPrefix(const std::string& prefix, const std::string& bytes) {
    return rsaBytes(prefix + bytes);
}

ByteArray lastByteFlipped(std::string bytes) {
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    return rsaBytes(bytes);
}

// A case's key, digest and signature.
struct CaseFiles {
    explicit CaseFiles(const OpensslCase& c)
        : key(fixtureKey(c.key)),
          digestBytes(cryptoFixture("digest-" + c.hash + ".bin")),
          signatureBytes(cryptoFixture("sig/" + c.name + ".sig")) {}

    CountedPtr<RSAImpl> key;
    std::string digestBytes;
    std::string signatureBytes;
    ByteArray digest = rsaBytes(digestBytes);
    ByteArray signature = rsaBytes(signatureBytes);
};

TEST(RsaOpensslPkcs1, SignaturesVerifyAsOpensslMadeThem) {
    const std::string message = cryptoFixture("message.txt");
    for (const OpensslCase& c : opensslCases(false)) {
        SCOPED_TRACE(c.name);
        const CaseFiles f(c);
        ASSERT_TRUE(f.key);
        EXPECT_EQ(verifyWith(f.key, c.hashId, -1, f.digest, f.signature), c.expected);
        if (!c.expected) {
            continue;
        }
        // The hash-object form of the same check, from the message itself.
        CountedPtr<HashAlgorithm> hash = createHashAlgorithm(c.hashId);
        ASSERT_TRUE(hash);
        computeHash(hash.get(), reinterpret_cast<const unsigned char*>(message.data()), 0,
                    message.size());
        RSAPKCS1SignatureDeformatter deformatter{CountedPtr<AsymmetricAlgorithm>(f.key)};
        EXPECT_TRUE(deformatter.VerifySignature(hash.get(), f.signature));

        // Extra leading zero bytes are dropped; any other change to the signature or the
        // digest, a digest of another length, or PSS instead fails.
        EXPECT_TRUE(verifyWith(f.key, c.hashId, -1, f.digest,
                               withPrefix(std::string(3, '\0'), f.signatureBytes)));
        EXPECT_FALSE(verifyWith(f.key, c.hashId, -1, f.digest, lastByteFlipped(f.signatureBytes)));
        EXPECT_FALSE(verifyWith(f.key, c.hashId, -1, lastByteFlipped(f.digestBytes), f.signature));
        EXPECT_FALSE(
            verifyWith(f.key, c.hashId, -1, rsaBytes(f.digestBytes.substr(1)), f.signature));
        EXPECT_FALSE(verifyWith(f.key, c.hashId, -1, rsaBytes(f.digestBytes + '\0'), f.signature));
        EXPECT_FALSE(verifyWith(f.key, c.hashId, 20, f.digest, f.signature));

        // The exponent-checking entry point agrees for exponents of 2 to 64 bits.
        EXPECT_EQ(VerifyRsaSignature(f.key.get(), f.digest, c.hashId, f.signature),
                  f.key->HasValidExponent());
    }
}

TEST(RsaOpensslPss, SignaturesVerifyAsOpensslMadeThem) {
    for (const OpensslCase& c : opensslCases(true)) {
        SCOPED_TRACE(c.name);
        const CaseFiles f(c);
        ASSERT_TRUE(f.key);
        EXPECT_EQ(verifyWith(f.key, c.hashId, c.salt, f.digest, f.signature), c.expected);
        if (!c.expected) {
            continue;
        }
        EXPECT_FALSE(verifyWith(f.key, c.hashId, c.salt + 1, f.digest, f.signature));
        if (c.salt > 0) {
            EXPECT_FALSE(verifyWith(f.key, c.hashId, c.salt - 1, f.digest, f.signature));
        }
        EXPECT_FALSE(
            verifyWith(f.key, c.hashId, c.salt, f.digest, lastByteFlipped(f.signatureBytes)));
        EXPECT_FALSE(
            verifyWith(f.key, c.hashId, c.salt, lastByteFlipped(f.digestBytes), f.signature));
        EXPECT_FALSE(verifyWith(f.key, c.hashId, -1, f.digest, f.signature));
        // A signature longer than the key is refused before its zeros are dropped.
        EXPECT_FALSE(verifyWith(f.key, c.hashId, c.salt, f.digest,
                                withPrefix(std::string(1, '\0'), f.signatureBytes)));
    }
}

TEST(RsaKey, KeySizesAreMultiplesOfEightFrom384To16384) {
    struct SizeCase {
        int32_t bits;
        bool valid;
    };
    const SizeCase cases[] = {{376, false},   {384, true},  {388, false},
                              {1024, true},   {2048, true}, {16384, true},
                              {16392, false}, {0, false},   {-8, false}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.bits);
        CountedPtr<RSAImpl> key = CreateRsaKey();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->GetAlgorithmType(), kAlgorithmTypeRsa);
        EXPECT_EQ(key->IsValidKeySize(c.bits), c.valid);
        EXPECT_EQ(key->InitializeKey(c.bits), c.valid);
        EXPECT_EQ(key->GetKeySize(), c.valid ? c.bits : 0);
        // A refused size leaves a key that cannot import.
        const std::string modulus(static_cast<size_t>(c.bits > 0 ? c.bits / 8 : 1), '\x5b');
        EXPECT_EQ(key->ImportParameters(rsaBytes(modulus), rsaBytes("\x03")), c.valid);
    }
}

TEST(RsaKey, ARefusedSizeOrANewSizeDropsTheImportedKey) {
    std::string modulus;
    std::string exponent;
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa2048.pub.der"), modulus, exponent));
    CountedPtr<RSAImpl> key = rsa_test::rsaKeyOf(modulus, exponent);
    ASSERT_TRUE(key);
    const ByteArray input = rsaBytes("\x02");
    ByteArray output;
    ASSERT_TRUE(key->ApplyPublicKey(input, output));

    EXPECT_FALSE(key->InitializeKey(388));
    EXPECT_FALSE(key->ApplyPublicKey(input, output));
    EXPECT_TRUE(key->InitializeKey(2048));
    EXPECT_FALSE(key->ApplyPublicKey(input, output));
    EXPECT_FALSE(key->ImportParameters(ByteArray(), rsaBytes(exponent)));
    EXPECT_FALSE(key->ImportParameters(rsaBytes(modulus.substr(1)), ByteArray()));
}

// x^e mod n against openssl's raw public operation on the same signature.
TEST(RsaKey, ApplyPublicKeyMatchesOpensslsRawOperation) {
    CountedPtr<RSAImpl> key = fixtureKey("rsa2048");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetModulusBits(), 2048);
    const std::string signature = cryptoFixture("sig/rsa2048-pkcs1-sha256.sig");
    const std::string block = cryptoFixture("rsa2048-e1-block.bin");
    ByteArray output;
    ASSERT_TRUE(key->ApplyPublicKey(rsaBytes(signature), output));
    EXPECT_TRUE(output.equals(rsaBytes(block)));

    // Output is the key's whole limb width; an input wider than that fails.
    ASSERT_TRUE(key->ApplyPublicKey(rsaBytes("\x01"), output));
    EXPECT_TRUE(output.equals(rsaBytes(std::string(255, '\0') + '\x01')));
    EXPECT_FALSE(key->ApplyPublicKey(rsaBytes(std::string(257, '\x01')), output));
    EXPECT_FALSE(key->ApplyPublicKey(ByteArray(), output));
    EXPECT_FALSE(CreateRsaKey()->ApplyPublicKey(rsaBytes("\x01"), output));
}

// s^65537 mod n by `mpModExp`, which sets its Montgomery context up afresh on every call.
std::string rsaFreshModExp(const std::string& base, const std::string& modulus) {
    const std::string n = rsa_test::withoutLeadingZeroBytes(modulus);
    const uint32_t limbs = static_cast<uint32_t>((n.size() + 7) / 8);
    MpInt b;
    MpInt e;
    MpInt m;
    MpInt out;
    const auto* nBytes = reinterpret_cast<const unsigned char*>(n.data());
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    std::string result(n.size(), '\0');
    const bool made =
        mpSetLimbCount(&b, limbs) && mpSetLimbCount(&e, limbs) && mpSetLimbCount(&m, limbs) &&
        mpLoadBigEndian(&b, reinterpret_cast<const unsigned char*>(base.data()), base.size()) &&
        mpLoadBigEndian(&e, exponent, sizeof exponent) && mpLoadBigEndian(&m, nBytes, n.size()) &&
        mpModExp(&out, &b, &e, &m) &&
        mpStoreBigEndian(&out, reinterpret_cast<unsigned char*>(result.data()), result.size());
    EXPECT_TRUE(made);
    mpFree(&b);
    mpFree(&e);
    mpFree(&m);
    mpFree(&out);
    return result;
}

std::string rsaApplied(const CountedPtr<RSAImpl>& key, const std::string& input) {
    ByteArray output;
    if (!key->ApplyPublicKey(rsaBytes(input), output)) {
        return "(failed)";
    }
    return std::string(reinterpret_cast<const char*>(output.data()),
                       static_cast<size_t>(output.length()));
}

// A key keeps its modulus's Montgomery constants: two keys of one size applied alternately,
// one key imported again with the other's modulus, and one key shared by several threads
// must each give the power of their own modulus.
TEST(RsaKey, KeptMontgomeryConstantsBelongToTheImportedModulus) {
    std::string first;
    std::string second;
    std::string exponent;
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa2048.pub.der"), first, exponent));
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa2048-e3.pub.der"), second, exponent));
    const std::string e65537("\x01\x00\x01", 3);
    CountedPtr<RSAImpl> firstKey = rsa_test::rsaKeyOf(first, e65537);
    CountedPtr<RSAImpl> secondKey = rsa_test::rsaKeyOf(second, e65537);
    ASSERT_TRUE(firstKey && secondKey);
    const std::string signature = cryptoFixture("sig/rsa2048-pkcs1-sha256.sig");
    const std::string firstPower = cryptoFixture("rsa2048-e1-block.bin");
    const std::string secondPower = rsaFreshModExp(signature, second);
    ASSERT_NE(firstPower, secondPower);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(rsaApplied(firstKey, signature), firstPower);
        EXPECT_EQ(rsaApplied(secondKey, signature), secondPower);
    }
    for (const std::string* modulus : {&second, &first, &second}) {
        ASSERT_TRUE(firstKey->InitializeKey(2048));
        ASSERT_TRUE(firstKey->ImportParameters(
            rsaBytes(rsa_test::withoutLeadingZeroBytes(*modulus)), rsaBytes(e65537)));
        EXPECT_EQ(rsaApplied(firstKey, signature), modulus == &first ? firstPower : secondPower);
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (rsaApplied(secondKey, signature) != secondPower) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A modulus passed with its DER sign byte grows n past the key's limbs: the key imports and
// then cannot be applied.
TEST(RsaKey, AModulusWiderThanTheKeyCannotBeApplied) {
    std::string modulus;
    std::string exponent;
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa1024.pub.der"), modulus, exponent));
    ASSERT_EQ(modulus.size(), 129u);  // with the sign byte
    CountedPtr<RSAImpl> key = CreateRsaKey();
    ASSERT_TRUE(key->InitializeKey(1024));
    ASSERT_TRUE(
        key->ImportParameters(rsaBytes(std::string(8, '\x01') + modulus), rsaBytes(exponent)));
    ByteArray output;
    EXPECT_FALSE(key->ApplyPublicKey(rsaBytes("\x02"), output));
}

TEST(RsaKey, ExponentsOfTwoTo64BitsAreValid) {
    std::string modulus;
    std::string exponent;
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa2048.pub.der"), modulus, exponent));
    struct ExponentCase {
        const char* name;
        std::string exponent;
        bool valid;
    };
    const ExponentCase cases[] = {
        {"1", "\x01", false},
        {"3", "\x03", true},
        {"65537", std::string("\x01\x00\x01", 3), true},
        {"2^64 - 1", std::string(8, '\xff'), true},
        {"2^64 + 1", std::string("\x01", 1) + std::string(7, '\0') + '\x01', false},
    };
    for (const ExponentCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<RSAImpl> key = rsa_test::rsaKeyOf(modulus, c.exponent);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->HasValidExponent(), c.valid);
    }
    CountedPtr<RSAImpl> e65 = fixtureKey("rsa2048-e65");
    ASSERT_TRUE(e65);
    EXPECT_FALSE(e65->HasValidExponent());
}

// The deformatter does not check the exponent: with e = 1 the encoded block is its own
// signature. Only `VerifyRsaSignature` refuses such a key.
TEST(RsaKey, OnlyVerifyRsaSignatureRefusesAnExponentOutsideTwoTo64Bits) {
    std::string modulus;
    std::string exponent;
    ASSERT_TRUE(rsa_test::rsaNumbersOf(cryptoFixture("rsa2048.pub.der"), modulus, exponent));
    CountedPtr<RSAImpl> e1 = rsa_test::rsaKeyOf(modulus, "\x01");
    ASSERT_TRUE(e1);
    const ByteArray digest = rsaBytes(cryptoFixture("digest-sha256.bin"));
    const ByteArray block = rsaBytes(cryptoFixture("rsa2048-e1-block.bin"));
    EXPECT_TRUE(verifyWith(e1, 5, -1, digest, block));
    EXPECT_FALSE(VerifyRsaSignature(e1.get(), digest, 5, block));

    const ByteArray signature = rsaBytes(cryptoFixture("sig/rsa2048-e65-pkcs1-sha256.sig"));
    EXPECT_TRUE(verifyWith(fixtureKey("rsa2048-e65"), 5, -1, digest, signature));
    EXPECT_FALSE(VerifyRsaSignature(fixtureKey("rsa2048-e65").get(), digest, 5, signature));

    // Hash id 0 is SHA-1; an unknown id and a missing key fail.
    const ByteArray sha1 = rsaBytes(cryptoFixture("digest-sha1.bin"));
    const ByteArray sha1Signature = rsaBytes(cryptoFixture("sig/rsa2048-e3-pkcs1-sha1.sig"));
    EXPECT_TRUE(VerifyRsaSignature(fixtureKey("rsa2048-e3").get(), sha1, 0, sha1Signature));
    EXPECT_FALSE(VerifyRsaSignature(fixtureKey("rsa2048-e3").get(), sha1, 13, sha1Signature));
    EXPECT_FALSE(VerifyRsaSignature(nullptr, sha1, 3, sha1Signature));
}

// The blocks against openssl's own: the recovered PKCS#1 block of a SHA-256 signature, and
// the DigestInfo without NULL that `openssl asn1parse -genconf` encoded.
TEST(RsaPadding, Pkcs1BlocksMatchOpensslsEncoding) {
    CountedPtr<HashAlgorithm> sha256 = createHashAlgorithm(5);
    const ByteArray digest = rsaBytes(cryptoFixture("digest-sha256.bin"));
    ByteArray block;
    ASSERT_TRUE(BuildPkcs1v15Block(sha256.get(), digest, 256, true, true, block));
    EXPECT_TRUE(block.equals(rsaBytes(cryptoFixture("rsa2048-e1-block.bin"))));

    ASSERT_TRUE(BuildPkcs1v15Block(sha256.get(), digest, 256, true, false, block));
    const std::string info = cryptoFixture("sig/rsa2048-nonull-sha256.der");
    ASSERT_EQ(block.length(), 256);
    EXPECT_EQ(std::memcmp(block.data() + 256 - info.size(), info.data(), info.size()), 0);
    EXPECT_EQ(block.at(256 - static_cast<int64_t>(info.size()) - 1), 0x00);

    // The bare digest; the padding never shrinks below eight bytes; a digest of another
    // length than the hash's builds nothing.
    ASSERT_TRUE(BuildPkcs1v15Block(sha256.get(), digest, 48, false, false, block));
    EXPECT_EQ(block.length(), 48);
    ASSERT_TRUE(BuildPkcs1v15Block(sha256.get(), digest, 40, true, true, block));
    EXPECT_EQ(block.length(), 51 + 11);
    EXPECT_EQ(block.at(10), 0x00);
    EXPECT_FALSE(
        BuildPkcs1v15Block(sha256.get(), rsaBytes(std::string(31, 'x')), 256, false, false, block));

    // SHA-512/256 has no DigestInfo: every encoding is the bare one.
    CountedPtr<HashAlgorithm> sha512256 = createHashAlgorithm(8);
    const ByteArray truncated = rsaBytes(cryptoFixture("digest-sha512-256.bin"));
    ByteArray bare;
    ASSERT_TRUE(BuildPkcs1v15Block(sha512256.get(), truncated, 256, false, false, bare));
    ASSERT_TRUE(BuildPkcs1v15Block(sha512256.get(), truncated, 256, true, true, block));
    EXPECT_TRUE(block.equals(bare));
}

// Encoded PSS messages taken apart: the valid one from an openssl signature, then with one
// field broken at a time. Flipping a bit of maskedDB flips the same bit of DB.
TEST(RsaPadding, PssEncodingFieldsAreChecked) {
    struct PssKey {
        const char* key;
        const char* signature;
        int64_t emBits;
    };
    const PssKey keys[] = {{"rsa2048", "sig/rsa2048-pss-sha256-32.sig", 2047},
                           {"rsa1024", "sig/rsa1024-pss-sha256-32.sig", 1023}};
    const ByteArray digest = rsaBytes(cryptoFixture("digest-sha256.bin"));
    for (const PssKey& k : keys) {
        SCOPED_TRACE(k.key);
        ByteArray value;
        ASSERT_TRUE(fixtureKey(k.key)->ApplyPublicKey(rsaBytes(cryptoFixture(k.signature)), value));
        const std::string encoded(reinterpret_cast<const char*>(value.data()),
                                  static_cast<size_t>(value.length()));
        const size_t emLength = static_cast<size_t>((k.emBits + 7) / 8);
        ASSERT_EQ(encoded.size(), emLength);
        const size_t dbLength = emLength - 32 - 1;
        const size_t separator = dbLength - 32 - 1;
        CountedPtr<HashAlgorithm> sha256 = createHashAlgorithm(5);
        auto verifies = [&](const std::string& em, int32_t salt) {
            return EmsaPssVerify(sha256.get(), digest, rsaBytes(em), k.emBits, salt);
        };
        auto flipped = [&](size_t index, unsigned char bits) {
            std::string em = encoded;
            em[index] = static_cast<char>(em[index] ^ bits);
            return em;
        };
        EXPECT_TRUE(verifies(encoded, 32));
        EXPECT_FALSE(verifies(encoded, 31));
        EXPECT_FALSE(verifies(flipped(emLength - 1, 0x01), 32));   // trailer not 0xBC
        EXPECT_FALSE(verifies(flipped(separator - 1, 0x10), 32));  // padding not zero
        EXPECT_FALSE(verifies(flipped(separator, 0x01), 32));      // 0x01 gone
        EXPECT_FALSE(verifies(flipped(separator, 0x02), 32));      // 0x03 in its place
        EXPECT_FALSE(verifies(flipped(separator + 5, 0x01), 32));  // salt changed
        EXPECT_FALSE(verifies(flipped(dbLength, 0x01), 32));       // H changed
        EXPECT_FALSE(verifies(flipped(0, 0x80), 32));              // bit above emBits set
        EXPECT_FALSE(verifies(encoded.substr(1), 32));             // too short
    }
}

TEST(RsaPadding, Mgf1MatchesThePublishedExamples) {
    // MGF1 over SHA-1 of "foo" (5 bytes) and "bar" (50 bytes), the examples that
    // implementations of RFC 8017's mask generation commonly check against.
    CountedPtr<HashAlgorithm> sha1 = createHashAlgorithm(3);
    ByteArray mask;
    ASSERT_TRUE(Mgf1(rsaBytes("foo"), 5, sha1.get(), mask));
    EXPECT_TRUE(mask.equals(asn1_test::fromHex("1ac9075cd4")));
    ASSERT_TRUE(Mgf1(rsaBytes("bar"), 50, sha1.get(), mask));
    EXPECT_TRUE(mask.equals(asn1_test::fromHex(
        "bc0c655e016bc2931d85a2e675181adcef7f581f76df2739da74faac41627be2f7f415c89e983fd0ce80"
        "ced9878641cb4876")));
    EXPECT_FALSE(Mgf1(rsaBytes("bar"), -1, sha1.get(), mask));
    EXPECT_FALSE(Mgf1(rsaBytes("bar"), 5, nullptr, mask));
}

// A key of another family, for the deformatter's family check.
class OtherFamilyKey final : public AsymmetricAlgorithm {
public:
    bool IsValidKeySize(int32_t size) const noexcept override { return size == 256; }
    int32_t GetAlgorithmType() const noexcept override { return kAlgorithmTypeEcdsa; }
};

TEST(RsaDeformatter, TakesOnlyRsaKeysAndHoldsOneReference) {
    CountedPtr<RSAImpl> key = fixtureKey("rsa2048");
    const ByteArray digest = rsaBytes(cryptoFixture("digest-sha256.bin"));
    const ByteArray signature = rsaBytes(cryptoFixture("sig/rsa2048-pkcs1-sha256.sig"));
    CountedPtr<AsymmetricAlgorithm> other = RefCountObj<OtherFamilyKey>::create();

    RSAPKCS1SignatureDeformatter deformatter;
    deformatter.SetHashAlgorithm(5);
    deformatter.SetKey(other);
    EXPECT_FALSE(deformatter.VerifySignature(digest, signature));
    EXPECT_EQ(other.holder()->useCount(), 1);

    const int32_t before = key.holder()->useCount();
    deformatter.SetKey(CountedPtr<AsymmetricAlgorithm>(key));
    EXPECT_EQ(key.holder()->useCount(), before + 1);
    deformatter.SetKey(other);  // ignored: the RSA key stays
    deformatter.SetKey(CountedPtr<AsymmetricAlgorithm>());
    EXPECT_TRUE(deformatter.VerifySignature(digest, signature));
    {
        RSAPKCS1SignatureDeformatter second{CountedPtr<AsymmetricAlgorithm>(key)};
        EXPECT_EQ(key.holder()->useCount(), before + 2);
    }
    EXPECT_EQ(key.holder()->useCount(), before + 1);
}

TEST(RsaDeformatter, RefusesMissingInputsAndForeignPssHashes) {
    CountedPtr<RSAImpl> key = fixtureKey("rsa2048");
    const ByteArray digest = rsaBytes(cryptoFixture("digest-sha256.bin"));
    const ByteArray pkcs1 = rsaBytes(cryptoFixture("sig/rsa2048-pkcs1-sha256.sig"));
    const ByteArray pss = rsaBytes(cryptoFixture("sig/rsa2048-pss-sha256-32.sig"));
    RSAPKCS1SignatureDeformatter deformatter{CountedPtr<AsymmetricAlgorithm>(key)};
    EXPECT_FALSE(deformatter.VerifySignature(digest, pkcs1));  // no hash id yet
    deformatter.SetHashAlgorithm(5);
    EXPECT_TRUE(deformatter.VerifySignature(digest, pkcs1));
    EXPECT_FALSE(deformatter.VerifySignature(ByteArray(), pkcs1));
    EXPECT_FALSE(deformatter.VerifySignature(digest, ByteArray()));
    deformatter.SetHashAlgorithm(99);
    EXPECT_FALSE(deformatter.VerifySignature(digest, pkcs1));

    deformatter.SetHashAlgorithm(5);
    CountedPtr<RsaPssParams> params = pssParams(5, 32);
    deformatter.SetPssParameters(params);
    deformatter.SetPssParameters(params);  // its own parameters again: no change
    EXPECT_EQ(params.holder()->useCount(), 2);
    EXPECT_TRUE(deformatter.VerifySignature(digest, pss));
    EXPECT_FALSE(deformatter.VerifySignature(digest, pkcs1));
    // MGF1 over another hash than the signature's, or PSS over a hash it does not take.
    params->maskGenHashId = 3;
    EXPECT_FALSE(deformatter.VerifySignature(digest, pss));
    for (uint32_t hashId : {4u, 9u, 10u, 11u, 12u}) {
        SCOPED_TRACE(hashId);
        deformatter.SetHashAlgorithm(hashId);
        params->maskGenHashId = hashId;
        EXPECT_FALSE(
            deformatter.VerifySignature(rsaBytes(std::string(getHashSizeForId(hashId), 'x')), pss));
    }
    params->saltLength = -1;
    deformatter.SetHashAlgorithm(5);
    params->maskGenHashId = 5;
    EXPECT_FALSE(deformatter.VerifySignature(digest, pss));
    // Empty parameters select PKCS#1 v1.5 again.
    deformatter.SetPssParameters(CountedPtr<RsaPssParams>());
    EXPECT_EQ(params.holder()->useCount(), 1);
    EXPECT_TRUE(deformatter.VerifySignature(digest, pkcs1));
}

// The base class's hash-object form, seen through a deformatter that records its calls.
class RecordingDeformatter final : public AsymmetricSignatureDeformatter {
public:
    void SetHashAlgorithm(uint32_t hashId) noexcept override { hashId_ = hashId; }
    void SetPssParameters(const CountedPtr<RsaPssParams>&) noexcept override {}
    void SetKey(const CountedPtr<AsymmetricAlgorithm>&) noexcept override {}
    bool VerifySignature(const ByteArray& hash, const ByteArray&) noexcept override {
        ++digestCalls_;
        digest_ = hash;
        return true;
    }
    using AsymmetricSignatureDeformatter::VerifySignature;

    uint32_t hashId_ = 0;
    int digestCalls_ = 0;
    ByteArray digest_;
};

// A finished hash object whose size the test chooses.
class SizedHash final : public HashAlgorithm {
public:
    explicit SizedHash(uint32_t size) : size_(size) {}
    void Initialize() override {}
    void HashCore(const unsigned char*, size_t, size_t) override {}
    void TransformFinalBlock(const unsigned char*, size_t, size_t) override {}
    const unsigned char* GetHash() override { return bytes_; }
    uint32_t GetHashSize() const override { return size_; }
    uint32_t GetAlgorithmId() const override { return 6; }

private:
    unsigned char bytes_[4] = {1, 2, 3, 4};
    uint32_t size_;
};

TEST(SignatureDeformatter, HashObjectFormRecordsTheIdAndPassesTheDigest) {
    RecordingDeformatter deformatter;
    deformatter.SetHashAlgorithm(3);
    SizedHash hash(4);
    EXPECT_TRUE(deformatter.VerifySignature(&hash, rsaBytes("s")));
    EXPECT_EQ(deformatter.hashId_, 6u);
    EXPECT_TRUE(deformatter.digest_.equals(rsaBytes("\x01\x02\x03\x04")));

    SizedHash empty(0);
    EXPECT_FALSE(deformatter.VerifySignature(&empty, rsaBytes("s")));
    EXPECT_FALSE(deformatter.VerifySignature(static_cast<HashAlgorithm*>(nullptr), rsaBytes("s")));
    EXPECT_EQ(deformatter.digestCalls_, 1);
}

}  // namespace
