// Ed25519 verification and signing of a 256-byte message (the size of a signed cloud reply),
// ours beside OpenSSL's EVP_DigestVerify and EVP_DigestSign in the same binary.
//
// Ed25519Verify is our own variable-time double-scalar multiplication over 51-bit limbs; it
// ran at about two thirds of OpenSSL's verification time (57 against 88 CPU-us, medians of 5
// interleaved repetitions on a loaded 8-core machine, bench preset). Ed25519Sign builds the
// OpenSSL key from the seed on every call, which derives the public key (a fixed-base
// multiplication) so that a key that is not the seed's is refused, and then signs: about
// twice the cost of signing with a key made once (70 against 33 CPU-us).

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

void BM_Ed25519Sign_Ours(benchmark::State& state) {
    const Ed25519BenchInput& input = ed25519BenchInput();
    std::uint8_t signature[kEd25519SignatureBytes];
    for (auto _ : state) {
        Ed25519Sign(input.message.data(), input.message.size(), input.seed, input.publicKey,
                    signature);
        benchmark::DoNotOptimize(signature);
    }
}

void BM_Ed25519Sign_OpenSsl(benchmark::State& state) {
    const Ed25519BenchInput& input = ed25519BenchInput();
    const std::unique_ptr<EVP_PKEY, Ed25519BenchKeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, input.seed, kEd25519SeedBytes));
    const std::unique_ptr<EVP_MD_CTX, Ed25519BenchDigestFree> context(EVP_MD_CTX_new());
    std::uint8_t signature[kEd25519SignatureBytes];
    for (auto _ : state) {
        std::size_t length = sizeof(signature);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &length, input.message.data(),
                       input.message.size());
        benchmark::DoNotOptimize(signature);
    }
}

}  // namespace

BENCHMARK(BM_Ed25519Verify_Ours);
BENCHMARK(BM_Ed25519Verify_OpenSsl);
BENCHMARK(BM_Ed25519Sign_Ours);
BENCHMARK(BM_Ed25519Sign_OpenSsl);
