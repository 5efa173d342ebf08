// ECDSA verification on P-256 (SHA-256), P-384 (SHA-384) and P-521 (SHA-512) of a 256-byte
// message with the cryptography library's own arithmetic, beside OpenSSL's EVP_DigestVerify
// with the same key and signature in the same binary, and one MpInt field multiplication of
// P-256 and P-384 (the arithmetic WeierstrassJacobian still uses) under it.
//
// Each verification starts from the key and the bytes, as certificate code checks one
// signature: ours hashes the message, reads the DER signature, computes s^-1, u1 and u2 mod n,
// and u1·G + u2·Q on fixed-width Montgomery field elements (FixedWidthCurve.cpp): one chain of
// a = -3 doublings, u1 in width-7 NAF over a per-process table of G, u2 in width-5 NAF over a
// per-call table of Q, and the final x compared projectively (as it was first measured below).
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
//
// Then u1 is split at h, half the order's bits, over tables of G and 2^h·G of width 8 (64
// affine points each, from one table of 32 at width 7), and a key's second verification makes
// its own affine width-6 tables of Q and 2^h·Q (FixedWidthCurve.h), with which u2 is split
// too and the chain of doublings is h long instead of the order's length. The key here
// verifies every iteration, so from the second on it has its tables, as a certificate's key
// has when it verifies the certificates it issued; BM_EcdsaVerifyP256_OursFreshKey imports
// the point into a new key for every verification, which never makes them. One run of the
// bench preset pinned to one core (load 8-15 on 15 cores), the binaries before and after
// alternated three times, medians of three repetitions; the median of the three runs with
// their range, and the median of the runs' ratios to OpenSSL in the same binary:
//   P-256  ours 100 µs [98.9-147] before, 84.1 µs [54.7-88.3] after; OpenSSL 58.3 µs
//          [54.3-87.8]: 1.01 times as long [0.96-1.51] (1.59 [1.56-1.59] before)
//   P-256, a fresh key per verification: 99.3 µs [90.2-139], 1.66 times [1.58-1.70]
//   P-384  ours 375 µs [341-601] before, 196 µs [178-332] after; OpenSSL 619 µs: 0.30 times
//          (0.53 before)
//   P-521  ours 956 µs [585-1,003] before, 364 µs [331-654] after; OpenSSL 437 µs: 0.83
//          times (1.38 before)
// Under callgrind, per verification: P-256 1.23 M instructions before, 0.75 M after with the
// key's tables, 1.23 M with a fresh key (its import and curve parameters included), OpenSSL's
// 0.86 M; the key's tables cost 0.65 M once. P-384 5.06 M before, 3.14 M after, OpenSSL's
// 9.00 M. A fresh key stays above OpenSSL's time: the field products are compiled C (a P-256
// product about 300 instructions, with the carries moved through flag registers), OpenSSL's
// are assembly. Tried and left out, each alternated with this binary five and four times on
// one core: a P-256 product in mulx/adcx/adox assembly (124 instructions against 302) took
// the fresh key's verification 0-7 % faster, the rounds being a chain of dependent steps; a
// binary extended-Euclid inverse of s in place of Fermat's (1.18 M instructions a fresh key's
// verification against 1.22 M) 0-4 %, within the runs' spread.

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
