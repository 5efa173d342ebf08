// ECDSA verification on P-256 (SHA-256) and P-384 (SHA-384) of a 256-byte message with the
// cryptography library's own arithmetic, beside OpenSSL's EVP_DigestVerify with the same key
// and signature in the same binary, and one field multiplication of each curve under it.
//
// Each verification starts from the key and the bytes, as certificate code checks one
// signature: ours hashes the message, reads the DER signature, inverts s, and computes u1·G
// and u2·Q separately by plain double-and-add in Jacobian coordinates (no windows, no
// precomputed multiples of G, no simultaneous multiplication), each field product reduced by
// the NIST fast reduction. OpenSSL is expected far ahead: its P-256 and P-384 code uses
// precomputed tables, windowed multiplication and assembly.
//
// Measured (bench preset, g++ 12, medians of five randomly interleaved repetitions on a machine
// at load 11 to 16 of 8 cores): P-256 ours 1,555 µs, OpenSSL 57 µs (27 times as long); P-384
// ours 2,899 µs, OpenSSL 588 µs (4.9 times as long: OpenSSL's P-384 is not in assembly). A field
// product with its reduction took 87 ns on P-256 and 123 ns on P-384; a verification makes
// about 14,000 (P-256) and 21,000 (P-384) of them, so they are most of its time.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/core/ByteArray.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/Ecdsa.h"
#include "crypto/pubkey/ModularArithmetic.h"

namespace {

struct EcdsaBenchKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EcdsaBenchDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EcdsaBenchKey = std::unique_ptr<EVP_PKEY, EcdsaBenchKeyFree>;
using EcdsaBenchContext = std::unique_ptr<EVP_MD_CTX, EcdsaBenchDigestFree>;

struct EcdsaBenchInput {
    EcdsaBenchKey openssl;
    CountedPtr<ECCDSA> ours;
    uint32_t hashId = 0;
    const char* digestName = nullptr;
    std::vector<unsigned char> message;
    std::vector<unsigned char> signature;
    bool ready = false;
};

// A key made by OpenSSL, its signature over the message, and our key of the same point.
EcdsaBenchInput makeEcdsaBenchInput(const char* group, int32_t curveId, uint32_t hashId,
                                    const char* digestName) {
    EcdsaBenchInput input;
    input.hashId = hashId;
    input.digestName = digestName;
    input.message.resize(256);
    uint32_t x = 11;
    for (unsigned char& byte : input.message) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(x >> 24);
    }
    input.openssl.reset(EVP_EC_gen(group));
    unsigned char point[133];
    size_t pointLength = 0;
    ByteArray pointBytes;
    if (!input.openssl ||
        EVP_PKEY_get_octet_string_param(input.openssl.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                        sizeof point, &pointLength) != 1 ||
        !pointBytes.assignBytes(static_cast<int64_t>(pointLength), point)) {
        return input;
    }
    input.ours = RefCountObj<ECCDSA>::create(curveId);
    if (!input.ours || !input.ours->ImportPublicKey(pointBytes)) {
        return input;
    }
    EcdsaBenchContext context(EVP_MD_CTX_new());
    size_t signatureLength = 0;
    if (EVP_DigestSignInit_ex(context.get(), nullptr, digestName, nullptr, nullptr,
                              input.openssl.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &signatureLength, input.message.data(),
                       input.message.size()) != 1) {
        return input;
    }
    input.signature.resize(signatureLength);
    if (EVP_DigestSign(context.get(), input.signature.data(), &signatureLength,
                       input.message.data(), input.message.size()) != 1) {
        return input;
    }
    input.signature.resize(signatureLength);
    input.ready = true;
    return input;
}

const EcdsaBenchInput& ecdsaBenchInput(int32_t curveId) {
    static const EcdsaBenchInput p256 = makeEcdsaBenchInput("P-256", kCurveP256, 5, "SHA256");
    static const EcdsaBenchInput p384 = makeEcdsaBenchInput("P-384", kCurveP384, 6, "SHA384");
    return curveId == kCurveP256 ? p256 : p384;
}

void runOurs(benchmark::State& state, int32_t curveId) {
    const EcdsaBenchInput& input = ecdsaBenchInput(curveId);
    if (!input.ready) {
        state.SkipWithError("no key or signature");
        return;
    }
    for (auto _ : state) {
        CountedPtr<HashAlgorithm> hash = createHashAlgorithm(input.hashId);
        computeHash(hash.get(), input.message.data(), 0, input.message.size());
        ByteArray signature;
        signature.assignBytes(static_cast<int64_t>(input.signature.size()), input.signature.data());
        ECCSignatureDeformatter deformatter{input.ours};
        const bool verified = deformatter.VerifySignature(hash.get(), signature);
        if (!verified) {
            state.SkipWithError("our verification failed");
            return;
        }
        benchmark::DoNotOptimize(verified);
    }
}

void runOpenSsl(benchmark::State& state, int32_t curveId) {
    const EcdsaBenchInput& input = ecdsaBenchInput(curveId);
    if (!input.ready) {
        state.SkipWithError("no key or signature");
        return;
    }
    EcdsaBenchContext context(EVP_MD_CTX_new());
    for (auto _ : state) {
        EVP_DigestVerifyInit_ex(context.get(), nullptr, input.digestName, nullptr, nullptr,
                                input.openssl.get(), nullptr);
        const int verified =
            EVP_DigestVerify(context.get(), input.signature.data(), input.signature.size(),
                             input.message.data(), input.message.size());
        if (verified != 1) {
            state.SkipWithError("OpenSSL's verification failed");
            return;
        }
        benchmark::DoNotOptimize(verified);
    }
}

// One field product and its fast reduction, the step that verification repeats most.
void runFieldMultiply(benchmark::State& state, int32_t curveId) {
    CurveParameters params;
    ModularArithmetic field;
    if (!LoadCurveParameters(curveId, &params) || !field.SetModulus(&params.p)) {
        state.SkipWithError("no curve");
        return;
    }
    ScopedMpInt r;
    ScopedMpInt x;
    mpAssign(x.get(), &params.g.x);
    for (auto _ : state) {
        field.ModMul(r.get(), x.get(), &params.g.y);
        mpSwap(r.get(), x.get());
        benchmark::DoNotOptimize(x.get()->limbs);
    }
}

void BM_EcdsaVerifyP256_Ours(benchmark::State& state) {
    runOurs(state, kCurveP256);
}
void BM_EcdsaVerifyP256_OpenSsl(benchmark::State& state) {
    runOpenSsl(state, kCurveP256);
}
void BM_EcdsaVerifyP384_Ours(benchmark::State& state) {
    runOurs(state, kCurveP384);
}
void BM_EcdsaVerifyP384_OpenSsl(benchmark::State& state) {
    runOpenSsl(state, kCurveP384);
}
void BM_EcdsaFieldMultiplyP256(benchmark::State& state) {
    runFieldMultiply(state, kCurveP256);
}
void BM_EcdsaFieldMultiplyP384(benchmark::State& state) {
    runFieldMultiply(state, kCurveP384);
}

}  // namespace

BENCHMARK(BM_EcdsaVerifyP256_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP256_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP384_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP384_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaFieldMultiplyP256);
BENCHMARK(BM_EcdsaFieldMultiplyP384);
