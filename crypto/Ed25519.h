#pragma once
// Ed25519 signature verification (RFC 8032, pure Ed25519 without context or prehash) over
// the system's OpenSSL. No state; any thread.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// 0 when `signature` (64 bytes: R, then S little-endian) is a valid signature of the
// message under `publicKey` (32 bytes), -1 otherwise. A signature whose S has any of its top
// three bits set is refused before any curve arithmetic: such an S is never below the group
// order, and refusing it outright keeps signatures from being malleable whatever the
// underlying library accepts. A key that does not decode to a curve point also gives -1.
// `message` may be null only when `length` is 0.
int Ed25519Verify(const void* message, std::size_t length, const std::uint8_t* publicKey,
                  const std::uint8_t* signature);
