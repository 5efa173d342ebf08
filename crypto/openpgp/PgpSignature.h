#pragma once
// OpenPGP signature packets (versions 3 and 4 of RFC 4880): reading them, finding the issuer's
// key ID, finishing the caller's running hash with the signature's trailer, and checking the
// digest with an RSA (PKCS#1 v1.5) or DSA (FIPS 186) public key held in a `PgpKeyMaterial`.
//
// The caller first feeds the signed data into a hash object (of `CreatePgpHash`); the check
// adds what the signature contributes and decides. Result codes are the OpenPGP space of
// PgpPacket.h; nothing throws or logs. A `PgpSignature` owns its subpacket areas and numbers
// from a read until `FreePgpSignature`, also after a failed read; reading into a record frees
// what it held first. One thread uses a record at a time.
//
// DSA takes the leftmost bits of the digest up to the bit length of q (FIPS 186-4, 4.6), so
// SHA-256 and longer digests are accepted with a 160- or 224-bit q.

#include <cstdint>

#include "crypto/core/HashAlgorithm.h"
#include "crypto/openpgp/PgpPacket.h"

class IBinaryInputStream;

struct PgpSignature {
    std::uint8_t version = 0;
    std::uint8_t type = 0;  // 0x00 binary document, 0x01 text, 0x10 to 0x13 certifications
    std::uint8_t keyAlgorithm = 0;
    std::uint8_t hashAlgorithm = 0;
    // Each a 16-bit big-endian length and that many bytes, or null when empty. Version 3 keeps
    // its 5 hashed bytes (type and creation time) as the hashed area.
    unsigned char* hashedArea = nullptr;
    unsigned char* unhashedArea = nullptr;
    unsigned char issuerKeyId[8] = {};
    unsigned char digestPrefix[2] = {};  // the left 16 bits of the signed digest
    PgpMpi numbers[2];                   // RSA s; DSA r and s
};

// Releases the areas and numbers; the record is as new.
void FreePgpSignature(PgpSignature* signature);

// With `fixedLength` 0 reads a 16-bit length first (0 leaves the area null); otherwise takes
// that length. 8 when memory runs out, 15 for a failed or short read.
int ReadPgpSubpacketArea(IBinaryInputStream* stream, unsigned char** area,
                         std::uint16_t fixedLength);

// The issuer subpacket (type 16) of the area: 0 with the key ID copied into the signature, 10
// when the area holds none (or is absent), 15 when it is malformed.
int FindIssuerKeyId(PgpSignature* signature, const unsigned char* area);

// The body of a signature packet whose header was just read. Version 4 looks for the issuer in
// the unhashed area first and then in the hashed one (10 when neither has it). Numbers are
// read for algorithms 1 (one) and 17 (two); another algorithm reads none and is refused by the
// check. Any failed or short read gives 15.
int ReadPgpSignature(PgpSignature* signature, IBinaryInputStream* stream);

// The left 16 bits of the digest a check computed, for a caller that tells a changed payload
// (they differ from the signature's) from a signature that does not verify (they agree).
struct PgpDigestPrefix {
    bool computed = false;  // false: the check ended before it finished the digest
    unsigned char bytes[2] = {};
};

// Finishes `hash` with the signature's trailer, compares the digest's left 16 bits and runs
// the key check: 0 valid, 3 mismatch, 6 for another algorithm than RSA (1) and DSA (17), 8 or
// 1 from the key checks. A signature of a version below 3 never verifies (3). `computed`
// (optional) receives the left 16 bits of the finished digest.
int CheckPgpSignature(const PgpSignature* signature, HashAlgorithm* hash, const PgpKeyMaterial* key,
                      PgpDigestPrefix* computed = nullptr);

// The key checks over the finished digest of `hash`: 0 valid, 3 mismatch; RSA gives 8 when
// memory runs out and 1 when the key cannot be set up; DSA gives 8 for a missing number and 1
// for r or s out of range or a failed arithmetic step.
int VerifyPgpRsa(const PgpSignature* signature, const PgpKeyMaterial* key, HashAlgorithm* hash);
int VerifyPgpDsa(const PgpSignature* signature, const PgpKeyMaterial* key, HashAlgorithm* hash);
