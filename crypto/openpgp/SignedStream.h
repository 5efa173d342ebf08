#pragma once
// The signature check of every update file, module container and repository file: an OpenPGP
// one-pass signed message (RFC 4880) whose literal-data packet holds the payload, optionally
// led by a packet of tag 15 that carries the signer's public key, user IDs and certifications.
// `VerifySignedStream` walks the stream from its current position to its end, hashes the
// payload while reading it (4,096 bytes at a time, so any size is checked in constant
// memory), checks the payload signature and reports where the payload lies, so that the
// caller can read it in place.
//
// Trust comes from the caller: certifying keys (anchors that certify a signer's key for an
// expected user ID), optionally keys that may sign directly, key IDs to refuse, and a minimum
// key creation time. The caller's records are only read and must not change during a run;
// nothing else is shared, so runs over different streams are independent. Every outcome is a
// code of the OpenPGP space (PgpPacket.h); nothing is logged:
//   0  the payload signature is valid and the payload located;
//   9  the stream ended without a decision (always so in parse-only mode) and the payload was
//      located; callers that verify treat it as a failure, as every code but 0;
//   any other code is a failure (18, 19 or 20: the signer's certificate was refused).
//
// Only document signatures (types 0x00 and 0x01) are accepted over the payload: the
// certifications in the leading packet are public, and one of them over a payload made of the
// key and user ID it certifies would otherwise pass. Each packet is read to the end its header
// states before the next one starts, whatever its reader consumed.

#include <cstdint>
#include <string>

#include "crypto/openpgp/PgpPacket.h"

class IBinaryInputStream;

// A count and that many pointers to key records.
struct PgpKeyList {
    std::uint64_t count = 0;
    const PgpKeyMaterial* const* keys = nullptr;
};

// A count and that many pointers to 8-byte key IDs.
struct PgpKeyIdList {
    std::uint64_t count = 0;
    const unsigned char* const* ids = nullptr;
};

// The key index reported for the signer key of the leading certificate.
inline constexpr std::int64_t kPgpSignerKeyIndex = -2;

// What a check met on its way, for a caller that tells why a stream was refused: filled as far
// as the check came, whatever its code. Key IDs are the 8 bytes OpenPGP gives them.
struct SignedStreamFindings {
    // The leading signer certificate: its key, its last user ID as it came, and how its
    // certification was judged (0 certified; 18, 19 or 20 refused; 9 none by a certifying key).
    bool certificateKey = false;
    unsigned char certificateKeyId[8] = {};
    std::string certificateUserId;
    int certificateCode = pgp_result::kNoValidSignature;
    // The key the first one-pass packet names as the payload's signer.
    bool onePassKey = false;
    unsigned char onePassKeyId[8] = {};
    // The payload signature that decided the check: its key, its hash algorithm and the left
    // 16 bits of the digest it signs; with `digestComputed`, those of the payload's own digest.
    bool signatureChecked = false;
    unsigned char signatureKeyId[8] = {};
    std::uint8_t hashAlgorithm = 0;
    unsigned char signedPrefix[2] = {};
    bool digestComputed = false;
    unsigned char computedPrefix[2] = {};
};

// stream: positioned at the first packet. parseOnly: hash and check nothing, only locate the
// payload (skipping it by seeking). certifyingKeys, signingKeys: at least one list, neither
// empty nor holding an incomplete key (12), else 11. excludedKeyIds, expectedUserId,
// minimumKeyTime (0: no limit): optional. payloadOffset, payloadLength: required, set to 0 on
// entry; the payload's place counted from the stream's starting position. keyIndex (-1 while
// none; a position in the signing-key list, or kPgpSignerKeyIndex) and keyTime: optional, the
// key whose signature was examined and its creation time; findings (optional): what the check
// met. The stream is left where parsing stopped.
int VerifySignedStream(IBinaryInputStream* stream, bool parseOnly, const PgpKeyList* certifyingKeys,
                       const PgpKeyList* signingKeys, const PgpKeyIdList* excludedKeyIds,
                       const PgpByteString* expectedUserId, const std::int64_t* minimumKeyTime,
                       std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                       std::int64_t* keyIndex, std::int64_t* keyTime,
                       SignedStreamFindings* findings = nullptr);
