#pragma once
// Ed25519 (RFC 8032, pure Ed25519 with no context) in the key-and-deformatter model of
// AsymmetricAlgorithm.h: `Ed25519Algorithm` holds a raw 32-byte public key and
// `ED25519SignatureDeformatter` checks a signature over the signed message itself (not a
// digest of it). Verification only.
//
// The check is that of `Ed25519Verify` (crypto/Ed25519.h): cofactorless, on encodings, S taken
// modulo L when its top three bits are clear (so S and S + L verify alike), the key's y read
// modulo p and hashed as stored, keys and R of small order refused, of mixed order not. Unlike
// the flat interface, an empty message is never valid here.
//
// Threads: a key is filled once and then only read, so any number of threads may verify with
// it; `SetKey` must not run while the same deformatter verifies.

#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/EdwardsAlgorithm.h"

class Ed25519Algorithm final : public EdwardsAlgorithm<32, kAlgorithmTypeEd25519> {
public:
    static constexpr int32_t kSignatureBytes = 64;

    // 1 when `signature` (64 bytes: R, then S little-endian) is valid for the non-empty
    // `message` under this key, 0 otherwise.
    int VerifySignature(const ByteArray& message, const ByteArray& signature) const noexcept;
};

class ED25519SignatureDeformatter final : public EdwardsSignatureDeformatter<Ed25519Algorithm> {
public:
    ED25519SignatureDeformatter() noexcept = default;
    explicit ED25519SignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept
        : EdwardsSignatureDeformatter(key) {}

    // `message` is the signed message. False without a key.
    bool VerifySignature(const ByteArray& message, const ByteArray& signature) noexcept override;
    using EdwardsSignatureDeformatter::VerifySignature;
};
