#pragma once
// Ed25519 host services of the update engine's restricted entry (2074-2076) over
// crypto/Ed25519.h. The keys and seeds are the caller's; nothing is kept.
//
// Lengths are byte counts. Arguments are checked before any work: a null pointer that is
// needed, or a length other than 32 (seeds and keys) or 64 (signatures), answers 7010 with
// nothing written. A message may be null only with length 0. Reentrant.

#include <cstdint>

// Writes the 32-byte public key of the 32-byte seed (2074). 5000 when the key cannot be
// derived.
std::uint32_t HostEd25519PublicKey(const std::uint8_t* seed, std::uint64_t seedLength,
                                   std::uint8_t* publicKey, std::uint64_t keyLength);

// Writes the 64-byte signature of the message (2075). `publicKey` must be the seed's own: any
// other key answers 7010, since a signature under a wrong key gives the secret away. 5000 when
// signing fails.
std::uint32_t HostEd25519Sign(const void* message, std::uint64_t messageLength,
                              const std::uint8_t* seed, std::uint64_t seedLength,
                              const std::uint8_t* publicKey, std::uint64_t keyLength,
                              std::uint8_t* signature, std::uint64_t signatureLength);

// Stores 1 in `verdict` when the signature is valid, else 0; the check ran, so the answer is 0
// either way (2076).
std::uint32_t HostEd25519Verify(const void* message, std::uint64_t messageLength,
                                const std::uint8_t* publicKey, std::uint64_t keyLength,
                                const std::uint8_t* signature, std::uint64_t signatureLength,
                                std::uint8_t* verdict);
