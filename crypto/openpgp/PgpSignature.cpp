/*
 * Turns the body of an OpenPGP signature packet into a `PgpSignature` record and later decides
 * whether that record matches some hashed data and a public key. Reading fills the record front to
 * back, storing the subpacket areas with their length in front so that the check can hash them
 * again and the issuer search can walk them. The check appends the signature's own fields to the
 * caller's hash, compares two digest bytes and hands over to RSA or DSA. It finishes the hash
 * object, so the signed data must be fed in before it.
 */
#include "crypto/openpgp/PgpSignature.h"

#include <cstdlib>
#include <cstring>

#include "crypto/core/ByteArray.h"
#include "crypto/pubkey/MpInt.h"
#include "crypto/pubkey/RsaKey.h"
#include "crypto/pubkey/RsaSignature.h"
#include "legacy/BinaryInputStream.h"

namespace pr = pgp_result;

namespace {

// Reads the big-endian length kept in the first two bytes of an area, so 01 02 gives 258. A null
// area is an empty one and gives 0.
std::uint32_t pgpAreaLength(const unsigned char* area) {
    return area == nullptr ? 0 : (static_cast<std::uint32_t>(area[0]) << 8) | area[1];
}

// Rounds the bit count up to whole bytes: 9 bits take 2 bytes, 0 bits take none.
std::uint32_t pgpMpiByteCount(const PgpMpi& number) {
    return (static_cast<std::uint32_t>(number.bits) + 7) / 8;
}

// A short read that the stream itself reports as a success still counts as malformed, hence the
// comparison of `got` with `count`.
int readPgpBytes(IBinaryInputStream* stream, void* bytes, std::uint64_t count) {
    std::uint64_t got = 0;
    return stream->Read(bytes, count, &got) == 0 && got == count ? pr::kOk : pr::kMalformed;
}

// The numbers of one DSA check, freed together however the check ends.
struct DsaNumbers {
    MpInt r, s, p, q, g, y, h, w, u1, u2, v, t;

    // An early return in the DSA check leaves some numbers unloaded, so `mpFree` also runs on
    // freshly constructed ones.
    ~DsaNumbers() {
        for (MpInt* x : {&r, &s, &p, &q, &g, &y, &h, &w, &u1, &u2, &v, &t}) {
            mpFree(x);
        }
    }
};

bool loadPgpNumber(MpInt* x, const PgpMpi& number) {
    return number.bytes != nullptr && mpLoadBigEndian(x, number.bytes, pgpMpiByteCount(number));
}

// A signature value of bit count 0 is the number 0 as OpenPGP encodes it (no bytes): it is out
// of range, not missing.
bool loadPgpSignatureNumber(MpInt* x, const PgpMpi& number) {
    if (number.bits == 0) {
        // Storing a real zero lets the range check in `VerifyPgpDsa` refuse it with `kReadFailed`;
        // a failed load would come out as `kNoMemory`.
        return mpSetLimbCount(x, 1) && mpSetSmall(x, 0);
    }
    return loadPgpNumber(x, number);
}

// z: the leftmost min(N, 8 * digest length) bits of the digest as a number, N being q's bit
// length (FIPS 186-4, 4.6).
bool loadDsaDigest(MpInt* z, const unsigned char* digest, std::uint32_t size, std::uint32_t qBits) {
    // A digest no longer than q is used whole, for example 20 bytes with a 160-bit q.
    if (8 * size <= qBits) {
        return mpLoadBigEndian(z, digest, size);
    }
    // Loads just the leading bytes that cover q, then shifts out the surplus low bits. With a
    // 32-byte digest and a 157-bit q, `keep` is 20 and `excess` is 3; with a 160-bit q `excess` is
    // 0 and no shift is needed.
    const std::uint32_t keep = (qBits + 7) / 8;
    if (!mpLoadBigEndian(z, digest, keep)) {
        return false;
    }
    const std::uint32_t excess = 8 * keep - qBits;
    return excess == 0 || mpShiftRight(z, z, excess);
}

}  // namespace

// Resetting the record after the releases clears its pointers, so a second call has nothing left
// to free twice.
void FreePgpSignature(PgpSignature* signature) {
    if (signature == nullptr) {
        return;
    }
    std::free(signature->hashedArea);
    std::free(signature->unhashedArea);
    for (PgpMpi& number : signature->numbers) {
        FreeOwnedBytes(&number);
    }
    *signature = PgpSignature{};
}

int ReadPgpSubpacketArea(IBinaryInputStream* stream, unsigned char** area,
                         std::uint16_t fixedLength) {
    if (stream == nullptr || area == nullptr) {
        return pr::kMissingArgument;
    }
    std::uint16_t length = fixedLength;
    if (length == 0) {
        if (stream->ReadUInt16BE(&length) != 0) {
            return pr::kMalformed;
        }
        // The area pointer is not touched here, so it ends up null only because the caller's
        // record was cleared beforehand.
        if (length == 0) {
            return pr::kOk;
        }
    }
    // The two extra bytes hold the length; the largest area, 65535 bytes, takes 65537.
    auto* bytes = static_cast<unsigned char*>(std::malloc(length + 2u));
    if (bytes == nullptr) {
        return pr::kNoMemory;
    }
    // The length is stored even when it came from `fixedLength`, so `pgpAreaLength` works on both
    // kinds: a fixed 5 is kept as 00 05.
    bytes[0] = static_cast<unsigned char>(length >> 8);
    bytes[1] = static_cast<unsigned char>(length);
    *area = bytes;
    // The area already belongs to the caller at this point. After a failed read its contents mean
    // nothing, but `FreePgpSignature` still releases it.
    return readPgpBytes(stream, bytes + 2, length);
}

int FindIssuerKeyId(PgpSignature* signature, const unsigned char* area) {
    if (signature == nullptr) {
        return pr::kMissingArgument;
    }
    const std::uint32_t length = pgpAreaLength(area);
    if (length == 0) {
        return pr::kNoIssuer;
    }
    const unsigned char* bytes = area + 2;
    std::uint32_t at = 0;
    // A subpacket needs at least a length byte and a type byte. Two remaining bytes also make it
    // valid to look at `bytes[at + 1]` and keep the unsigned subtractions below from wrapping.
    while (length - at > 1) {
        const std::uint32_t first = bytes[at];
        std::uint32_t lengthBytes = 1;
        std::uint32_t size = first;
        // Two-byte lengths continue where one-byte lengths stop: 192 then 0 gives 192, and 193
        // then 5 gives 256 + 5 + 192 = 453.
        if (first >= 192 && first < 255) {
            lengthBytes = 2;
            size = ((first - 192) << 8) + bytes[at + 1] + 192;
        } else if (first == 255) {
            lengthBytes = 5;
            // The loop condition vouches for two bytes only, so the five of this form are checked
            // before they are read.
            if (length - at < lengthBytes) {
                return pr::kMalformed;
            }
            size = (static_cast<std::uint32_t>(bytes[at + 1]) << 24) |
                   (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
                   (static_cast<std::uint32_t>(bytes[at + 3]) << 8) | bytes[at + 4];
        }
        // The length counts the type byte, so a subpacket of length 0 has none.
        if (size == 0 || length - at - lengthBytes < size) {
            return pr::kMalformed;
        }
        const std::uint32_t type = bytes[at + lengthBytes];
        if (type == 16) {
            // The size must cover the type byte and the eight ID bytes, so at least 9. The first
            // issuer subpacket found ends the search.
            if (size < 1 + sizeof(signature->issuerKeyId)) {
                return pr::kMalformed;
            }
            std::memcpy(signature->issuerKeyId, bytes + at + lengthBytes + 1,
                        sizeof(signature->issuerKeyId));
            return pr::kOk;
        }
        at += lengthBytes + size;
        // Ending exactly on the area's last byte means a well-formed area without an issuer.
        // Without this test the loop would exit into the malformed result below.
        if (at == length) {
            return pr::kNoIssuer;
        }
    }
    return pr::kMalformed;
}

int ReadPgpSignature(PgpSignature* signature, IBinaryInputStream* stream) {
    if (signature == nullptr || stream == nullptr) {
        return pr::kMissingArgument;
    }
    // The record must be default-constructed or left by an earlier read, because its pointers are
    // freed here.
    FreePgpSignature(signature);
    if (stream->ReadUInt8(&signature->version) != 0) {
        return pr::kMalformed;
    }
    if (signature->version == 3) {
        std::uint8_t hashedLength = 0;
        if (stream->ReadUInt8(&hashedLength) != 0 || hashedLength != 5) {
            return pr::kMalformed;
        }
        // The five bytes are kept together as the hashed area because `CheckPgpSignature` has to
        // hash them again unchanged.
        if (const int result = ReadPgpSubpacketArea(stream, &signature->hashedArea, 5);
            result != pr::kOk) {
            return result;
        }
        // Index 2 is the first byte after the stored length, which is the signature type.
        signature->type = signature->hashedArea[2];
        if (readPgpBytes(stream, signature->issuerKeyId, sizeof(signature->issuerKeyId)) !=
                pr::kOk ||
            stream->ReadUInt8(&signature->keyAlgorithm) != 0 ||
            stream->ReadUInt8(&signature->hashAlgorithm) != 0) {
            return pr::kMalformed;
        }
    } else if (signature->version >= 4) {
        // Versions above 4 are read with this same layout. Versions below 3 take neither branch:
        // the key algorithm stays 0, no numbers are read, and the check refuses the record.
        if (stream->ReadUInt8(&signature->type) != 0 ||
            stream->ReadUInt8(&signature->keyAlgorithm) != 0 ||
            stream->ReadUInt8(&signature->hashAlgorithm) != 0) {
            return pr::kMalformed;
        }
        if (const int result = ReadPgpSubpacketArea(stream, &signature->hashedArea, 0);
            result != pr::kOk) {
            return result;
        }
        if (const int result = ReadPgpSubpacketArea(stream, &signature->unhashedArea, 0);
            result != pr::kOk) {
            return result;
        }
        // The hashed area is consulted only when the unhashed one is well formed but has no
        // issuer; a malformed unhashed area ends the read.
        int found = FindIssuerKeyId(signature, signature->unhashedArea);
        if (found == pr::kNoIssuer) {
            found = FindIssuerKeyId(signature, signature->hashedArea);
        }
        if (found != pr::kOk) {
            return found;
        }
    }
    if (readPgpBytes(stream, signature->digestPrefix, sizeof(signature->digestPrefix)) != pr::kOk) {
        return pr::kMalformed;
    }
    const int numbers = signature->keyAlgorithm == 1 ? 1 : signature->keyAlgorithm == 17 ? 2 : 0;
    for (int i = 0; i < numbers; ++i) {
        if (ReadPgpMpi(&signature->numbers[i], stream) != pr::kOk) {
            return pr::kMalformed;
        }
    }
    return pr::kOk;
}

int CheckPgpSignature(const PgpSignature* signature, HashAlgorithm* hash, const PgpKeyMaterial* key,
                      PgpDigestPrefix* computed) {
    if (signature == nullptr || hash == nullptr || key == nullptr) {
        return pr::kMissingArgument;
    }
    // Below version 3 nothing of the packet is hashed: such a signature never verifies.
    if (signature->version < 3) {
        return pr::kBadSignature;
    }
    if (signature->version == 3) {
        // Guards the five-byte read below against a record whose area is absent or has another
        // length.
        if (pgpAreaLength(signature->hashedArea) != 5) {
            return pr::kMalformed;
        }
        hash->TransformFinalBlock(signature->hashedArea + 2, 0, 5);
    } else {
        const std::uint32_t hashedLength = pgpAreaLength(signature->hashedArea);
        // These six bytes already carry the area's length, so the area itself is hashed from its
        // third byte on.
        const unsigned char head[] = {signature->version,
                                      signature->type,
                                      signature->keyAlgorithm,
                                      signature->hashAlgorithm,
                                      static_cast<unsigned char>(hashedLength >> 8),
                                      static_cast<unsigned char>(hashedLength)};
        hash->HashCore(head, 0, sizeof(head));
        // An empty area may be a null pointer, which must not be offset.
        if (hashedLength > 0) {
            hash->HashCore(signature->hashedArea + 2, 0, hashedLength);
        }
        // Counts the head and the area but not the trailer: an area of 10 bytes gives 16, so the
        // trailer ends in 00 00 00 10.
        const std::uint32_t n = 6 + hashedLength;
        const unsigned char trailer[] = {signature->version,
                                         0xFF,
                                         static_cast<unsigned char>(n >> 24),
                                         static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n)};
        hash->TransformFinalBlock(trailer, 0, sizeof(trailer));
    }
    const unsigned char* digest = hash->GetHash();
    // Filled in before the comparison, so that the caller also gets the computed bytes when they
    // differ.
    if (computed != nullptr && digest != nullptr && hash->GetHashSize() >= 2) {
        computed->computed = true;
        std::memcpy(computed->bytes, digest, 2);
    }
    // Two equal bytes prove nothing by themselves; this only spares the key arithmetic on a plain
    // mismatch. It comes before the algorithm switch, so a mismatch is reported ahead of an
    // unsupported algorithm.
    if (digest == nullptr || hash->GetHashSize() < 2 ||
        std::memcmp(digest, signature->digestPrefix, 2) != 0) {
        return pr::kBadSignature;
    }
    switch (signature->keyAlgorithm) {
        case 17:
            return VerifyPgpDsa(signature, key, hash);
        case 1:
            return VerifyPgpRsa(signature, key, hash);
        default:
            return pr::kKeyAlgorithmNotSupported;
    }
}

int VerifyPgpRsa(const PgpSignature* signature, const PgpKeyMaterial* key, HashAlgorithm* hash) {
    if (signature == nullptr || key == nullptr || hash == nullptr) {
        return pr::kMissingArgument;
    }
    const PgpMpi& n = key->numbers[0];
    const PgpMpi& e = key->numbers[1];
    const PgpMpi& s = signature->numbers[0];
    ByteArray modulus;
    ByteArray exponent;
    ByteArray value;
    ByteArray digest;
    // The digest is copied from `hash`, which must already be finished.
    if (!modulus.assignBytes(pgpMpiByteCount(n), n.bytes) ||
        !exponent.assignBytes(pgpMpiByteCount(e), e.bytes) ||
        !value.assignBytes(pgpMpiByteCount(s), s.bytes) ||
        !digest.assignBytes(hash->GetHashSize(), hash->GetHash())) {
        return pr::kNoMemory;
    }
    // The key size is the modulus's byte length in bits, as the RSA class takes it, so that a
    // modulus whose top byte is not full still makes a key.
    CountedPtr<RSAImpl> rsa = CreateRsaKey();
    // A 2047-bit modulus occupies 256 bytes and so makes a 2048-bit key.
    if (!rsa || !rsa->InitializeKey(static_cast<std::int32_t>(8 * pgpMpiByteCount(n))) ||
        !rsa->ImportParameters(modulus, exponent)) {
        return pr::kReadFailed;
    }
    return Pkcs1v15Verify(rsa.get(), hash, digest, value) ? pr::kOk : pr::kBadSignature;
}

int VerifyPgpDsa(const PgpSignature* signature, const PgpKeyMaterial* key, HashAlgorithm* hash) {
    if (signature == nullptr || key == nullptr || hash == nullptr) {
        return pr::kMissingArgument;
    }
    DsaNumbers x;
    // The order matters: q has to be loaded before `mpBitLength` can tell how much of the digest
    // to keep. A failure of any load gives `kNoMemory`, also when a key number is simply absent.
    if (!loadPgpSignatureNumber(&x.r, signature->numbers[0]) ||
        !loadPgpSignatureNumber(&x.s, signature->numbers[1]) ||
        !loadPgpNumber(&x.p, key->numbers[0]) || !loadPgpNumber(&x.q, key->numbers[1]) ||
        !loadPgpNumber(&x.g, key->numbers[2]) || !loadPgpNumber(&x.y, key->numbers[3]) ||
        hash->GetHash() == nullptr ||
        !loadDsaDigest(&x.h, hash->GetHash(), hash->GetHashSize(), mpBitLength(&x.q))) {
        return pr::kNoMemory;
    }
    // Both values must lie strictly between 0 and q. In particular, s = 0 has no inverse for the
    // step below.
    if (mpIsZero(&x.r) || mpIsZero(&x.s) || mpCompare(&x.r, &x.q) != -1 ||
        mpCompare(&x.s, &x.q) != -1) {
        return pr::kReadFailed;
    }
    // Every number is brought to the limb count of its modulus by reducing it, which also
    // drops limbs that leading zero bytes of a number added.
    MpInt* modQ[] = {&x.r, &x.s, &x.h};
    // For r and s, already below q, this changes the limb count at most; h can be q or more and is
    // really reduced. The swap puts the remainder in place and leaves the old storage in `t` for
    // the next round.
    for (MpInt* n : modQ) {
        if (!mpDivMod(nullptr, &x.t, n, &x.q)) {
            return pr::kReadFailed;
        }
        mpSwap(n, &x.t);
    }
    for (MpInt* n : {&x.g, &x.y}) {
        if (!mpDivMod(nullptr, &x.t, n, &x.p)) {
            return pr::kReadFailed;
        }
        mpSwap(n, &x.t);
    }
    const std::uint32_t pLimbs = x.p.count;
    // Computes w = 1/s, u1 = h·w and u2 = r·w modulo q, then v = g^u1 · y^u2 modulo p, and finally
    // v modulo q. With p = 23, q = 11, g = 4, y = 18, h = 6, r = 5, s = 5: w = 9, u1 = 10, u2 = 1,
    // v = 16, and 16 mod 11 = 5 equals r. The exponents come out in q's size and are brought to
    // p's limb count before they are used under p.
    if (!mpModInverse(&x.w, &x.s, &x.q) || !mpModMul(&x.u1, &x.h, &x.w, &x.q) ||
        !mpModMul(&x.u2, &x.r, &x.w, &x.q) || !mpResize(&x.u1, pLimbs, false) ||
        !mpResize(&x.u2, pLimbs, false) || !mpModExp(&x.v, &x.g, &x.u1, &x.p) ||
        !mpModExp(&x.t, &x.y, &x.u2, &x.p) || !mpModMul(&x.v, &x.v, &x.t, &x.p) ||
        !mpDivMod(nullptr, &x.t, &x.v, &x.q)) {
        return pr::kReadFailed;
    }
    return mpSameValue(&x.t, &x.r) ? pr::kOk : pr::kBadSignature;
}
