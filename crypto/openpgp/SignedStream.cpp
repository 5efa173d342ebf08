/*
 * Walks a stream of OpenPGP packets, finds the payload in it and decides whether a key the caller
 * accepts has signed that payload. `VerifySignedStream` clears the outputs, checks the key lists
 * and starts one pass of `ParseSignedStream`, which hands each packet to a reader by its tag. The
 * readers cooperate through one `SignedStreamState`: a certificate may establish a signer key, a
 * one-pass packet selects the key and names the hash, literal data feeds that hash, and a
 * signature finishes it. When verifying, the packets must therefore arrive in that order, with the
 * certificate optional. The payload itself is not returned, only its offset and length.
 */
#include "crypto/openpgp/SignedStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/openpgp/PgpSignature.h"
#include "legacy/BinaryInputStream.h"

namespace pr = pgp_result;

namespace {

constexpr std::uint32_t kSignedStreamPieceSize = 4096;
constexpr std::int64_t kNoKeySelected = -1;

// What the caller trusts, for one run.
struct SignedStreamOptions {
    bool parseOnly = false;
    // The lists, the user ID and the two outputs below are borrowed from the caller and have to
    // outlive the run.
    const PgpKeyList* certifyingKeys = nullptr;
    const PgpKeyList* signingKeys = nullptr;
    const PgpKeyIdList* excludedKeyIds = nullptr;
    const PgpByteString* expectedUserId = nullptr;
    // 0 turns the age check off.
    std::int64_t minimumKeyTime = 0;
    std::int64_t* keyIndex = nullptr;
    std::int64_t* keyTime = nullptr;
};

// Where the leading certificate stands: 9 while nothing is decided, 0 certified, 18, 19 or 20
// refused; with the signer key's time and ID once one was judged.
struct SignerCertificateResult {
    int code = pr::kNoValidSignature;
    std::int64_t keyTime = 0;
    unsigned char keyId[8] = {};
};

// Everything one run keeps; released by its destructor.
struct SignedStreamState {
    SignedStreamState() = default;
    // The destructor frees raw pointers, so a copy would free them a second time.
    SignedStreamState(const SignedStreamState&) = delete;
    SignedStreamState& operator=(const SignedStreamState&) = delete;
    ~SignedStreamState() {
        FreePgpKeyMaterial(&signerKey.material);
        std::free(userId);
        std::free(buffer);
    }

    PgpPacketHeader onePassHeader;
    // Negative until a one-pass packet has been taken; `ReadOnePass` uses that to recognise the
    // first one.
    std::int64_t onePassOffset = -1;
    // Kept whole because `ReadLiteralData` later takes the hash algorithm from byte 2.
    unsigned char onePass[13] = {};

    PgpPacketHeader literalHeader;
    std::int64_t literalOffset = -1;
    std::uint8_t nameLength = 0;
    // A name length fits in one byte, so 255 characters and the terminator fill this exactly.
    char name[256] = {};
    // Set only after a literal packet was read to its end, so it also vouches for `literalOffset`
    // and `nameLength`.
    bool payloadLocated = false;

    PgpPublicKey signerKey;
    // Covers the whole run, not one certificate: once a key packet was met, a further one is
    // refused.
    bool signerKeyRead = false;

    std::int64_t selectedKey = kNoKeySelected;  // a signing-key position or kPgpSignerKeyIndex
    CountedPtr<HashAlgorithm> payloadHash;
    unsigned char* buffer = nullptr;
    // The start of the current packet, counted from where the run began. It advances only after a
    // packet is finished.
    std::uint64_t offset = 0;
    unsigned char* userId = nullptr;
    std::uint32_t userIdLength = 0;
    SignerCertificateResult certificate;
    SignedStreamFindings seen;
};

// A null ID equals nothing, not even another null, so a key without an ID is never matched.
bool sameKeyId(const unsigned char* a, const unsigned char* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 8) == 0;
}

bool isExcludedKey(const PgpKeyIdList* excluded, const unsigned char* keyId) {
    if (excluded == nullptr || excluded->ids == nullptr) {
        return false;
    }
    for (std::uint64_t i = 0; i < excluded->count; ++i) {
        if (sameKeyId(excluded->ids[i], keyId)) {
            return true;
        }
    }
    return false;
}

// The first position in the list whose key has the ID, or kNoKeySelected.
std::int64_t findKey(const PgpKeyList* keys, const unsigned char* keyId) {
    if (keys == nullptr || keys->keys == nullptr) {
        return kNoKeySelected;
    }
    for (std::uint64_t i = 0; i < keys->count; ++i) {
        // The first match counts, and its position is also its rank when `ReadOnePass` chooses
        // between signing keys.
        if (keys->keys[i] != nullptr && sameKeyId(keys->keys[i]->keyId, keyId)) {
            return static_cast<std::int64_t>(i);
        }
    }
    return kNoKeySelected;
}

// No list is acceptable, but an empty one is an error. Checking every key here is what lets later
// code use a listed key without testing it again.
int checkKeyList(const PgpKeyList* keys) {
    if (keys == nullptr) {
        return pr::kOk;
    }
    if (keys->count == 0 || keys->keys == nullptr) {
        return pr::kBadKeyList;
    }
    for (std::uint64_t i = 0; i < keys->count; ++i) {
        if (!IsPgpKeyMaterialValid(keys->keys[i])) {
            return pr::kBadKeyList;
        }
    }
    return pr::kOk;
}

// A failed `Tell` also gives position 0, so the result is usable only when `ok` is true.
std::uint64_t streamPosition(IBinaryInputStream* stream, bool* ok) {
    std::uint64_t position = 0;
    *ok = stream->Tell(&position) == 0;
    return position;
}

// Moves from whatever a packet's reader consumed to the end its header states: 15 when the
// reader went past that end or the rest cannot be skipped.
int finishPacket(IBinaryInputStream* stream, std::uint64_t bodyStart, std::uint32_t bodyLength) {
    bool ok = false;
    const std::uint64_t position = streamPosition(stream, &ok);
    // Comparing the difference with the length avoids adding start and length, which could wrap.
    if (!ok || position < bodyStart || position - bodyStart > bodyLength) {
        return pr::kMalformed;
    }
    // With a body of 50 bytes starting at 100 and the stream at 120, 30 bytes are left to skip.
    const std::uint64_t rest = bodyLength - (position - bodyStart);
    return SkipStreamBytes(stream, rest) == 0 ? pr::kOk : pr::kMalformed;
}

void reportKey(const SignedStreamOptions& options, std::int64_t index) {
    if (options.keyIndex != nullptr) {
        *options.keyIndex = index;
    }
}

void reportKeyTime(const SignedStreamOptions& options, std::int64_t time) {
    if (options.keyTime != nullptr) {
        *options.keyTime = time;
    }
}

// Time and ID are copied for refusals too, because the key time of a refused signer is still
// reported to the caller.
void setCertificateResult(SignedStreamState* state, int code) {
    state->certificate.code = code;
    state->certificate.keyTime = state->signerKey.material.creationTime;
    if (state->signerKey.material.keyId != nullptr) {
        std::memcpy(state->certificate.keyId, state->signerKey.material.keyId, 8);
    }
}

// The certification `signature` of the signer key and the last user ID by one of the
// certifying keys.
int VerifyKeyCertification(SignedStreamState* state, const PgpKeyList* certifyingKeys,
                           const PgpSignature* signature) {
    // Back to undecided first, so that each early return below leaves the key uncertified.
    state->certificate.code = pr::kNoValidSignature;
    const std::int64_t index = findKey(certifyingKeys, signature->issuerKeyId);
    // Only the certification types count; a signature over a document by a certifying key does not
    // vouch for the signer key.
    if (index == kNoKeySelected || signature->type < 0x10 || signature->type > 0x13) {
        return pr::kNoValidSignature;
    }
    CountedPtr<HashAlgorithm> hash;
    if (const int result = CreatePgpHash(signature->hashAlgorithm, &hash); result != pr::kOk) {
        return result;
    }
    // The digest covers the public key, then the user ID with its prefix, then the trailer that
    // `CheckPgpSignature` adds. Changing this order changes the digest.
    if (const int result = HashPgpPublicKey(&state->signerKey, hash.get()); result != pr::kOk) {
        return result;
    }
    if (state->userId == nullptr || state->userIdLength == 0) {
        return pr::kMalformed;
    }
    const std::uint32_t length = state->userIdLength;
    // The user ID is preceded by B4 and its length in four bytes, so 300 bytes give B4 00 00 01
    // 2C.
    const unsigned char head[] = {
        0xB4, static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    hash->HashCore(head, 0, sizeof(head));
    hash->HashCore(state->userId, 0, length);
    if (const int result = CheckPgpSignature(signature, hash.get(), certifyingKeys->keys[index]);
        result != pr::kOk) {
        return result;
    }
    if (!IsPgpKeyMaterialValid(&state->signerKey.material)) {
        return pr::kMalformed;
    }
    // The only place where a certificate becomes `kOk`. `ReadOnePass` relies on that before it
    // accepts the signer key.
    setCertificateResult(state, pr::kOk);
    return pr::kOk;
}

// One certification inside the certificate: the caller's refusals first, then the signature.
void judgeCertification(SignedStreamState* state, const SignedStreamOptions& options,
                        const PgpSignature* signature) {
    const PgpKeyMaterial& key = state->signerKey.material;
    // The order decides which refusal is reported when several apply: exclusion, then age, then
    // user ID.
    if (isExcludedKey(options.excludedKeyIds, key.keyId)) {
        setCertificateResult(state, pr::kExcludedKey);
    } else if (options.minimumKeyTime != 0 && key.creationTime != 0 &&
               key.creationTime < options.minimumKeyTime) {
        // A key exactly as old as the minimum passes: with a minimum of 1000, a key time of 999 is
        // refused and 1000 is not. A key time of 0 is not judged.
        setCertificateResult(state, pr::kKeyTooOld);
    } else if (options.expectedUserId != nullptr &&
               (state->userId == nullptr || state->userIdLength != options.expectedUserId->length ||
                (state->userIdLength > 0 &&
                 (options.expectedUserId->bytes == nullptr ||
                  std::memcmp(state->userId, options.expectedUserId->bytes, state->userIdLength) !=
                      0)))) {
        // When a user ID is expected, one that is absent or differs in length or in a single byte
        // is refused.
        setCertificateResult(state, pr::kWrongUserId);
    } else {
        // The return value is dropped on purpose of the design here: the outcome is read from
        // `state->certificate`.
        VerifyKeyCertification(state, options.certifyingKeys, signature);
    }
}

// The nested packets of a tag-15 certificate. Its result code is not the run's: only the
// certificate result counts, and the caller moves to the packet's end in any case.
int ReadSignerCertificate(SignedStreamState* state, IBinaryInputStream* stream,
                          const PgpPacketHeader& header, const SignedStreamOptions& options) {
    if (header.bodyLength == 0) {
        return pr::kMalformed;
    }
    // Every nested length is held against the body, and the body against the stream, before
    // anything of that size is allocated.
    std::uint64_t available = 0;
    if (stream->GetRemaining(&available) != 0 || available < header.bodyLength) {
        return pr::kMalformed;
    }
    std::uint8_t version = 0;
    if (const int result = stream->ReadUInt8(&version); result != 0) {
        return result;
    }
    if (version != 1) {
        // A certificate of another version is passed over without an error. The version byte is
        // already consumed, hence one byte less.
        return SkipStreamBytes(stream, header.bodyLength - 1) == 0 ? pr::kOk : pr::kMalformed;
    }
    // Starts at 1 for the version byte.
    std::uint64_t consumed = 1;
    PgpSignature signature;
    int result = pr::kOk;
    while (result == pr::kOk && consumed < header.bodyLength) {
        bool ok = false;
        const std::uint64_t headerStart = streamPosition(stream, &ok);
        PgpPacketHeader nested;
        if (!ok) {
            result = pr::kMalformed;
            break;
        }
        if (result = ReadPgpPacketHeader(&nested, stream); result != pr::kOk) {
            break;
        }
        const std::uint64_t bodyStart = headerStart + nested.headerLength;
        // The sum is made in 64 bits and cannot wrap. With a body of 100 and 61 consumed, 39
        // remain, so a nested packet of 2 + 38 bytes is refused. This also bounds the allocation
        // for a user ID below.
        if (nested.headerLength + static_cast<std::uint64_t>(nested.bodyLength) >
            header.bodyLength - consumed) {
            result = pr::kMalformed;
            break;
        }
        switch (nested.tag) {
            case 6:
                // A second key would replace the one an earlier certification was made for. The
                // `break` leaves only the switch; the loop then ends because `result` is no longer
                // `kOk`.
                if (state->signerKeyRead) {
                    result = pr::kMalformed;
                    break;
                }
                // Set before the read, so a key packet that fails halfway also rules out another
                // one.
                state->signerKeyRead = true;
                result = ReadPgpPublicKey(&state->signerKey, stream, &nested);
                break;
            case 13: {
                if (nested.bodyLength == 0) {
                    result = pr::kMalformed;
                    break;
                }
                auto* userId = static_cast<unsigned char*>(std::malloc(nested.bodyLength));
                if (userId == nullptr) {
                    result = pr::kNoMemory;
                    break;
                }
                // The latest user ID is the one a following certification is checked against. The
                // old one is released only after the new allocation has succeeded.
                std::free(state->userId);
                state->userId = userId;
                state->userIdLength = nested.bodyLength;
                std::uint64_t got = 0;
                if (stream->Read(userId, nested.bodyLength, &got) != 0 ||
                    got != nested.bodyLength) {
                    // No half-read user ID stays behind for a later certificate to compare.
                    std::free(state->userId);
                    state->userId = nullptr;
                    state->userIdLength = 0;
                    result = pr::kMalformed;
                }
                break;
            }
            case 2:
                // Reuses one record for all certifications; the read frees what the previous one
                // left in it.
                if (result = ReadPgpSignature(&signature, stream); result != pr::kOk) {
                    break;
                }
                // A certification with no complete signer key before it has nothing to
                // certify and is passed over.
                if (!options.parseOnly && state->certificate.code != pr::kOk &&
                    options.certifyingKeys != nullptr &&
                    IsPgpKeyMaterialValid(&state->signerKey.material)) {
                    // Skipped once the key is certified, because judging another certification
                    // would first reset the result to undecided.
                    judgeCertification(state, options, &signature);
                }
                break;
            // Nested packets of other kinds are not read here; `finishPacket` skips their bodies.
            default:
                break;
        }
        if (result == pr::kOk) {
            result = finishPacket(stream, bodyStart, nested.bodyLength);
        }
        // Adds the sizes the header states, which agree with the stream's position once
        // `finishPacket` has succeeded.
        consumed += nested.headerLength + static_cast<std::uint64_t>(nested.bodyLength);
    }
    // The loop leaves by `break` and not by `return`, so the signature is released on failures as
    // well.
    FreePgpSignature(&signature);
    return result;
}

// A one-pass packet: it selects its key when the key is the certified signer's, or when it
// is a signing key listed before the one selected so far (or the first one-pass packet).
int ReadOnePass(SignedStreamState* state, IBinaryInputStream* stream, const PgpPacketHeader& header,
                const SignedStreamOptions& options) {
    unsigned char body[13];
    std::uint64_t got = 0;
    // A longer body is accepted, and its remainder is skipped by the caller's `finishPacket`.
    if (header.bodyLength < sizeof(body) || stream->Read(body, sizeof(body), &got) != 0 ||
        got != sizeof(body)) {
        return pr::kReadFailed;
    }
    const unsigned char* keyId = body + 4;
    // Remembers the first one-pass key for the findings, whether or not it gets selected.
    if (!state->seen.onePassKey) {
        state->seen.onePassKey = true;
        std::memcpy(state->seen.onePassKeyId, keyId, 8);
    }
    const bool excluded = isExcludedKey(options.excludedKeyIds, keyId);
    const std::int64_t index = findKey(options.signingKeys, keyId);
    // No key and the certified signer's key both rank behind a listed signing key.
    const bool selectedIsLast =
        state->selectedKey == kNoKeySelected || state->selectedKey == kPgpSignerKeyIndex;
    // With signing keys A at 0 and B at 1, packets B then A end with A, since 0 is less than 1; A
    // then B stays with A. The first packet taken needs no listed key. An excluded one is not
    // taken, so the next packet still counts as first.
    const bool eligible =
        !excluded && (state->onePassOffset < 0 ||
                      (index != kNoKeySelected && (selectedIsLast || index < state->selectedKey)));
    std::int64_t selected = 0;
    // The certified signer's key is taken whatever was selected before. It cannot be an excluded
    // key, as that would have kept the certificate from reaching `kOk`.
    if (state->certificate.code == pr::kOk && sameKeyId(keyId, state->certificate.keyId)) {
        selected = kPgpSignerKeyIndex;
    } else if (eligible) {
        // May be `kNoKeySelected` for a first packet with an unlisted key. The packet is recorded
        // all the same, but the payload will not be hashed without a selected key.
        selected = index;
    } else {
        return pr::kOk;
    }
    state->selectedKey = selected;
    state->onePassHeader = header;
    state->onePassOffset = static_cast<std::int64_t>(state->offset);
    std::memcpy(state->onePass, body, sizeof(body));
    return pr::kOk;
}

// A literal-data packet when a key is selected or only the payload is wanted: its fields,
// then the payload, hashed or skipped.
int ReadLiteralData(SignedStreamState* state, IBinaryInputStream* stream,
                    const PgpPacketHeader& header, const SignedStreamOptions& options) {
    // Cleared first, so that a literal packet that fails does not leave the location of an earlier
    // one standing as valid.
    state->payloadLocated = false;
    state->literalHeader = header;
    state->literalOffset = static_cast<std::int64_t>(state->offset);
    std::uint8_t format = 0;
    std::uint32_t date = 0;
    std::uint64_t got = 0;
    if (stream->ReadUInt8(&format) != 0 || stream->ReadUInt8(&state->nameLength) != 0 ||
        stream->Read(state->name, state->nameLength, &got) != 0 || got != state->nameLength ||
        stream->ReadUInt32BE(&date) != 0) {
        return pr::kReadFailed;
    }
    state->name[state->nameLength] = '\0';
    // The fixed fields take 6 bytes: format, name length and a four-byte date. With a name of 3
    // and a body of 109, the payload has 109 - 3 - 6 = 100 bytes. The subtractions below are
    // unsigned and depend on this test.
    const bool fits = header.bodyLength >= 7 && header.bodyLength >= state->nameLength + 6u;
    if (options.parseOnly) {
        if (!fits || SkipStreamBytes(stream, header.bodyLength - state->nameLength - 6u) != 0) {
            return pr::kReadFailed;
        }
    } else {
        // The signature comes after the payload, so the algorithm has to come from the one-pass
        // packet. A key is selected whenever this branch runs, which means `onePass` has been
        // filled.
        if (CreatePgpHash(state->onePass[2], &state->payloadHash) != pr::kOk) {
            return pr::kHashNotSupported;
        }
        if (!fits) {
            return pr::kReadFailed;
        }
        std::uint64_t left = header.bodyLength - state->nameLength - 6u;
        // Hashes in pieces so that memory use does not grow with the payload: 10000 bytes go in as
        // 4096, 4096 and 1808.
        while (left > 0) {
            const std::uint64_t piece = std::min<std::uint64_t>(left, kSignedStreamPieceSize);
            if (stream->Read(state->buffer, piece, &got) != 0 || got != piece) {
                return pr::kReadFailed;
            }
            state->payloadHash->HashCore(state->buffer, 0, piece);
            left -= piece;
        }
    }
    state->payloadLocated = true;
    return pr::kOk;
}

// Why the parse ends when a payload or signature comes without a selected key.
int endWithoutKey(const SignedStreamState* state) {
    // A refused certificate explains the missing key better than the general code does. If the
    // certificate was certified, this yields `kOk` although nothing was verified;
    // `VerifySignedStream` then finds no located payload and changes it to `kMalformed`.
    return state->certificate.code == pr::kNoValidSignature ? pr::kNoSigningKey
                                                            : state->certificate.code;
}

// The payload signature. `done` tells whether it decided the run (else it was passed over).
int ReadPayloadSignature(SignedStreamState* state, IBinaryInputStream* stream,
                         const SignedStreamOptions& options, bool* done) {
    *done = false;
    PgpSignature signature;
    // Releases the record on each return path, including the one after a failed read.
    struct Release {
        PgpSignature* signature;
        ~Release() { FreePgpSignature(signature); }
    } release{&signature};
    if (const int result = ReadPgpSignature(&signature, stream); result != pr::kOk) {
        *done = true;
        return result;
    }
    // The signature must still be readable in this mode, but it decides nothing and the walk goes
    // on.
    if (options.parseOnly) {
        return pr::kOk;
    }
    if (state->selectedKey == kNoKeySelected) {
        *done = true;
        return endWithoutKey(state);
    }
    // Reported before anything is checked, so an index in the output does not mean that the
    // signature verified.
    reportKey(options, state->selectedKey);
    const PgpKeyMaterial* key = nullptr;
    if (state->selectedKey == kPgpSignerKeyIndex) {
        if (IsPgpKeyMaterialValid(&state->signerKey.material)) {
            key = &state->signerKey.material;
        }
    } else if (options.signingKeys != nullptr &&
               static_cast<std::uint64_t>(state->selectedKey) < options.signingKeys->count) {
        key = options.signingKeys->keys[state->selectedKey];
    }
    // A signature by another key is passed over, so the selected key's signature may follow those
    // of others.
    if (key == nullptr || !sameKeyId(signature.issuerKeyId, key->keyId)) {
        return pr::kOk;
    }
    *done = true;
    // A signature before the payload has no hashed payload to finish.
    if (!state->payloadLocated || !state->payloadHash) {
        return pr::kMalformed;
    }
    reportKeyTime(options, key->creationTime);
    SignedStreamFindings& seen = state->seen;
    // The findings are filled in before the verdict, so a failed check still tells which key and
    // hash it concerned.
    seen.signatureChecked = true;
    std::memcpy(seen.signatureKeyId, signature.issuerKeyId, 8);
    seen.hashAlgorithm = signature.hashAlgorithm;
    std::memcpy(seen.signedPrefix, signature.digestPrefix, 2);
    // Only signatures over binary or text documents are accepted for a payload; a certification by
    // the same key is not.
    if (signature.type != 0x00 && signature.type != 0x01) {
        return pr::kBadSignature;
    }
    PgpDigestPrefix computed;
    // This finishes the payload hash. It can happen once only, and `done` is already true, so no
    // later signature meets the used hash.
    const int result = CheckPgpSignature(&signature, state->payloadHash.get(), key, &computed);
    seen.digestComputed = computed.computed;
    std::memcpy(seen.computedPrefix, computed.bytes, 2);
    return result;
}

void reportFindings(SignedStreamState* state, SignedStreamFindings* findings) {
    if (findings == nullptr) {
        return;
    }
    SignedStreamFindings& seen = state->seen;
    const PgpKeyMaterial& key = state->signerKey.material;
    seen.certificateKey = state->signerKeyRead && key.keyId != nullptr;
    if (seen.certificateKey) {
        std::memcpy(seen.certificateKeyId, key.keyId, 8);
    }
    if (state->userId != nullptr) {
        // Built with an explicit length, so zero bytes inside the user ID are kept.
        seen.certificateUserId.assign(reinterpret_cast<const char*>(state->userId),
                                      state->userIdLength);
    }
    // The findings are moved out next, so this has to be the last use of `state->seen`.
    seen.certificateCode = state->certificate.code;
    *findings = std::move(seen);
}

int ParseSignedStream(SignedStreamState* state, IBinaryInputStream* stream,
                      const SignedStreamOptions& options) {
    // One buffer serves the whole run and is released by the state's destructor, whichever way the
    // parse ends.
    state->buffer = static_cast<unsigned char*>(std::malloc(kSignedStreamPieceSize));
    if (state->buffer == nullptr) {
        return pr::kNoMemory;
    }
    for (;;) {
        std::uint64_t remaining = 0;
        // Reaching the end without a deciding signature is also how a parse-only run ends
        // normally. A stream that cannot tell what remains is treated the same way.
        if (stream->GetRemaining(&remaining) != 0 || remaining == 0) {
            return pr::kNoValidSignature;
        }
        bool ok = false;
        const std::uint64_t packetStart = streamPosition(stream, &ok);
        PgpPacketHeader header;
        if (!ok || ReadPgpPacketHeader(&header, stream) != pr::kOk) {
            return pr::kMalformed;
        }
        const std::uint64_t bodyStart = packetStart + header.headerLength;
        int result = pr::kOk;
        switch (header.tag) {
            case 15:
                // Each certificate starts undecided, so the result of an earlier one does not
                // carry over.
                state->certificate.code = pr::kNoValidSignature;
                // The result is ignored: a broken certificate merely fails to certify, and
                // `finishPacket` brings the stream back to the packet's end.
                ReadSignerCertificate(state, stream, header, options);
                break;
            case 4:
                result = ReadOnePass(state, stream, header, options);
                break;
            case 11:
                if (!options.parseOnly && state->selectedKey == kNoKeySelected) {
                    // The signer's index and key time tell the caller which key the returned code
                    // is about.
                    if (state->certificate.code != pr::kNoValidSignature) {
                        reportKey(options, kPgpSignerKeyIndex);
                        reportKeyTime(options, state->certificate.keyTime);
                    }
                    return endWithoutKey(state);
                }
                result = ReadLiteralData(state, stream, header, options);
                break;
            case 2: {
                bool done = false;
                result = ReadPayloadSignature(state, stream, options, &done);
                if (done) {
                    return result;
                }
                break;
            }
            default:
                if (SkipStreamBytes(stream, header.bodyLength) != 0) {
                    return pr::kMalformed;
                }
                break;
        }
        if (result != pr::kOk) {
            return result;
        }
        // Readers may stop before the packet's end, so the next header is looked for only after
        // this realignment.
        if (finishPacket(stream, bodyStart, header.bodyLength) != pr::kOk) {
            return pr::kMalformed;
        }
        state->offset += header.headerLength + static_cast<std::uint64_t>(header.bodyLength);
    }
}

int GetSignedPayload(const SignedStreamState* state, std::uint64_t* offset, std::uint64_t* length) {
    if (offset == nullptr || length == nullptr) {
        return pr::kMissingArgument;
    }
    // Also keeps the -1 in `literalOffset` from entering the sum below.
    if (!state->payloadLocated) {
        return pr::kMalformed;
    }
    // With the packet at 20, a 3-byte header, a 5-character name and a body of 111, the fields
    // take 11 bytes, the payload starts at 34 and is 100 bytes long.
    const std::uint32_t fields = state->nameLength + 6u;
    *offset = static_cast<std::uint64_t>(state->literalOffset) + state->literalHeader.headerLength +
              fields;
    *length = state->literalHeader.bodyLength - fields;
    return pr::kOk;
}

}  // namespace

int VerifySignedStream(IBinaryInputStream* stream, bool parseOnly, const PgpKeyList* certifyingKeys,
                       const PgpKeyList* signingKeys, const PgpKeyIdList* excludedKeyIds,
                       const PgpByteString* expectedUserId, const std::int64_t* minimumKeyTime,
                       std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                       std::int64_t* keyIndex, std::int64_t* keyTime,
                       SignedStreamFindings* findings) {
    // Outputs are reset before the arguments are checked, so the caller finds no stale values
    // after an early return.
    if (findings != nullptr) {
        *findings = SignedStreamFindings{};
    }
    if (payloadOffset != nullptr) {
        *payloadOffset = 0;
    }
    if (payloadLength != nullptr) {
        *payloadLength = 0;
    }
    if (keyIndex != nullptr) {
        *keyIndex = kNoKeySelected;
    }
    if (keyTime != nullptr) {
        *keyTime = 0;
    }
    // At least one key list is required, even when only parsing.
    if (stream == nullptr || (certifyingKeys == nullptr && signingKeys == nullptr) ||
        payloadOffset == nullptr || payloadLength == nullptr) {
        return pr::kMissingArgument;
    }
    if (const int result = checkKeyList(signingKeys); result != pr::kOk) {
        return result;
    }
    if (const int result = checkKeyList(certifyingKeys); result != pr::kOk) {
        return result;
    }
    SignedStreamOptions options;
    options.parseOnly = parseOnly;
    options.certifyingKeys = certifyingKeys;
    options.signingKeys = signingKeys;
    options.excludedKeyIds = excludedKeyIds;
    options.expectedUserId = expectedUserId;
    // A null pointer and a time of 0 both mean no minimum.
    options.minimumKeyTime = minimumKeyTime != nullptr ? *minimumKeyTime : 0;
    options.keyIndex = keyIndex;
    options.keyTime = keyTime;

    SignedStreamState state;
    int result = ParseSignedStream(&state, stream, options);
    // `kNoValidSignature` is included so that a parse-only run can deliver the payload's place;
    // the code stays `kNoValidSignature` in that case. After other failures, offset and length
    // stay 0.
    if (result == pr::kOk || result == pr::kNoValidSignature) {
        if (const int located = GetSignedPayload(&state, payloadOffset, payloadLength);
            located != pr::kOk) {
            result = located;
        }
    }
    // Runs for failed parses too, but must come before `state` is destroyed, since it reads the
    // signer key and user ID held there.
    reportFindings(&state, findings);
    return result;
}
