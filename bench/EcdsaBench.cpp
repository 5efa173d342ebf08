// ECDSA verification on P-256 (SHA-256), P-384 (SHA-384) and P-521 (SHA-512) of a 256-byte
// message with the cryptography library's own arithmetic, beside OpenSSL's EVP_DigestVerify
// with the same key and signature in the same binary, and one MpInt field multiplication of
// P-256 and P-384 (the arithmetic WeierstrassJacobian still uses) under it.
//
// Each verification starts from the key and the bytes, as certificate code checks one
// signature: ours hashes the message, reads the DER signature, computes s^-1, u1 and u2 mod n,
// and u1·G + u2·Q on fixed-width Montgomery field elements (FixedWidthCurve.cpp): one chain of
// a = -3 doublings, u1 in width-7 NAF over a per-process table of G, u2 in width-5 NAF over a
// per-call table of Q, and the final x compared projectively.
//
// Measured (bench preset, g++ 12, pinned to one core of a machine at load 18-45 on 15 cores,
// the binaries before and after alternated three times, medians with their ranges, CPU time):
//   P-256  ours 3,404 µs [3,367-3,709] before, 161 µs [155-172] after; OpenSSL 113 µs
//          [106-119] in the same runs: 1.42 times as long (28 times before)
//   P-384  ours 6,825 µs [6,065-6,900] before, 609 µs [582-699] after; OpenSSL 1,199 µs:
//          0.51 times (OpenSSL's P-384 is not in assembly)
//   P-521  ours 1,867 µs [1,709-2,028] with Montgomery products, 1,115 µs [1,010-1,140]
//          with products folded at bit 521 (alternated with the Montgomery build, three
//          times); OpenSSL 825 µs [820-912]: 1.35 times
// Under callgrind the point and scalar work of one P-256 verification is 1.21 M instructions
// (23.6 M before), OpenSSL's whole verification 0.85 M; of ours about three quarters are the
// 2,700 Montgomery products and squarings (about 350 and 250 instructions each).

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
    ByteArray point;
    int32_t curveId = 0;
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
    input.point = pointBytes;
    input.curveId = curveId;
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
    static const EcdsaBenchInput p521 = makeEcdsaBenchInput("P-521", kCurveP521, 7, "SHA512");
    return curveId == kCurveP256 ? p256 : curveId == kCurveP384 ? p384 : p521;
}

// With `freshKey` each verification imports the point into a key of its own, which never
// verifies a second signature and so never makes tables of Q.
void runOurs(benchmark::State& state, int32_t curveId, bool freshKey = false) {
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
        CountedPtr<ECCDSA> key = input.ours;
        if (freshKey) {
            key = RefCountObj<ECCDSA>::create(input.curveId);
            if (!key || !key->ImportPublicKey(input.point)) {
                state.SkipWithError("the key did not import");
                return;
            }
        }
        ECCSignatureDeformatter deformatter{key};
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
void BM_EcdsaVerifyP256_OursFreshKey(benchmark::State& state) {
    runOurs(state, kCurveP256, true);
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
void BM_EcdsaVerifyP521_Ours(benchmark::State& state) {
    runOurs(state, kCurveP521);
}
void BM_EcdsaVerifyP521_OpenSsl(benchmark::State& state) {
    runOpenSsl(state, kCurveP521);
}
void BM_EcdsaFieldMultiplyP256(benchmark::State& state) {
    runFieldMultiply(state, kCurveP256);
}
void BM_EcdsaFieldMultiplyP384(benchmark::State& state) {
    runFieldMultiply(state, kCurveP384);
}

}  // namespace

BENCHMARK(BM_EcdsaVerifyP256_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP256_OursFreshKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP256_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP384_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP384_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP521_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP521_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaFieldMultiplyP256);
BENCHMARK(BM_EcdsaFieldMultiplyP384);
