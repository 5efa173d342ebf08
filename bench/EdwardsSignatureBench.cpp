// Ed25519 and Ed448 verification of a 256-byte message through the library's deformatters
// (the path certificate and signed-data code takes), beside OpenSSL's EVP_DigestVerify in the
// same binary; and Ed25519 key derivation and signing of the flat interface (crypto/Ed25519.h)
// beside OpenSSL's. Keys and signatures are made once by OpenSSL; ours must match them byte for
// byte before they are timed.
//
// Medians of 10 randomly interleaved repetitions (bench preset, 8-core machine under a load
// of about 16), CPU time: Ed25519 61 us ours against 123 us OpenSSL's; Ed448 239 us against
// 281 us. Ed25519 goes through the flat verifier's variable-time double-scalar multiplication
// over 51-bit limbs; Ed448 decodes two points (two inverse square roots, about 450 squarings
// each) and runs a wNAF double-scalar multiplication on the isogenous curve, in 56-bit limbs
// with Karatsuba products.
//
// Key derivation and signing, medians of 5 to 10 interleaved repetitions in three runs (bench
// preset, a shared machine under a load of 9 to 18), CPU time: the public key 25-26 us ours
// against 46-50 us OpenSSL's, which builds its key object from the seed (that is what derives
// the key there); signing 53-56 us against 45-46 us with OpenSSL's key made once. Our signing
// runs two constant-time fixed-base multiplications (64 mixed additions, each over a masked
// scan of a whole group of the 24 KB table), one to derive the seed's own key and refuse any
// other, one for R; OpenSSL's runs one. In the same runs the deformatter here and the flat
// verifier (Ed25519Bench.cpp) took 86-89 us against OpenSSL's 119-121 us, on a machine slower
// than for the figures above: the tree before the module had a SHA-512 of its own measured
// 85-87 us beside it, the 1-2 us between them within the noise.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/Ed25519.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/Ed25519Signature.h"
#include "crypto/pubkey/Ed448Signature.h"

namespace {

struct EdwardsBenchKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EdwardsBenchDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EdwardsBenchKey = std::unique_ptr<EVP_PKEY, EdwardsBenchKeyFree>;
using EdwardsBenchContext = std::unique_ptr<EVP_MD_CTX, EdwardsBenchDigestFree>;

struct EdwardsBenchInput {
    std::vector<std::uint8_t> seed;
    EdwardsBenchKey publicKey;
    std::vector<std::uint8_t> rawKey;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> message;
};

// A key of the OpenSSL type from a fixed seed, and its signature of a fixed message.
EdwardsBenchInput makeEdwardsBenchInput(int type, std::size_t seedBytes, std::size_t keyBytes,
                                        std::size_t signatureBytes) {
    EdwardsBenchInput made;
    std::uint32_t x = 11;
    const auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(x >> 24);
    };
    made.seed.resize(seedBytes);
    for (std::uint8_t& byte : made.seed) {
        byte = next();
    }
    const std::vector<std::uint8_t>& seed = made.seed;
    made.message.resize(256);
    for (std::uint8_t& byte : made.message) {
        byte = next();
    }
    const EdwardsBenchKey privateKey(
        EVP_PKEY_new_raw_private_key(type, nullptr, seed.data(), seed.size()));
    made.rawKey.resize(keyBytes);
    std::size_t length = keyBytes;
    EVP_PKEY_get_raw_public_key(privateKey.get(), made.rawKey.data(), &length);
    made.publicKey.reset(
        EVP_PKEY_new_raw_public_key(type, nullptr, made.rawKey.data(), made.rawKey.size()));
    const EdwardsBenchContext context(EVP_MD_CTX_new());
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, privateKey.get());
    made.signature.resize(signatureBytes);
    length = signatureBytes;
    EVP_DigestSign(context.get(), made.signature.data(), &length, made.message.data(),
                   made.message.size());
    return made;
}

const EdwardsBenchInput& ed25519BenchKeys() {
    static const EdwardsBenchInput input = makeEdwardsBenchInput(EVP_PKEY_ED25519, 32, 32, 64);
    return input;
}

const EdwardsBenchInput& ed448BenchKeys() {
    static const EdwardsBenchInput input = makeEdwardsBenchInput(EVP_PKEY_ED448, 57, 57, 114);
    return input;
}

ByteArray edwardsBenchBytes(const std::vector<std::uint8_t>& bytes) {
    ByteArray array;
    array.assignBytes(static_cast<int64_t>(bytes.size()), bytes.data());
    return array;
}

template <typename Key, typename Deformatter>
void verifyThroughDeformatter(benchmark::State& state, const EdwardsBenchInput& input) {
    // The factory answers an empty pointer when memory runs out.
    CountedPtr<Key> key = RefCountObj<Key>::create();
    if (!key ||
        !key->SetPublicKey(input.rawKey.data(), static_cast<int64_t>(input.rawKey.size()))) {
        state.SkipWithError("the key could not be made");
        return;
    }
    Deformatter deformatter{CountedPtr<AsymmetricAlgorithm>(key)};
    const ByteArray message = edwardsBenchBytes(input.message);
    const ByteArray signature = edwardsBenchBytes(input.signature);
    if (!deformatter.VerifySignature(message, signature)) {
        state.SkipWithError("the signature does not verify");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(deformatter.VerifySignature(message, signature));
    }
}

void verifyThroughOpenSsl(benchmark::State& state, const EdwardsBenchInput& input) {
    const EdwardsBenchContext context(EVP_MD_CTX_new());
    for (auto _ : state) {
        // A one-shot EdDSA context is initialised again for every message.
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, input.publicKey.get());
        benchmark::DoNotOptimize(EVP_DigestVerify(context.get(), input.signature.data(),
                                                  input.signature.size(), input.message.data(),
                                                  input.message.size()));
    }
}

void BM_Ed25519Deformatter_Ours(benchmark::State& state) {
    verifyThroughDeformatter<Ed25519Algorithm, ED25519SignatureDeformatter>(state,
                                                                            ed25519BenchKeys());
}

void BM_Ed25519Deformatter_OpenSsl(benchmark::State& state) {
    verifyThroughOpenSsl(state, ed25519BenchKeys());
}

void BM_Ed448Deformatter_Ours(benchmark::State& state) {
    verifyThroughDeformatter<Ed448Algorithm, ED448SignatureDeformatter>(state, ed448BenchKeys());
}

void BM_Ed448Deformatter_OpenSsl(benchmark::State& state) {
    verifyThroughOpenSsl(state, ed448BenchKeys());
}

void BM_Ed25519PublicKey_Ours(benchmark::State& state) {
    const std::vector<std::uint8_t>& seed = ed25519BenchKeys().seed;
    std::uint8_t publicKey[kEd25519PublicKeyBytes];
    Ed25519PublicKey(seed.data(), publicKey);
    if (std::vector<std::uint8_t>(publicKey, publicKey + sizeof(publicKey)) !=
        ed25519BenchKeys().rawKey) {
        state.SkipWithError("the key is not OpenSSL's");
        return;
    }
    for (auto _ : state) {
        Ed25519PublicKey(seed.data(), publicKey);
        benchmark::DoNotOptimize(publicKey);
    }
}

void BM_Ed25519PublicKey_OpenSsl(benchmark::State& state) {
    const std::vector<std::uint8_t>& seed = ed25519BenchKeys().seed;
    std::uint8_t publicKey[kEd25519PublicKeyBytes];
    for (auto _ : state) {
        // Making the key from the seed derives its public key.
        const EdwardsBenchKey key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        std::size_t length = sizeof(publicKey);
        EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length);
        benchmark::DoNotOptimize(publicKey);
    }
}

void BM_Ed25519Sign_Ours(benchmark::State& state) {
    const EdwardsBenchInput& input = ed25519BenchKeys();
    const std::vector<std::uint8_t>& seed = input.seed;
    std::uint8_t signature[kEd25519SignatureBytes];
    Ed25519Sign(input.message.data(), input.message.size(), seed.data(), input.rawKey.data(),
                signature);
    if (std::vector<std::uint8_t>(signature, signature + sizeof(signature)) != input.signature) {
        state.SkipWithError("the signature is not OpenSSL's");
        return;
    }
    for (auto _ : state) {
        Ed25519Sign(input.message.data(), input.message.size(), seed.data(), input.rawKey.data(),
                    signature);
        benchmark::DoNotOptimize(signature);
    }
}

void BM_Ed25519Sign_OpenSsl(benchmark::State& state) {
    const EdwardsBenchInput& input = ed25519BenchKeys();
    const std::vector<std::uint8_t>& seed = input.seed;
    const EdwardsBenchKey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    const EdwardsBenchContext context(EVP_MD_CTX_new());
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

BENCHMARK(BM_Ed25519Deformatter_Ours);
BENCHMARK(BM_Ed25519Deformatter_OpenSsl);
BENCHMARK(BM_Ed448Deformatter_Ours);
BENCHMARK(BM_Ed448Deformatter_OpenSsl);
BENCHMARK(BM_Ed25519PublicKey_Ours);
BENCHMARK(BM_Ed25519PublicKey_OpenSsl);
BENCHMARK(BM_Ed25519Sign_Ours);
BENCHMARK(BM_Ed25519Sign_OpenSsl);
