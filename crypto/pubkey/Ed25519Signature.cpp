/*
 * Checks Ed25519 signatures by testing the lengths, passing raw pointers to the flat verifier and
 * turning its verdict into 1 or 0 for the key and a bool for the deformatter.
 */
#include "crypto/pubkey/Ed25519Signature.h"

#include <cstddef>

#include "crypto/Ed25519.h"

int Ed25519Algorithm::VerifySignature(const ByteArray& message,
                                      const ByteArray& signature) const noexcept {
    if (signature.length() != kSignatureBytes || message.isEmpty() || message.data() == nullptr) {
        return 0;
    }
    const int verdict = Ed25519Verify(message.data(), static_cast<std::size_t>(message.length()),
                                      GetPublicKey(), signature.data());
    // The flat function answers 0 for a match, so the sense flips here.
    return verdict == 0 ? 1 : 0;
}

bool ED25519SignatureDeformatter::VerifySignature(const ByteArray& message,
                                                  const ByteArray& signature) noexcept {
    const Ed25519Algorithm* key = heldKey();
    return key != nullptr && key->VerifySignature(message, signature) == 1;
}
