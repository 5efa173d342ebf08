#include "crypto/Ed25519.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ETWMonitorCommon/Utility/Sha2.h"
#include "crypto/pubkey/Edwards25519.h"

namespace {

struct Ed25519KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Ed25519DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Ed25519Key = std::unique_ptr<EVP_PKEY, Ed25519KeyFree>;

Ed25519Key ed25519PrivateKey(const std::uint8_t* seed) {
    return Ed25519Key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kEd25519SeedBytes));
}

bool ed25519RawPublicKey(EVP_PKEY* key, std::uint8_t* publicKey) {
    std::size_t length = kEd25519PublicKeyBytes;
    return EVP_PKEY_get_raw_public_key(key, publicKey, &length) == 1 &&
           length == kEd25519PublicKeyBytes;
}

// SHA-512 of R, the key as stored and the message, reduced modulo L.
bool ed25519Challenge(Scalar25519& k, const std::uint8_t* r, const std::uint8_t* publicKey,
                      const void* message, std::size_t length) {
    sha512_context hash;
    std::uint8_t digest[64];
    if (sha512_init(&hash) != 0 || sha512_update(&hash, r, 32) != 0 ||
        sha512_update(&hash, publicKey, kEd25519PublicKeyBytes) != 0 ||
        (length != 0 && sha512_update(&hash, message, length) != 0) ||
        sha512_final(&hash, digest, sizeof(digest)) != 0) {
        return false;
    }
    ReduceScalar25519(k, digest, sizeof(digest));
    return true;
}

// True for a point of the 8-torsion: the neutral point and the points of order 2, 4 and 8
// (either sign, as -P is small when P is). Under such a key [k]A takes at most eight values
// whatever the message, so R = the neutral point with S = 0 verifies a share of all messages
// that nobody signed; a small R lets one signature hold for several keys.
bool ed25519SmallOrder(const Point25519& point) {
    Point25519 multiple = point;
    for (int i = 0; i < 3; ++i) {
        PointDouble25519(multiple, multiple);
    }
    std::uint8_t encoded[32];
    EncodePoint25519(encoded, multiple);
    std::uint8_t notNeutral = static_cast<std::uint8_t>(encoded[0] ^ 1);
    for (std::size_t i = 1; i < sizeof(encoded); ++i) {
        notNeutral |= encoded[i];
    }
    return notNeutral == 0;
}

// R is otherwise never decoded: one that is no point, or not canonical, fails the comparison.
bool ed25519SmallOrderEncoding(const std::uint8_t* bytes) {
    Point25519 point;
    return DecodeNegatedPoint25519(point, bytes) != 0 && ed25519SmallOrder(point);
}

}  // namespace

void Ed25519PublicKey(const std::uint8_t* seed, std::uint8_t* publicKey) {
    const Ed25519Key key = ed25519PrivateKey(seed);
    if (!key || !ed25519RawPublicKey(key.get(), publicKey)) {
        std::memset(publicKey, 0, kEd25519PublicKeyBytes);
    }
}

void Ed25519Sign(const void* message, std::size_t length, const std::uint8_t* seed,
                 const std::uint8_t* publicKey, std::uint8_t* signature) {
    std::memset(signature, 0, kEd25519SignatureBytes);
    const Ed25519Key key = ed25519PrivateKey(seed);
    std::uint8_t ownKey[kEd25519PublicKeyBytes];
    if (!key || !ed25519RawPublicKey(key.get(), ownKey) ||
        CRYPTO_memcmp(ownKey, publicKey, kEd25519PublicKeyBytes) != 0) {
        return;
    }
    const std::unique_ptr<EVP_MD_CTX, Ed25519DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return;
    }
    // OpenSSL wants a non-null pointer even for the empty message.
    static const unsigned char kEmptyMessage = 0;
    const auto* bytes =
        message != nullptr ? static_cast<const unsigned char*>(message) : &kEmptyMessage;
    std::size_t signatureLength = kEd25519SignatureBytes;
    if (EVP_DigestSign(context.get(), signature, &signatureLength, bytes, length) != 1 ||
        signatureLength != kEd25519SignatureBytes) {
        std::memset(signature, 0, kEd25519SignatureBytes);
    }
}

int Ed25519Verify(const void* message, std::size_t length, const std::uint8_t* publicKey,
                  const std::uint8_t* signature) {
    if (publicKey == nullptr || signature == nullptr || (message == nullptr && length != 0)) {
        return -1;
    }
    if ((signature[kEd25519SignatureBytes - 1] & 0xE0) != 0) {
        return -1;
    }
    Point25519 negatedKey;
    if (DecodeNegatedPoint25519(negatedKey, publicKey) == 0 || ed25519SmallOrder(negatedKey) ||
        ed25519SmallOrderEncoding(signature)) {
        return -1;
    }
    Scalar25519 k, s;
    if (!ed25519Challenge(k, signature, publicKey, message, length)) {
        return -1;
    }
    ReduceScalar25519(s, signature + 32, 32);
    // [S]B - [k]A is R for a valid signature.
    Point25519 r;
    DoubleScalarMultiply25519(r, negatedKey, k, s);
    std::uint8_t encoded[32];
    EncodePoint25519(encoded, r);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < sizeof(encoded); ++i) {
        difference |= static_cast<std::uint8_t>(encoded[i] ^ signature[i]);
    }
    return difference == 0 ? 0 : -1;
}
