#pragma once
// What the Ed25519 and Ed448 keys and deformatters share: a key that holds the raw RFC 8032
// encoding of a public point, and a deformatter that holds a counted reference to a key of its
// own family and ignores hash ids and scheme parameters (these schemes hash the message
// itself). The concrete classes are in Ed25519Signature.h and Ed448Signature.h.
//
// Threads: a key is filled once and then only read; `SetKey` must not run while the same
// deformatter verifies.

#include <cstdint>
#include <cstring>

#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"

template <int32_t KeyBytes, int32_t Family>
class EdwardsAlgorithm : public AsymmetricAlgorithm {
public:
    static constexpr int32_t kPublicKeyBytes = KeyBytes;
    static constexpr int32_t kAlgorithmType = Family;

    // The size counts bytes: only the encoding's length.
    bool IsValidKeySize(int32_t size) const noexcept override { return size == KeyBytes; }
    int32_t GetAlgorithmType() const noexcept override { return Family; }

    // Copies the key's encoding; false, changing nothing, for any other length. The key size
    // is left as it is (a key made from a certificate reports 0).
    bool SetPublicKey(const void* bytes, int64_t length) noexcept {
        if (bytes == nullptr || length != KeyBytes) {
            return false;
        }
        std::memcpy(publicKey_, bytes, sizeof(publicKey_));
        return true;
    }
    // All zero until a key is set.
    const std::uint8_t* GetPublicKey() const noexcept { return publicKey_; }

private:
    std::uint8_t publicKey_[KeyBytes] = {};
};

template <typename Key>
class EdwardsSignatureDeformatter : public AsymmetricSignatureDeformatter {
public:
    void SetHashAlgorithm(uint32_t) noexcept override {}
    void SetPssParameters(const CountedPtr<RsaPssParams>&) noexcept override {}
    // Takes a non-empty key of the family; anything else leaves the held key in place.
    void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept override {
        if (!key || key->GetAlgorithmType() != Key::kAlgorithmType) {
            return;
        }
        const auto* edKey = dynamic_cast<const Key*>(key.get());
        if (edKey == nullptr) {
            return;
        }
        key_ = key;
        edKey_ = edKey;
    }
    // The hash-object form verifies the finished digest as an ordinary message.
    using AsymmetricSignatureDeformatter::VerifySignature;

protected:
    EdwardsSignatureDeformatter() noexcept = default;
    explicit EdwardsSignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
        EdwardsSignatureDeformatter::SetKey(key);
    }
    // The held key; null when none is held.
    const Key* heldKey() const noexcept { return edKey_; }

private:
    CountedPtr<AsymmetricAlgorithm> key_;
    // The same object as `key_`, as the class it was checked to be.
    const Key* edKey_ = nullptr;
};
