// RSA verification beside OpenSSL's on seeded random cases: the committed test keys sign
// random digests with OpenSSL (PKCS#1 v1.5 and PSS, several hashes and salt lengths), and
// each signature is verified as it is and with one bit flipped in the signature or the
// digest; both verifiers must agree on every case, and every untouched signature must pass.
// The keys cover both exponentiation paths (e = 65537 in Montgomery form, e = 3 by
// division) and the limb counts of 1024, 2048 and 4096 bits.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/RsaKey.h"
#include "crypto/pubkey/RsaSignature.h"
#include "support/TestPaths.h"

namespace {

template <typename T, void (*Free)(T*)>
struct RsaDifferentialFree {
    void operator()(T* p) const { Free(p); }
};
using RsaDifferentialPkey = std::unique_ptr<EVP_PKEY, RsaDifferentialFree<EVP_PKEY, EVP_PKEY_free>>;
using RsaDifferentialPkeyCtx =
    std::unique_ptr<EVP_PKEY_CTX, RsaDifferentialFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

using Bytes = std::vector<unsigned char>;

struct RsaDifferentialHash {
    uint32_t id;  // this library's hash id
    const EVP_MD* (*md)();
    size_t length;
};

const RsaDifferentialHash kHashes[] = {
    {3, EVP_sha1, 20}, {5, EVP_sha256, 32}, {6, EVP_sha384, 48}, {7, EVP_sha512, 64}};

RsaDifferentialPkey loadKey(const std::string& name) {
    const std::string path = test_support::dataPath("crypto/" + name + ".pem");
    BIO* file = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key =
        file != nullptr ? PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(file);
    return RsaDifferentialPkey(key);
}

Bytes keyNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    Bytes bytes;
    if (EVP_PKEY_get_bn_param(key, name, &number) == 1) {
        bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
    }
    BN_free(number);
    return bytes;
}

CountedPtr<RSAImpl> ourKeyOf(EVP_PKEY* key) {
    const Bytes n = keyNumber(key, "n");
    const Bytes e = keyNumber(key, "e");
    ByteArray modulus;
    ByteArray exponent;
    CountedPtr<RSAImpl> ours = CreateRsaKey();
    if (!ours || n.empty() || e.empty() ||
        !modulus.assignBytes(static_cast<int64_t>(n.size()), n.data()) ||
        !exponent.assignBytes(static_cast<int64_t>(e.size()), e.data()) ||
        !ours->InitializeKey(static_cast<int32_t>(8 * n.size())) ||
        !ours->ImportParameters(modulus, exponent)) {
        return {};
    }
    return ours;
}

ByteArray byteArrayOf(const Bytes& bytes) {
    ByteArray out;
    EXPECT_TRUE(out.assignBytes(static_cast<int64_t>(bytes.size()), bytes.data()));
    return out;
}

// A salt length of -1 means PKCS#1 v1.5.
bool setPadding(EVP_PKEY_CTX* context, const RsaDifferentialHash& hash, int saltLength) {
    if (EVP_PKEY_CTX_set_signature_md(context, hash.md()) != 1) {
        return false;
    }
    if (saltLength < 0) {
        return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    }
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, hash.md()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, saltLength) == 1;
}

bool opensslSign(EVP_PKEY* key, const RsaDifferentialHash& hash, int saltLength,
                 const Bytes& digest, Bytes& signature) {
    RsaDifferentialPkeyCtx context(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        !setPadding(context.get(), hash, saltLength) ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        return false;
    }
    signature.resize(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) !=
        1) {
        return false;
    }
    signature.resize(length);
    return true;
}

bool opensslVerifies(EVP_PKEY* key, const RsaDifferentialHash& hash, int saltLength,
                     const Bytes& digest, const Bytes& signature) {
    RsaDifferentialPkeyCtx context(EVP_PKEY_CTX_new(key, nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           setPadding(context.get(), hash, saltLength) &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

bool oursVerifies(RSAImpl* key, const RsaDifferentialHash& hash, int saltLength,
                  const Bytes& digest, const Bytes& signature) {
    CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(hash.id);
    if (!algorithm) {
        return false;
    }
    const ByteArray digestBytes = byteArrayOf(digest);
    const ByteArray signatureBytes = byteArrayOf(signature);
    if (saltLength < 0) {
        return Pkcs1v15Verify(key, algorithm.get(), digestBytes, signatureBytes);
    }
    return PssVerify(key, algorithm.get(), digestBytes, signatureBytes, saltLength);
}

struct RsaDifferentialKey {
    const char* name;
    int cases;  // fewer on the larger keys, whose signing costs more
};

class RsaDifferential : public ::testing::TestWithParam<RsaDifferentialKey> {};

TEST_P(RsaDifferential, VerdictsMatchOpenSsl) {
    const RsaDifferentialKey& param = GetParam();
    RsaDifferentialPkey key = loadKey(param.name);
    ASSERT_TRUE(key) << param.name;
    CountedPtr<RSAImpl> ours = ourKeyOf(key.get());
    ASSERT_TRUE(ours) << param.name;

    const size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    std::mt19937_64 random(0x5eed0000u + static_cast<uint64_t>(param.cases));
    int valid = 0;
    int rejected = 0;
    for (int i = 0; i < param.cases; ++i) {
        const RsaDifferentialHash& hash = kHashes[random() % std::size(kHashes)];
        // PKCS#1 v1.5 every other case; PSS with no salt, a short one or the digest's length.
        const int saltChoices[] = {-1, 0, 20, static_cast<int>(hash.length)};
        int saltLength = i % 2 == 0 ? -1 : saltChoices[1 + random() % 3];
        if (saltLength > 0 && hash.length + static_cast<size_t>(saltLength) + 2 > keyBytes) {
            saltLength = 0;  // no room beside a 64-byte digest in a 1024-bit key
        }
        Bytes digest(hash.length);
        for (unsigned char& byte : digest) {
            byte = static_cast<unsigned char>(random());
        }
        Bytes signature;
        ASSERT_TRUE(opensslSign(key.get(), hash, saltLength, digest, signature))
            << param.name << " case " << i;

        EXPECT_TRUE(oursVerifies(ours.get(), hash, saltLength, digest, signature))
            << param.name << " case " << i << " salt " << saltLength;
        ++valid;

        // One bit flipped in the signature (its top bits may push it past the modulus) or
        // in the digest.
        Bytes badSignature = signature;
        Bytes badDigest = digest;
        if (random() % 4 != 0) {
            const size_t bit = random() % (8 * badSignature.size());
            badSignature[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        } else {
            const size_t bit = random() % (8 * badDigest.size());
            badDigest[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        }
        const bool theirs = opensslVerifies(key.get(), hash, saltLength, badDigest, badSignature);
        EXPECT_EQ(oursVerifies(ours.get(), hash, saltLength, badDigest, badSignature), theirs)
            << param.name << " case " << i << " salt " << saltLength;
        rejected += theirs ? 0 : 1;
    }
    // A flipped bit that both accepted would mean the two read different inputs.
    EXPECT_EQ(rejected, valid) << param.name;
}

INSTANTIATE_TEST_SUITE_P(Keys, RsaDifferential,
                         ::testing::Values(RsaDifferentialKey{"rsa1024", 400},
                                           RsaDifferentialKey{"rsa2048", 800},
                                           RsaDifferentialKey{"rsa2048-e3", 400},
                                           RsaDifferentialKey{"rsa4096", 200}),
                         [](const ::testing::TestParamInfo<RsaDifferentialKey>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
