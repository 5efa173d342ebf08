#pragma once
// Ed25519 (RFC 8032, pure Ed25519 without context or prehash) on flat byte buffers: 32-byte
// seeds, 32-byte public keys and 64-byte signatures. No state; any thread.
//
// All three are this library's own, over the arithmetic of crypto/pubkey/Edwards25519.h and the
// module's own SHA-512 (crypto/Ed25519Hash.h). Verification is more lenient than the strictest
// reading of the standard in the ways listed at `Ed25519Verify`; peers whose signatures it
// accepts rely on that. Key derivation and signing handle secrets: they run in constant time
// (the fixed-base multiplication of crypto/Ed25519BaseMultiples.h, reductions that select by
// masks) and wipe the copies of the seed's expansion and of the nonce they make.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The public key (32 bytes) of the seed (32 bytes).
void Ed25519PublicKey(const std::uint8_t* seed, std::uint8_t* publicKey);

// The signature (64 bytes) of the message under the seed. `publicKey` must be the seed's own:
// the signature hashes the public key, and two signatures of one message under two different
// keys give away the secret scalar, so any other key gives a signature of 64 zero bytes,
// which verifies under neither key. `message` may be null only when `length` is 0.
void Ed25519Sign(const void* message, std::size_t length, const std::uint8_t* seed,
                 const std::uint8_t* publicKey, std::uint8_t* signature);

// 0 when `signature` (64 bytes: R, then S little-endian) is a valid signature of the
// message under `publicKey` (32 bytes), -1 otherwise. The check is the cofactorless equation
// [S]B = R + [k]A compared on encodings, with these choices:
// - a signature whose S has any of its top three bits set is refused before any curve
//   arithmetic; any smaller S counts modulo the group order, so S and S + L verify alike;
// - the key's y is its low 255 bits and need not be below p (y >= p is read as y - p), but
//   the key is hashed as stored; x = 0 with the sign bit set is taken as x = 0;
// - R is decoded only to refuse it when it is of small order (see below); a non-canonical
//   encoding of R never verifies;
// - keys and R of small order (the neutral point and the points of order 2, 4 and 8, in any
//   encoding) are refused; those of mixed order are not; the message may be empty.
// A key that is no curve point gives -1. `message` may be null only when `length` is 0.
int Ed25519Verify(const void* message, std::size_t length, const std::uint8_t* publicKey,
                  const std::uint8_t* signature);
