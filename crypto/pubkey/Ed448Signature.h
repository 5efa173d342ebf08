#pragma once
// Ed448 (RFC 8032, pure Ed448 with an empty context) in the key-and-deformatter model of
// AsymmetricAlgorithm.h: `Ed448Algorithm` holds a raw 57-byte public key and
// `ED448SignatureDeformatter` checks a signature over the signed message itself (not a digest
// of it). Verification only, over the arithmetic of Edwards448.h.
//
// The check is strict about encodings and cofactored:
// - S must be below the group order L (S = L is refused);
// - the key and R must decode: y below p, no bit but the sign set in their last byte, a y
//   that has an x, and not x = 0 (the neutral point and y = -1 are refused);
// - the equation holds when [4][S]B = [4]R + [4][k]A, so keys and R of order 4 (y = 0) are
//   not refused;
// - the message must not be empty.
//
// Threads: a key is filled once and then only read, so any number of threads may verify with
// it; `SetKey` must not run while the same deformatter verifies.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/EdwardsAlgorithm.h"

namespace ED_448 {

inline constexpr std::size_t kPublicKeyBytes = 57;
inline constexpr std::size_t kSignatureBytes = 114;

// True when `signature` (114 bytes: R, then S little-endian) is a valid signature of the
// `length` bytes at `message` under `publicKey` (57 bytes). False for a null message or a
// length of 0.
bool VerifySignature(const std::uint8_t* signature, const std::uint8_t* publicKey,
                     const void* message, std::size_t length) noexcept;

}  // namespace ED_448

class Ed448Algorithm final
    : public EdwardsAlgorithm<static_cast<int32_t>(ED_448::kPublicKeyBytes), kAlgorithmTypeEd448> {
};

class ED448SignatureDeformatter final : public EdwardsSignatureDeformatter<Ed448Algorithm> {
public:
    ED448SignatureDeformatter() noexcept = default;
    explicit ED448SignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept
        : EdwardsSignatureDeformatter(key) {}

    // `message` is the signed message. False without a key, for a signature of any length
    // but 114 and for an empty message.
    bool VerifySignature(const ByteArray& message, const ByteArray& signature) noexcept override;
    using EdwardsSignatureDeformatter::VerifySignature;
};
