#pragma once
// The signature check of signed update payloads (version files, update files, repository
// files): an OpenPGP signed stream whose signer's key must be certified by the one trusted
// key of the update engine, an RSA key with a 2048-bit modulus and its key ID.
//
// The trusted key is the certifying key of the signed-container trust (SignedContainerTrust.h),
// a setting of the system without a built-in value: until one is set every check fails. A
// check reads the key that is set when it starts; setting and clearing are safe from any
// thread.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "legacy/text/SignedContainerTrust.h"

struct UpdateTrustedKey {
    std::vector<unsigned char> modulus;   // big-endian, 2048 bits
    std::vector<unsigned char> exponent;  // big-endian
    std::array<unsigned char, 8> keyId{};
};

// Sets the certifying key of the process's signed-container trust, keeping its signers: false,
// leaving the previous one, for a modulus that is not 2048 bits long or an unusable exponent.
bool SetUpdateTrustedKey(const UpdateTrustedKey& key);
// Clears the whole signed-container trust.
void ClearUpdateTrustedKey();

// True when the data is a signed stream that the trusted key vouches for; the payload's
// place in the data is stored through the out pointers (0 and 0 otherwise). `verifier`
// names the key to check against instead of the process's one; null takes the setting.
bool VerifySignedBuffer(const void* data, std::uint64_t length, std::uint64_t* payloadOffset,
                        std::uint64_t* payloadLength, const UpdateTrustedKey* verifier = nullptr);
// The same with the expected signer of `kind` (SignedContainerTrust.h) when no verifier is given.
bool VerifySignedBufferOf(SignedContainerKind kind, const void* data, std::uint64_t length,
                          std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                          const UpdateTrustedKey* verifier = nullptr);
// The same for a file, opened for reading with a shared lock.
bool VerifySignedFile(const char* path, std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                      const UpdateTrustedKey* verifier = nullptr);
