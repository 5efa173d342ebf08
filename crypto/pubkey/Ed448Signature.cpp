/*
 * Verifies Ed448 signatures by hashing the domain prefix, R, the key and the message into a scalar
 * k and comparing [S]B - [k]A with R as points. The namespace function works on raw pointers and
 * cannot see how long the signature is, so the deformatter checks that length, and that a key is
 * held, before calling it.
 */
#include "crypto/pubkey/Ed448Signature.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/Sha3.h"
#include "crypto/pubkey/Edwards448.h"

namespace ED_448 {

namespace {

// dom4(0, empty context) of RFC 8032: the prefix, then the pre-hash flag and the context
// length.
const std::uint8_t kEd448DomPrefix[8] = {'S', 'i', 'g', 'E', 'd', '4', '4', '8'};
const std::uint8_t kEd448DomFlags[2] = {0x00, 0x00};

// S below L, compared from the most significant byte down.
bool ed448ScalarInRange(const std::uint8_t* s) {
    // The bytes are little-endian, so index 56 is the most significant. The first difference
    // decides, and S equal to L runs through the loop and is refused.
    for (int i = 56; i >= 0; --i) {
        if (s[i] != kOrder448Bytes[i]) {
            return s[i] < kOrder448Bytes[i];
        }
    }
    return false;
}

}  // namespace

bool VerifySignature(const std::uint8_t* signature, const std::uint8_t* publicKey,
                     const void* message, std::size_t length) noexcept {
    if (signature == nullptr || publicKey == nullptr || message == nullptr || length == 0) {
        return false;
    }
    const std::uint8_t* r = signature;
    const std::uint8_t* s = signature + kPublicKeyBytes;
    // S + L gives the same multiple of B as S, so without this test a signature would have a
    // second accepted form.
    if (!ed448ScalarInRange(s)) {
        return false;
    }
    Point448 a, expected;
    if (!DecodePointWithRatio(a, publicKey) || !DecodePointWithRatio(expected, r)) {
        return false;
    }

    sha3_context hash;
    std::uint8_t digest[2 * kPublicKeyBytes];
    // The order of the updates is part of the scheme: any swap yields another k, and valid
    // signatures would no longer match. R and the key go in as received, not re-encoded.
    if (shake256_init(&hash) != 0 ||
        shake256_update(&hash, kEd448DomPrefix, sizeof(kEd448DomPrefix)) != 0 ||
        shake256_update(&hash, kEd448DomFlags, sizeof(kEd448DomFlags)) != 0 ||
        shake256_update(&hash, r, kPublicKeyBytes) != 0 ||
        shake256_update(&hash, publicKey, kPublicKeyBytes) != 0 ||
        shake256_update(&hash, message, length) != 0 ||
        shake256_final(&hash, digest, sizeof(digest)) != 0) {
        return false;
    }
    Scalar448 k, negatedK, sScalar;
    ScalarDecodeLong(k, digest, sizeof(digest));
    // 0 - k is -k modulo L, which lets one combined multiplication add where the equation
    // subtracts.
    ScalarSubtract(negatedK, kScalar448Zero, k);
    ScalarDecodeLong(sScalar, s, kPublicKeyBytes);

    // [S]B - [k]A is R for a valid signature, up to the 4-torsion that decoding maps away.
    Point448 computed;
    DoubleScalarMultiplyBase(computed, sScalar, a, negatedK);
    return PointEqual(computed, expected);
}

}  // namespace ED_448

bool ED448SignatureDeformatter::VerifySignature(const ByteArray& message,
                                                const ByteArray& signature) noexcept {
    const Ed448Algorithm* key = heldKey();
    if (key == nullptr || signature.length() != static_cast<int64_t>(ED_448::kSignatureBytes) ||
        message.isEmpty()) {
        return false;
    }
    std::uint8_t copy[ED_448::kSignatureBytes];
    // Copies a fixed number of bytes and so relies on the length test above.
    std::memcpy(copy, signature.data(), sizeof(copy));
    return ED_448::VerifySignature(copy, key->GetPublicKey(), message.data(),
                                   static_cast<std::size_t>(message.length()));
}
