#include "crypto/Ed25519.h"

#include <cstring>

#include "crypto/Ed25519BaseMultiples.h"
#include "crypto/Ed25519Hash.h"
#include "crypto/core/SecureZero.h"
#include "crypto/pubkey/Edwards25519.h"

namespace {

using Ed25519Wide = unsigned __int128;

constexpr std::uint64_t kEd25519LimbMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kEd25519TopLimbMask = (std::uint64_t{1} << 40) - 1;

// The seed's SHA-512, clamped: the secret scalar a (reduced modulo L) and the nonce prefix.
struct Ed25519ExpandedSeed {
    Scalar25519 scalar;
    std::uint8_t prefix[32];
};

void ed25519ExpandSeed(Ed25519ExpandedSeed& out, const std::uint8_t* seed) {
    Ed25519HashState hash;
    Ed25519HashInit(hash);
    Ed25519HashUpdate(hash, seed, kEd25519SeedBytes);
    std::uint8_t digest[kEd25519HashBytes];
    Ed25519HashFinal(hash, digest);
    digest[0] &= 248;
    digest[31] &= 127;
    digest[31] |= 64;
    ReduceScalar25519(out.scalar, digest, 32);
    std::memcpy(out.prefix, digest + 32, sizeof(out.prefix));
    SecureZero(digest, sizeof(digest));
}

void ed25519Wipe(Ed25519ExpandedSeed& expanded) {
    SecureZero(&expanded, sizeof(expanded));
}

// The encoding of scalar * B.
void ed25519EncodeMultiple(std::uint8_t out[32], const Scalar25519& scalar) {
    Point25519 point;
    Ed25519ScalarMultiplyBase(point, Ed25519BaseMultiples(), scalar);
    EncodePoint25519(out, point);
    SecureZero(&point, sizeof(point));
}

// SHA-512 of the parts in order, reduced modulo L.
void ed25519HashToScalar(Scalar25519& out, const void* first, std::size_t firstLength,
                         const void* second, std::size_t secondLength, const void* message,
                         std::size_t length) {
    Ed25519HashState hash;
    Ed25519HashInit(hash);
    Ed25519HashUpdate(hash, first, firstLength);
    Ed25519HashUpdate(hash, second, secondLength);
    Ed25519HashUpdate(hash, message, length);
    std::uint8_t digest[kEd25519HashBytes];
    Ed25519HashFinal(hash, digest);
    ReduceScalar25519(out, digest, sizeof(digest));
    SecureZero(digest, sizeof(digest));
}

// (a * b + c) modulo L for reduced a, b and c, in constant time: the full product is reduced by
// Barrett's method, the sum is carried limb by limb and L comes off once by a mask.
void ed25519MultiplyAdd(Scalar25519& out, const Scalar25519& a, const Scalar25519& b,
                        const Scalar25519& c) {
    Ed25519Wide column[9] = {};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            column[i + j] += Ed25519Wide(a.v[i]) * b.v[j];
        }
    }
    // The product (below 2^506) in ten limbs of 56 bits.
    std::uint64_t limb[10];
    Ed25519Wide carry = 0;
    for (int k = 0; k < 9; ++k) {
        carry += column[k];
        limb[k] = static_cast<std::uint64_t>(carry) & kEd25519LimbMask;
        carry >>= 56;
    }
    limb[9] = static_cast<std::uint64_t>(carry);
    // Its low 264 bits, and its bits from 248 up.
    Scalar25519 low, high, product;
    for (int i = 0; i < 4; ++i) {
        low.v[i] = limb[i];
    }
    low.v[4] = limb[4] & kEd25519TopLimbMask;
    for (int i = 0; i < 5; ++i) {
        high.v[i] = ((limb[4 + i] >> 24) | (limb[5 + i] << 32)) & kEd25519LimbMask;
    }
    BarrettReduce25519(product, high, low);

    std::uint64_t sumCarry = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t sum = product.v[i] + c.v[i] + sumCarry;
        out.v[i] = sum & kEd25519LimbMask;
        sumCarry = sum >> 56;
    }
    out.v[4] = product.v[4] + c.v[4] + sumCarry;
    Scalar25519SubtractOrderOnce(out);
    SecureZero(column, sizeof(column));
    SecureZero(limb, sizeof(limb));
    SecureZero(&low, sizeof(low));
    SecureZero(&high, sizeof(high));
    SecureZero(&product, sizeof(product));
}

// 1 when the 32 bytes are equal. Every byte is compared and the verdict taken once, so the time
// tells nothing of where two encodings differ.
int ed25519Equal32(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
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
    Ed25519ExpandedSeed expanded;
    ed25519ExpandSeed(expanded, seed);
    ed25519EncodeMultiple(publicKey, expanded.scalar);
    ed25519Wipe(expanded);
}

void Ed25519Sign(const void* message, std::size_t length, const std::uint8_t* seed,
                 const std::uint8_t* publicKey, std::uint8_t* signature) {
    Ed25519ExpandedSeed expanded;
    ed25519ExpandSeed(expanded, seed);
    std::uint8_t ownKey[kEd25519PublicKeyBytes];
    ed25519EncodeMultiple(ownKey, expanded.scalar);
    // The only branch on anything made from the seed, and on its public key at that.
    if (ed25519Equal32(ownKey, publicKey) == 0) {
        ed25519Wipe(expanded);
        std::memset(signature, 0, kEd25519SignatureBytes);
        return;
    }
    // r = SHA-512(prefix, message) and R = [r]B; S = r + k a with k = SHA-512(R, A, message).
    Scalar25519 nonce, challenge, s;
    ed25519HashToScalar(nonce, expanded.prefix, sizeof(expanded.prefix), nullptr, 0, message,
                        length);
    std::uint8_t encodedR[32];
    ed25519EncodeMultiple(encodedR, nonce);
    ed25519HashToScalar(challenge, encodedR, sizeof(encodedR), publicKey, kEd25519PublicKeyBytes,
                        message, length);
    ed25519MultiplyAdd(s, challenge, expanded.scalar, nonce);
    std::memcpy(signature, encodedR, sizeof(encodedR));
    Scalar25519ToBytes(signature + 32, s);
    ed25519Wipe(expanded);
    SecureZero(&nonce, sizeof(nonce));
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
    ed25519HashToScalar(k, signature, 32, publicKey, kEd25519PublicKeyBytes, message, length);
    ReduceScalar25519(s, signature + 32, 32);
    // [S]B - [k]A is R for a valid signature.
    Point25519 r;
    DoubleScalarMultiply25519(r, negatedKey, k, s);
    std::uint8_t encoded[32];
    EncodePoint25519(encoded, r);
    return ed25519Equal32(encoded, signature) != 0 ? 0 : -1;
}
