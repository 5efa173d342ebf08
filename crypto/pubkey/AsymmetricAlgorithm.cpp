/*
 * Gives the key base its size setter and reduces the hash-object form of signature checking to the
 * digest form that the families implement.
 */
#include "crypto/pubkey/AsymmetricAlgorithm.h"

bool AsymmetricAlgorithm::SetKeySize(int32_t size) noexcept {
    const bool valid = IsValidKeySize(size);
    if (valid) {
        keySize_ = size;
    }
    return valid;
}

bool AsymmetricSignatureDeformatter::VerifySignature(HashAlgorithm* hash,
                                                     const ByteArray& signature) noexcept {
    if (hash == nullptr) {
        return false;
    }
    // Recorded before the digest is looked at, so the id stays replaced even when this call then
    // answers false.
    SetHashAlgorithm(hash->GetAlgorithmId());
    const uint32_t size = hash->GetHashSize();
    const unsigned char* bytes = hash->GetHash();
    ByteArray digest;
    if (size == 0 || bytes == nullptr || !digest.assignBytes(size, bytes)) {
        return false;
    }
    return VerifySignature(digest, signature);
}
