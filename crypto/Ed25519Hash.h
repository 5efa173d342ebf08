#pragma once
// The Ed25519 module's own incremental SHA-512 (FIPS 180-4), over a state in the caller's
// frame. Key derivation and signing hash the seed and the secret prefix through it, so it holds
// secrets: `Ed25519HashFinal` wipes the whole state, and a state abandoned before its final is
// the caller's to wipe (`SecureZero`). The block function is the portable one of the SHA-2
// family (`sha512_blocks`), never libcrypto's.
//
// No allocation, nothing shared: one thread per state at a time; any number of states at once.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kEd25519HashBytes = 64;
inline constexpr std::size_t kEd25519HashBlockBytes = 128;

struct Ed25519HashState {
    std::uint64_t chain[8];
    // Bits hashed in whole blocks, a 128-bit count: low word first; the high word counts the
    // wraps of the low one.
    std::uint64_t bitCount[2];
    std::uint32_t pending;  // bytes waiting in `block`
    std::uint8_t block[kEd25519HashBlockBytes];
};

// The standard initial hash value and nothing hashed.
void Ed25519HashInit(Ed25519HashState& state);
// Absorbs `length` bytes; `data` may be null only when `length` is 0.
void Ed25519HashUpdate(Ed25519HashState& state, const void* data, std::size_t length);
// Pads, writes the 64-byte digest and wipes the state; initialise it again to hash more.
void Ed25519HashFinal(Ed25519HashState& state, std::uint8_t digest[kEd25519HashBytes]);
