// Ed25519 verification of a 256-byte message (the size of a signed cloud reply), ours beside
// OpenSSL's EVP_DigestVerify in the same binary. Signing and key derivation are timed in
// EdwardsSignatureBench.cpp.
//
// Ed25519Verify is our own variable-time double-scalar multiplication over 51-bit limbs; it
// ran at about two thirds of OpenSSL's verification time (57 against 88 CPU-us, medians of 5
// interleaved repetitions on a loaded 8-core machine, bench preset).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/Ed25519.h"

namespace {

struct Ed25519BenchInput {
    std::uint8_t seed[kEd25519SeedBytes];
    std::uint8_t publicKey[kEd25519PublicKeyBytes];
    std::uint8_t signature[kEd25519SignatureBytes];
    std::vector<std::uint8_t> message;
};

const Ed25519BenchInput& ed25519BenchInput() {
    static const Ed25519BenchInput input = [] {
        Ed25519BenchInput made;
        std::uint32_t x = 7;
        for (std::uint8_t& byte : made.seed) {
            x = x * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        made.message.resize(256);
        for (std::uint8_t& byte : made.message) {
            x = x * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        Ed25519PublicKey(made.seed, made.publicKey);
        Ed25519Sign(made.message.data(), made.message.size(), made.seed, made.publicKey,
                    made.signature);
        return made;
    }();
    return input;
}

struct Ed25519BenchKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Ed25519BenchDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void BM_Ed25519Verify_Ours(benchmark::State& state) {
    const Ed25519BenchInput& input = ed25519BenchInput();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ed25519Verify(input.message.data(), input.message.size(),
                                               input.publicKey, input.signature));
    }
}

void BM_Ed25519Verify_OpenSsl(benchmark::State& state) {
    const Ed25519BenchInput& input = ed25519BenchInput();
    const std::unique_ptr<EVP_PKEY, Ed25519BenchKeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, input.publicKey, kEd25519PublicKeyBytes));
    const std::unique_ptr<EVP_MD_CTX, Ed25519BenchDigestFree> context(EVP_MD_CTX_new());
    for (auto _ : state) {
        // A one-shot Ed25519 context is initialised again for every message.
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get());
        benchmark::DoNotOptimize(EVP_DigestVerify(context.get(), input.signature,
                                                  kEd25519SignatureBytes, input.message.data(),
                                                  input.message.size()));
    }
}

}  // namespace

BENCHMARK(BM_Ed25519Verify_Ours);
BENCHMARK(BM_Ed25519Verify_OpenSsl);
