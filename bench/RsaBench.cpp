// RSA-2048 and RSA-4096 signature verification (PKCS#1 v1.5, SHA-256, e = 65537) with the
// cryptography library's own arithmetic, beside OpenSSL's EVP_PKEY_verify with the same key
// and signature in the same binary, and the bare 2048-bit modular exponentiation under it.
//
// Each verification starts from the key and the bytes, as a caller checks one signature: ours
// creates the hash object and builds the DigestInfo it compares, OpenSSL sets up its
// context. e = 65537 takes the Montgomery path: 16 squarings and one product of 32 limbs (the
// first set bit copies the base), in the context that the key set up when it was imported.
// OpenSSL's multiplication is in assembly and it keeps the key's Montgomery constants with
// the key.
//
// Measured (bench preset, g++ 12, pinned to one core of a machine at load 18-45 on 15 cores,
// the binaries before and after alternated three times, medians with their ranges, CPU time):
//   RSA-2048  ours 70.9 µs [68.8-71.1] before, 55.5 µs [53.4-57.6] after; OpenSSL 40.4 µs
//             [39.1-40.9]: 1.37 times as long (1.70 before)
//   s^65537   66.5 µs [65.4-66.7] before, 51.5 µs [50.7-52.7] after
//   RSA-4096  ours 188 µs [185-190]; OpenSSL 130 µs [123-131]: 1.45 times
// A profile of the 2048-bit case: the Montgomery reduction's rows about 47 %, the squaring
// 23 %, the set-up's division 4 %.
//
// The rows on two carry chains (mulx, adcx, adox) where the processor has BMI2 and ADX, the
// portable loop otherwise; measured as above on an AMD EPYC at load 17, before and after
// alternated three times:
//   RSA-2048  ours 58.0 µs [57.5-59.8] before, 47.5 µs [44.1-47.7] after; OpenSSL 41.1 µs
//             [38.0-44.1]: 1.16 times as long (1.39 before, OpenSSL 41.8 µs in those runs)
//   s^65537   52.3 µs [48.7-56.8] before, 42.6 µs [38.6-42.7] after
//   RSA-4096  ours 198 µs [196-202] before, 159 µs [146-160] after; OpenSSL 130 µs
//             [118-131]: 1.22 times (1.50 before)
// Blocks of eight steps in place of four, alternated four times at load 18: s^65537 42.5 µs
// [42.5-43.1] -> 41.8 µs [41.6-42.1]; RSA-2048 48.1 µs [47.7-48.7] -> 46.6 µs [46.4-47.5],
// OpenSSL 41.3 µs [41.1-41.7]: 1.13 times.
// A profile after (perf, the 2048-bit case, key set-up left out): the rows about 63 % of
// the verification, the squaring's doubling and diagonal 10 %, the rows' processor check and
// call 7 %, the reduction's loop 7 %, the set-up's division for R² 6 %.
// The key now keeps its Montgomery constants from ImportParameters on, as OpenSSL keeps its
// context with the key, so a verification no longer sets a context up (BM_MpModExp2048_65537,
// the bare mpModExp, still does); the DigestInfo comes from a table of prefixes, the numbers
// load and store by words, and the rows go in register-handing pairs inlined into their loops,
// with the squaring's doubling and diagonal in one pass on the two carry chains. Alternated
// three times with the binary before, pinned to one core at load 6-7, medians of three
// repetitions with their ranges:
//   RSA-2048  ours 40.1 µs [39.3-41.4] before, 30.0 µs [29.4-35.1] after; OpenSSL 35.2 µs
//             [35.2-41.7]: 0.84 times as long (1.12 before)
//   s^65537   35.7 µs [35.2-41.2] before, 33.7 µs [32.2-34.0] after
//   RSA-4096  ours 131 µs [131-142] before, 111 µs [110-127] after; OpenSSL 122 µs
//             [111-133]: 0.96 times (1.18 before)
// The Montgomery reduction of a modulus of a multiple of eight limbs now takes eight rows at
// once, the limbs of t that a block of eight modulus limbs touches held in registers (one
// mulx, adcx and adox a product, only the modulus limb read). perf of a PKITS pass: the
// reduction 57 % of the build beside the squaring's 28 % before, 48 % beside 28 % after. One
// run of the bench preset pinned to one core (load 8-15 on 15 cores), the binaries before and
// after alternated three times, medians of three repetitions, the median of the runs with
// their range and of the runs' ratios:
//   RSA-2048  ours 17.0 µs [16.2-28.6] before, 16.2 µs [15.6-24.8] after; OpenSSL 21.0 µs
//             [19.4-27.4]: 0.80 times [0.77-0.91] (0.83 before)
//   s^65537   20.7 µs [18.0-29.9] before, 17.4 µs [15.6-18.5] after
//   RSA-4096  ours 64.6 µs [60.1-73.7] before, 57.1 µs [53.1-60.4] after; OpenSSL 67.3 µs:
//             0.82 times [0.73-0.90] (0.93 before)
// (callgrind cannot show the kernel: valgrind offers no ADX, and the rows run portable there.)
// R² mod n without a division was tried and left out: from 2^(b-1), doubled up to the
// Montgomery form of 2^64, then five Montgomery squarings for 32 limbs, it took 558 K
// instructions per s^65537 against 442 K with the division (callgrind, portable rows): the
// division is about two products' worth, and a key makes it once (the key keeps its
// constants), so no verification of the chain benchmarks makes it at all.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/core/ByteArray.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/MpInt.h"
#include "crypto/pubkey/RsaKey.h"
#include "crypto/pubkey/RsaSignature.h"

namespace {

struct RsaBenchKey {
    EVP_PKEY* openssl = nullptr;
    CountedPtr<RSAImpl> ours;
    std::vector<unsigned char> digest;
    std::vector<unsigned char> signature;
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    bool ready = false;
};

std::vector<unsigned char> rsaBenchNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    std::vector<unsigned char> bytes;
    if (EVP_PKEY_get_bn_param(key, name, &number) == 1) {
        bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
    }
    BN_free(number);
    return bytes;
}

// One key of `bits` made by OpenSSL, a SHA-256 digest and OpenSSL's signature of it.
RsaBenchKey makeRsaBenchKey(size_t bits) {
    RsaBenchKey made;
    made.openssl = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
    if (made.openssl == nullptr) {
        return made;
    }
    const unsigned char message[] = "a message to sign";
    made.digest.resize(32);
    unsigned int digestLength = 0;
    EVP_Digest(message, sizeof(message), made.digest.data(), &digestLength, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(made.openssl, nullptr);
    size_t signatureLength = 0;
    if (EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context, nullptr, &signatureLength, made.digest.data(), 32) != 1) {
        EVP_PKEY_CTX_free(context);
        return made;
    }
    made.signature.resize(signatureLength);
    const bool signed_ = EVP_PKEY_sign(context, made.signature.data(), &signatureLength,
                                       made.digest.data(), 32) == 1;
    EVP_PKEY_CTX_free(context);
    made.modulus = rsaBenchNumber(made.openssl, OSSL_PKEY_PARAM_RSA_N);
    made.exponent = rsaBenchNumber(made.openssl, OSSL_PKEY_PARAM_RSA_E);
    ByteArray modulus;
    ByteArray exponent;
    made.ours = CreateRsaKey();
    made.ready =
        signed_ && made.ours &&
        modulus.assignBytes(static_cast<int64_t>(made.modulus.size()), made.modulus.data()) &&
        exponent.assignBytes(static_cast<int64_t>(made.exponent.size()), made.exponent.data()) &&
        made.ours->InitializeKey(static_cast<int32_t>(8 * made.modulus.size())) &&
        made.ours->ImportParameters(modulus, exponent);
    return made;
}

const RsaBenchKey& rsaBenchKey(size_t bits = 2048) {
    static const RsaBenchKey key2048 = makeRsaBenchKey(2048);
    static const RsaBenchKey key4096 = makeRsaBenchKey(4096);
    return bits == 2048 ? key2048 : key4096;
}

void runRsaVerifyOurs(benchmark::State& state, size_t bits) {
    const RsaBenchKey& key = rsaBenchKey(bits);
    if (!key.ready) {
        state.SkipWithError("no key");
        return;
    }
    ByteArray digest;
    ByteArray signature;
    digest.assignBytes(static_cast<int64_t>(key.digest.size()), key.digest.data());
    signature.assignBytes(static_cast<int64_t>(key.signature.size()), key.signature.data());
    RSAPKCS1SignatureDeformatter deformatter{CountedPtr<AsymmetricAlgorithm>(key.ours)};
    deformatter.SetHashAlgorithm(5);
    for (auto _ : state) {
        if (!deformatter.VerifySignature(digest, signature)) {
            state.SkipWithError("the signature did not verify");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void runRsaVerifyOpenSsl(benchmark::State& state, size_t bits) {
    const RsaBenchKey& key = rsaBenchKey(bits);
    if (!key.ready) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.openssl, nullptr);
        const bool verified = EVP_PKEY_verify_init(context) == 1 &&
                              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                              EVP_PKEY_verify(context, key.signature.data(), key.signature.size(),
                                              key.digest.data(), key.digest.size()) == 1;
        EVP_PKEY_CTX_free(context);
        if (!verified) {
            state.SkipWithError("the signature did not verify");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RsaVerify2048_Ours(benchmark::State& state) {
    runRsaVerifyOurs(state, 2048);
}
BENCHMARK(BM_RsaVerify2048_Ours);

void BM_RsaVerify2048_OpenSsl(benchmark::State& state) {
    runRsaVerifyOpenSsl(state, 2048);
}
BENCHMARK(BM_RsaVerify2048_OpenSsl);

void BM_RsaVerify4096_Ours(benchmark::State& state) {
    runRsaVerifyOurs(state, 4096);
}
BENCHMARK(BM_RsaVerify4096_Ours);

void BM_RsaVerify4096_OpenSsl(benchmark::State& state) {
    runRsaVerifyOpenSsl(state, 4096);
}
BENCHMARK(BM_RsaVerify4096_OpenSsl);

// s^65537 mod n alone: the Montgomery set-up and 17 products.
void BM_MpModExp2048_65537(benchmark::State& state) {
    const RsaBenchKey& key = rsaBenchKey();
    if (!key.ready) {
        state.SkipWithError("no key");
        return;
    }
    MpInt base;
    MpInt exponent;
    MpInt modulus;
    MpInt result;
    mpSetLimbCount(&base, 32);
    mpSetLimbCount(&exponent, 32);
    mpSetLimbCount(&modulus, 32);
    mpLoadBigEndian(&base, key.signature.data(), key.signature.size());
    mpLoadBigEndian(&exponent, key.exponent.data(), key.exponent.size());
    mpLoadBigEndian(&modulus, key.modulus.data(), key.modulus.size());
    for (auto _ : state) {
        if (!mpModExp(&result, &base, &exponent, &modulus)) {
            state.SkipWithError("the exponentiation failed");
            break;
        }
        benchmark::DoNotOptimize(result.limbs);
    }
    mpFree(&base);
    mpFree(&exponent);
    mpFree(&modulus);
    mpFree(&result);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpModExp2048_65537);

}  // namespace
