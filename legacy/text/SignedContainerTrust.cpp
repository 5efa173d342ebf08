/*
 * Keeps one process-wide set of trust settings and checks signed streams against it. The settings
 * are an immutable object behind a mutex; a check takes a shared pointer to it, so a change made
 * meanwhile affects only later checks. The check turns the settings into one certifying key and an
 * optional signer user ID, runs the OpenPGP signed-stream check with them, and on refusal can put
 * the findings into words. Reading an exported key fills just the caller's structure, which takes
 * effect once it is passed to the setter.
 */
#include "legacy/text/SignedContainerTrust.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/openpgp/PgpPacket.h"
#include "crypto/openpgp/SignedStream.h"
#include "legacy/BinaryInputStream.h"

namespace {

std::mutex& signedContainerTrustMutex() {
    static std::mutex mutex;
    return mutex;
}

// The reference is to the shared slot itself, so a caller must hold the mutex while using it; only
// a shared pointer copied out of it may be used after unlocking.
std::shared_ptr<const SignedContainerTrust>& signedContainerTrustSlot() {
    static std::shared_ptr<const SignedContainerTrust> trust;
    return trust;
}

// Index of the first byte that is not zero (the size when all are).
std::size_t firstSignificantByte(const std::vector<unsigned char>& number) {
    std::size_t first = 0;
    while (first < number.size() && number[first] == 0) {
        ++first;
    }
    return first;
}

// Counts from the highest set bit down, so leading zero bytes do not matter. For 01 00 01 the two
// bytes after the first give 16 and the top byte 01 adds 1: 17 bits.
std::size_t significantBits(const std::vector<unsigned char>& number) {
    const std::size_t first = firstSignificantByte(number);
    // Without a significant byte there is no top byte to read, and the subtraction below would
    // wrap.
    if (first == number.size()) {
        return 0;
    }
    std::size_t bits = (number.size() - first - 1) * 8;
    for (unsigned char top = number[first]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

// Null means that no user ID is asked for, unlike an empty text, which the caller refuses as an
// unset signer. The pointer leads into `trust`, which must outlive it.
const std::string* expectedUserIdOf(const SignedContainerTrust& trust, SignedContainerKind kind) {
    switch (kind) {
        case SignedContainerKind::kUpdateFile:
            return &trust.updateSignerUserId;
        case SignedContainerKind::kModuleContainer:
            return &trust.moduleSignerUserId;
        case SignedContainerKind::kRepositoryFile:
            return &trust.repositorySignerUserId;
        case SignedContainerKind::kAnySigner:
            break;
    }
    return nullptr;
}

std::string hexText(const unsigned char* bytes, std::size_t count) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

std::string keyIdText(const unsigned char* keyId) {
    return hexText(keyId, 8);
}

// The names of RFC 4880's hash algorithm IDs (9.4), for the digest a signature signs.
std::string pgpHashName(std::uint8_t id) {
    static constexpr struct {
        std::uint8_t id;
        const char* name;
    } kSignedHashNames[] = {{1, "MD5"},     {2, "SHA-1"},    {3, "RIPEMD-160"}, {8, "SHA-256"},
                            {9, "SHA-384"}, {10, "SHA-512"}, {11, "SHA-224"}};
    for (const auto& row : kSignedHashNames) {
        if (row.id == id) {
            return row.name;
        }
    }
    return "hash algorithm " + std::to_string(id);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Why the signed-stream check refused a stream with `code` (not 0), from what it met; `expected`
// is the user ID it asked of the signer (null: none).
SignedFileRefusal describeRefusal(const SignedContainerTrust& trust, const std::string* expected,
                                  int code, const SignedStreamFindings& findings) {
    // The order of the tests decides the wording: use of the trusted key itself first, then what
    // was found about the certificate, then the payload's signature, and last a text with the bare
    // code. This explains a refusal already made and does not change the result.
    const unsigned char* anchor = trust.keyId.data();
    const auto isAnchor = [anchor](bool present, const unsigned char* keyId) {
        return present && std::memcmp(keyId, anchor, 8) == 0;
    };
    // The trusted key only certifies signers: a file it signed itself is no signer's.
    if (isAnchor(findings.certificateKey, findings.certificateKeyId) ||
        isAnchor(findings.onePassKey, findings.onePassKeyId) ||
        isAnchor(findings.signatureChecked, findings.signatureKeyId)) {
        return {"signer", "it is signed by the trusted key " + keyIdText(anchor) +
                              " itself, not by a signer that key certified"};
    }
    const std::string signer =
        findings.certificateKey ? "its signer " + keyIdText(findings.certificateKeyId) : "";
    switch (findings.certificateCode) {
        case pgp_result::kWrongUserId:
            return {"signer user ID", signer + " is " + quoted(findings.certificateUserId) +
                                          ", the expected signer " +
                                          quoted(expected != nullptr ? *expected : "")};
        case pgp_result::kExcludedKey:
            return {"signer", signer + " is a refused key"};
        case pgp_result::kKeyTooOld:
            return {"signer", signer + " was made before the oldest key time allowed"};
        case pgp_result::kOk:
            break;
        default:
            if (findings.certificateKey) {
                return {"signer certification",
                        signer + " (" + quoted(findings.certificateUserId) +
                            ") carries no certification by the trusted key " + keyIdText(anchor)};
            }
            // A one-pass packet names the signing key ahead of the payload, so the ID can be given
            // although no certificate was met.
            if (!findings.signatureChecked && findings.onePassKey) {
                return {"signer certification", "it carries no certificate of its signer " +
                                                    keyIdText(findings.onePassKeyId)};
            }
            break;
    }
    if (findings.signatureChecked && code == pgp_result::kBadSignature) {
        // A signature packet carries the first two bytes of the digest it signs. If they differ
        // from the computed ones, the data is not what was signed; if they agree, the digest
        // probably matches and the signature itself fails. With A1B2 computed and A1B4 signed the
        // answer is "digest".
        if (findings.digestComputed &&
            std::memcmp(findings.computedPrefix, findings.signedPrefix, 2) != 0) {
            return {"digest", "the " + pgpHashName(findings.hashAlgorithm) +
                                  " digest of its payload begins " +
                                  hexText(findings.computedPrefix, 2) + ", the signed one " +
                                  hexText(findings.signedPrefix, 2)};
        }
        return {"signature",
                "the signature of key " + keyIdText(findings.signatureKeyId) + " does not verify"};
    }
    // The certificate and the payload's one-pass packet name different keys, so the certificate
    // says nothing about who signed the payload.
    if (findings.certificateKey && findings.onePassKey &&
        std::memcmp(findings.onePassKeyId, findings.certificateKeyId, 8) != 0) {
        return {"signer", "its payload is signed by key " + keyIdText(findings.onePassKeyId) +
                              ", not by " + signer};
    }
    return {"signature",
            "its signed stream was refused (OpenPGP code " + std::to_string(code) + ")"};
}

}  // namespace

bool SetSignedContainerTrust(const SignedContainerTrust& trust) {
    const std::size_t exponentBits = significantBits(trust.exponent);
    // Bits are counted, not bytes, so a modulus with a leading zero byte passes. An exponent of
    // 65537 has 17 bits and passes; 131072 has 18 and is refused.
    if (significantBits(trust.modulus) != 2048 || exponentBits == 0 || exponentBits > 17) {
        return false;
    }
    // Copied before the lock is taken, so the mutex is held for the assignment alone and a failed
    // allocation leaves the old settings in place.
    auto copy = std::make_shared<const SignedContainerTrust>(trust);
    std::lock_guard<std::mutex> lock(signedContainerTrustMutex());
    signedContainerTrustSlot() = std::move(copy);
    return true;
}

void ClearSignedContainerTrust() {
    std::lock_guard<std::mutex> lock(signedContainerTrustMutex());
    signedContainerTrustSlot().reset();
}

std::shared_ptr<const SignedContainerTrust> CurrentSignedContainerTrust() {
    std::lock_guard<std::mutex> lock(signedContainerTrustMutex());
    // The pointer is copied under the lock; afterwards the caller reads the object without it,
    // which works because the object is const and gets replaced, not edited.
    return signedContainerTrustSlot();
}

// Walks the packets up to the first public key, whose outcome ends the search, good or bad.
// `trust` is written only when that key was read and is RSA, so an error code leaves it as it was.
int ReadSignedContainerKey(const void* data, std::size_t length, SignedContainerTrust* trust) {
    if (data == nullptr || length == 0 || trust == nullptr) {
        return pgp_result::kMissingArgument;
    }
    MemoryInputStream memory;
    if (memory.SetBuffer(data, length, false) != 0) {
        return pgp_result::kNoMemory;
    }
    BinaryInputStream stream(&memory);
    for (;;) {
        std::uint64_t remaining = 0;
        if (stream.GetRemaining(&remaining) != 0 || remaining == 0) {
            return pgp_result::kMalformed;
        }
        PgpPacketHeader header;
        if (const int read = ReadPgpPacketHeader(&header, &stream); read != pgp_result::kOk) {
            return read;
        }
        // Tag 6 is OpenPGP's public-key packet. Subkeys have a tag of their own and are skipped
        // like user IDs and signatures.
        if (header.tag != 6) {
            if (SkipStreamBytes(&stream, header.bodyLength) != 0) {
                return pgp_result::kMalformed;
            }
            continue;
        }
        PgpPublicKey key;
        int code = ReadPgpPublicKey(&key, &stream, &header);
        if (code == pgp_result::kOk && key.material.kind != kPgpKeyRsa) {
            code = pgp_result::kKeyAlgorithmNotSupported;
        }
        if (code == pgp_result::kOk) {
            const PgpMpi& modulus = key.material.numbers[0];
            const PgpMpi& exponent = key.material.numbers[1];
            // An OpenPGP number states its length in bits, rounded up here to bytes: 2048 bits
            // take 256 bytes, 17 bits take 3.
            trust->modulus.assign(modulus.bytes, modulus.bytes + (modulus.bits + 7) / 8);
            trust->exponent.assign(exponent.bytes, exponent.bytes + (exponent.bits + 7) / 8);
            // The key ID is the last 8 bytes of the 20-byte fingerprint.
            std::copy(key.fingerprint + 12, key.fingerprint + 20, trust->keyId.begin());
            trust->creationTime = key.creationTime;
        }
        // Reached on failure too, and only after the numbers were copied out of the material.
        FreePgpKeyMaterial(&key.material);
        return code;
    }
}

int VerifySignedContainerStream(IBinaryInputStream* stream, SignedContainerKind kind,
                                const std::int64_t* minimumKeyTime, std::int64_t* keyTime,
                                std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                                SignedFileRefusal* refusal) {
    if (refusal != nullptr) {
        *refusal = SignedFileRefusal{};
    }
    // Held until the return, since pointers into its key numbers and user ID are passed on below.
    const std::shared_ptr<const SignedContainerTrust> trust = CurrentSignedContainerTrust();
    if (trust == nullptr) {
        if (refusal != nullptr) {
            *refusal = {"signature", "no trusted key is set"};
        }
        return pgp_result::kMissingArgument;
    }
    const std::string* userIdText = expectedUserIdOf(*trust, kind);
    // An unset signer would otherwise let any certified key sign this kind.
    if (userIdText != nullptr && userIdText->empty()) {
        if (refusal != nullptr) {
            *refusal = {"signature", "no signer is set for this kind of file"};
        }
        return pgp_result::kMissingArgument;
    }
    PgpKeyMaterial material;
    // Length and pointer must both leave out leading zeros: an exponent stored as 00 01 00 01 is
    // passed as 17 bits starting at its second byte.
    InitTrustedKey(&material, kPgpKeyRsa, trust->keyId.data(), &trust->creationTime,
                   static_cast<std::uint16_t>(significantBits(trust->modulus)),
                   trust->modulus.data() + firstSignificantByte(trust->modulus),
                   static_cast<std::uint16_t>(significantBits(trust->exponent)),
                   trust->exponent.data() + firstSignificantByte(trust->exponent), 0, nullptr, 0,
                   nullptr);
    const PgpKeyMaterial* anchors[] = {&material};
    const PgpKeyList certifying{1, anchors};
    PgpByteString userId{};
    if (userIdText != nullptr) {
        userId = PgpByteString{static_cast<std::uint32_t>(userIdText->size()),
                               reinterpret_cast<const unsigned char*>(userIdText->data())};
    }
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    SignedStreamFindings findings;
    const int code =
        VerifySignedStream(stream, false, &certifying, nullptr, nullptr,
                           userIdText != nullptr ? &userId : nullptr, minimumKeyTime, &offset,
                           &length, nullptr, keyTime, refusal != nullptr ? &findings : nullptr);
    FreePgpKeyMaterial(&material);
    if (code != 0 && refusal != nullptr) {
        *refusal = describeRefusal(*trust, userIdText, code, findings);
    }
    // Offset and length are handed out whatever the code, so a caller must test the code first;
    // the early returns above do not touch them.
    if (payloadOffset != nullptr) {
        *payloadOffset = offset;
    }
    if (payloadLength != nullptr) {
        *payloadLength = length;
    }
    return code;
}
