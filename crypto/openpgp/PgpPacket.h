#pragma once
// The reading layer of the OpenPGP signature check: packet headers in the old and the new
// format, multi-precision numbers and version-4 public keys (RFC 4880) read from a binary
// input stream, the key-material record through which callers hand over their trusted keys,
// and the hashes that OpenPGP names by number. Only what verification needs is read: no
// secret keys, encryption, compression or ASCII armour.
//
// Everything is procedural: plain records, free functions, result codes of the OpenPGP space
// below (0 success); nothing throws or logs. The caller owns every record. Numbers read from a
// stream own their bytes (C heap) until `FreeOwnedBytes`; a trusted-key record borrows the
// caller's constant bytes. Records are used by one thread at a time; there is no shared state.
//
// Reads consume only the fields they name: a packet body may hold more, and the caller who
// knows the body length moves on to the packet's end.

#include <cstdint>

#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"

class IBinaryInputStream;

// Result codes of the OpenPGP layer (packets, signatures and signed streams).
namespace pgp_result {
inline constexpr int kOk = 0;
// A read inside a packet failed or came up short; a DSA value out of range or an arithmetic
// step failed; the RSA key object cannot be set up.
inline constexpr int kReadFailed = 1;
inline constexpr int kNoSigningKey = 2;  // a signature or payload without a usable key
inline constexpr int kBadSignature = 3;  // digest prefix or RSA/DSA check mismatch
inline constexpr int kHashNotSupported = 5;
inline constexpr int kKeyAlgorithmNotSupported = 6;
inline constexpr int kNoMemory = 8;
inline constexpr int kNoValidSignature = 9;  // stream ended, no certifying key, no certification
inline constexpr int kNoIssuer = 10;         // a signature without an issuer key ID
inline constexpr int kMissingArgument = 11;
inline constexpr int kBadKeyList = 12;          // an empty key list or an incomplete key in it
inline constexpr int kLengthNotSupported = 13;  // partial or indeterminate body lengths
inline constexpr int kNotPacket = 14;           // top bit clear; a public key of body length 0
inline constexpr int kMalformed = 15;
inline constexpr int kKeyVersion = 16;  // a public key of another version than 4
inline constexpr int kExcludedKey = 18;
inline constexpr int kKeyTooOld = 19;
inline constexpr int kWrongUserId = 20;
}  // namespace pgp_result

struct PgpPacketHeader {
    std::uint8_t tag = 0;
    std::uint8_t newFormat = 0;
    std::uint32_t bodyLength = 0;
    std::uint8_t headerLength = 0;  // the tag byte included: 2, 3, 5 or 6
};

// One multi-precision number: the bit count and ceil(bits / 8) big-endian bytes, owned (made
// by a read, released by `FreeOwnedBytes`) or borrowed.
struct PgpMpi {
    std::uint16_t bits = 0;
    const unsigned char* bytes = nullptr;
    bool owned = false;
};

inline constexpr std::uint32_t kPgpKeyNone = 0;
inline constexpr std::uint32_t kPgpKeyDsa = 1;
inline constexpr std::uint32_t kPgpKeyRsa = 2;

// The public numbers of one key: RSA n and e (numbers 0 and 1), DSA p, q, g and y. The same
// record serves as a caller's trusted key and as the material of a key read from a stream.
struct PgpKeyMaterial {
    std::uint32_t kind = kPgpKeyNone;
    const unsigned char* keyId = nullptr;  // 8 bytes
    std::int64_t creationTime = 0;         // seconds since 1970, as OpenPGP stores it
    PgpMpi numbers[4];
};

// A parsed version-4 public-key packet. Its key ID points into its own fingerprint, so the
// record stays where it was read: it is neither copied nor moved.
struct PgpPublicKey {
    PgpPublicKey() = default;
    PgpPublicKey(const PgpPublicKey&) = delete;
    PgpPublicKey& operator=(const PgpPublicKey&) = delete;

    std::uint8_t version = 0;
    std::uint8_t algorithm = 0;
    std::uint16_t bodyLength = 0;
    std::uint32_t creationTime = 0;
    PgpKeyMaterial material;
    unsigned char fingerprint[20] = {};  // SHA-1; the key ID is its last 8 bytes
};

// A user ID or any other counted run of bytes.
struct PgpByteString {
    std::uint32_t length = 0;
    const unsigned char* bytes = nullptr;
};

// 0 with the tag and lengths; 11 without a stream or header, 1 when the first byte cannot be
// read, 14 when its top bit is clear, 13 for partial or indeterminate lengths, 15 when a
// length byte cannot be read.
int ReadPgpPacketHeader(PgpPacketHeader* header, IBinaryInputStream* stream);

// Releases the number's previous owned bytes, then reads the bit count and the bytes: 0, 11,
// 15 (short), 8, or the stream's own error. A bit count of 0 reads nothing.
int ReadPgpMpi(PgpMpi* number, IBinaryInputStream* stream);

// The numbers of algorithm 1 to 3 (RSA: n, e) or 17 (DSA: p, q, g, y), setting the kind; 6 for
// any other algorithm; the first failing read's code.
int ReadPgpKeyNumbers(PgpKeyMaterial* material, IBinaryInputStream* stream, std::uint8_t algorithm);

// The body of a public-key packet whose header was just read: 11 without stream or header,
// 15 unless tag 6 with a body of at least 6 bytes, 1 when version or time cannot be read, 16
// for a version other than 4, then the algorithm and numbers, then the fingerprint.
int ReadPgpPublicKey(PgpPublicKey* key, IBinaryInputStream* stream, const PgpPacketHeader* header);

// Feeds the key's canonical form (0x99, 16-bit body length, version, time, algorithm, the
// numbers of its kind) into the hash: 11 without hash, 14 for body length 0, 16 for a version
// below 4, 15 for incomplete material.
int HashPgpPublicKey(const PgpPublicKey* key, IHashAlgorithm* hash);

// Complete when the numbers of its kind have bytes: four for DSA, two for RSA.
bool IsPgpKeyMaterialValid(const PgpKeyMaterial* material);

// Fills a record from caller data without copying; the numbers are borrowed. A null time
// pointer gives time 0; a null third byte pointer leaves the third and fourth numbers empty
// (RSA).
void InitTrustedKey(PgpKeyMaterial* material, std::uint32_t kind, const unsigned char* keyId,
                    const std::int64_t* creationTime, std::uint16_t bits0,
                    const unsigned char* bytes0, std::uint16_t bits1, const unsigned char* bytes1,
                    std::uint16_t bits2, const unsigned char* bytes2, std::uint16_t bits3,
                    const unsigned char* bytes3);

// Frees owned bytes and empties the number; borrowed bytes stay untouched.
void FreeOwnedBytes(PgpMpi* number);
// `FreeOwnedBytes` on the four numbers.
void FreePgpKeyMaterial(PgpKeyMaterial* material);

// The hash of an OpenPGP hash id (2 SHA-1, 8 SHA-256, 9 SHA-384, 10 SHA-512, 11 SHA-224),
// initialised, in place of what the holder held: 0, 5 for another id, 8 when it cannot be
// created.
int CreatePgpHash(std::uint8_t hashId, CountedPtr<HashAlgorithm>* holder);
