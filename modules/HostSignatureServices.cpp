#include "modules/HostSignatureServices.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/Ed25519.h"
#include "legacy/HostResultCodes.h"

namespace {

bool messageUsable(const void* message, std::uint64_t length) {
    return message != nullptr || length == 0;
}

// Neither the derivation nor the signing can fail on inputs of the right sizes; zeros are still
// refused, so that a fault never passes on as a key or a signature. No public key and no R of a
// signature can be zero: it would encode a point of order 4, and both are multiples of the base
// point.
template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes, std::size_t count) {
    return std::all_of(bytes.begin(), bytes.begin() + count, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::uint32_t HostEd25519PublicKey(const std::uint8_t* seed, std::uint64_t seedLength,
                                   std::uint8_t* publicKey, std::uint64_t keyLength) {
    if (seed == nullptr || publicKey == nullptr || seedLength != kEd25519SeedBytes ||
        keyLength != kEd25519PublicKeyBytes) {
        return host_result::kInvalidArgument;
    }
    std::array<std::uint8_t, kEd25519PublicKeyBytes> key{};
    Ed25519PublicKey(seed, key.data());
    if (allZero(key, key.size())) {
        return host_result::kFailure;
    }
    std::memcpy(publicKey, key.data(), key.size());
    return host_result::kOk;
}

std::uint32_t HostEd25519Sign(const void* message, std::uint64_t messageLength,
                              const std::uint8_t* seed, std::uint64_t seedLength,
                              const std::uint8_t* publicKey, std::uint64_t keyLength,
                              std::uint8_t* signature, std::uint64_t signatureLength) {
    if (!messageUsable(message, messageLength) || seed == nullptr || publicKey == nullptr ||
        signature == nullptr || seedLength != kEd25519SeedBytes ||
        keyLength != kEd25519PublicKeyBytes || signatureLength != kEd25519SignatureBytes) {
        return host_result::kInvalidArgument;
    }
    std::array<std::uint8_t, kEd25519PublicKeyBytes> ownKey{};
    Ed25519PublicKey(seed, ownKey.data());
    if (allZero(ownKey, ownKey.size())) {
        return host_result::kFailure;
    }
    // Signing under another key would give a signature of zeros, which no one accepts: a
    // failure the caller must hear of rather than a signature it passes on.
    if (std::memcmp(ownKey.data(), publicKey, ownKey.size()) != 0) {
        return host_result::kInvalidArgument;
    }
    std::array<std::uint8_t, kEd25519SignatureBytes> made{};
    Ed25519Sign(message, static_cast<std::size_t>(messageLength), seed, publicKey, made.data());
    if (allZero(made, kEd25519PublicKeyBytes)) {
        return host_result::kFailure;
    }
    std::memcpy(signature, made.data(), made.size());
    return host_result::kOk;
}

std::uint32_t HostEd25519Verify(const void* message, std::uint64_t messageLength,
                                const std::uint8_t* publicKey, std::uint64_t keyLength,
                                const std::uint8_t* signature, std::uint64_t signatureLength,
                                std::uint8_t* verdict) {
    if (!messageUsable(message, messageLength) || publicKey == nullptr || signature == nullptr ||
        verdict == nullptr || keyLength != kEd25519PublicKeyBytes ||
        signatureLength != kEd25519SignatureBytes) {
        return host_result::kInvalidArgument;
    }
    *verdict =
        Ed25519Verify(message, static_cast<std::size_t>(messageLength), publicKey, signature) == 0
            ? 1
            : 0;
    return host_result::kOk;
}
