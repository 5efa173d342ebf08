#include "update/engine/UpdaterSignature.h"

#include "crypto/openpgp/PgpPacket.h"
#include "crypto/openpgp/SignedStream.h"
#include "legacy/BinaryInputStream.h"
#include "legacy/platform/OsFile.h"
#include "legacy/text/SignedContainerTrust.h"

namespace {

// Bits of a big-endian number, leading zero bytes skipped.
std::size_t bitLength(const std::vector<unsigned char>& number) {
    std::size_t first = 0;
    while (first < number.size() && number[first] == 0) {
        ++first;
    }
    if (first == number.size()) {
        return 0;
    }
    std::size_t bits = (number.size() - first - 1) * 8;
    for (unsigned char top = number[first]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

bool isTrustedKeyUsable(const UpdateTrustedKey& key) {
    return bitLength(key.modulus) == 2048 && bitLength(key.exponent) > 0 &&
           bitLength(key.exponent) <= 0xFFFF;
}

// Without a key of its own the check runs against the process's signed-container trust, with
// the kind's expected signer.
bool verifySignedStream(IInputStream* input, const UpdateTrustedKey* key, SignedContainerKind kind,
                        std::uint64_t* payloadOffset, std::uint64_t* payloadLength) {
    if (key == nullptr) {
        BinaryInputStream stream(input);
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (VerifySignedContainerStream(&stream, kind, nullptr, nullptr, &offset, &length) !=
            pgp_result::kOk) {
            return false;
        }
        if (payloadOffset != nullptr) {
            *payloadOffset = offset;
        }
        if (payloadLength != nullptr) {
            *payloadLength = length;
        }
        return true;
    }
    if (!isTrustedKeyUsable(*key)) {
        return false;
    }
    // Numbers as OpenPGP stores them: without leading zero bytes.
    auto significant = [](const std::vector<unsigned char>& number) {
        std::size_t first = 0;
        while (first + 1 < number.size() && number[first] == 0) {
            ++first;
        }
        return number.data() + first;
    };
    PgpKeyMaterial material;
    InitTrustedKey(&material, kPgpKeyRsa, key->keyId.data(), nullptr,
                   static_cast<std::uint16_t>(bitLength(key->modulus)), significant(key->modulus),
                   static_cast<std::uint16_t>(bitLength(key->exponent)), significant(key->exponent),
                   0, nullptr, 0, nullptr);
    const PgpKeyMaterial* anchors[] = {&material};
    const PgpKeyList certifying{1, anchors};
    BinaryInputStream stream(input);
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const int code = VerifySignedStream(&stream, false, &certifying, nullptr, nullptr, nullptr,
                                        nullptr, &offset, &length, nullptr, nullptr);
    if (code != pgp_result::kOk) {
        return false;
    }
    if (payloadOffset != nullptr) {
        *payloadOffset = offset;
    }
    if (payloadLength != nullptr) {
        *payloadLength = length;
    }
    return true;
}

void clearPayloadSpan(std::uint64_t* payloadOffset, std::uint64_t* payloadLength) {
    if (payloadOffset != nullptr) {
        *payloadOffset = 0;
    }
    if (payloadLength != nullptr) {
        *payloadLength = 0;
    }
}

}  // namespace

bool SetUpdateTrustedKey(const UpdateTrustedKey& key) {
    if (!isTrustedKeyUsable(key)) {
        return false;
    }
    const std::shared_ptr<const SignedContainerTrust> current = CurrentSignedContainerTrust();
    SignedContainerTrust trust = current != nullptr ? *current : SignedContainerTrust{};
    trust.modulus = key.modulus;
    trust.exponent = key.exponent;
    trust.keyId = key.keyId;
    return SetSignedContainerTrust(trust);
}

void ClearUpdateTrustedKey() {
    ClearSignedContainerTrust();
}

bool VerifySignedBuffer(const void* data, std::uint64_t length, std::uint64_t* payloadOffset,
                        std::uint64_t* payloadLength, const UpdateTrustedKey* verifier) {
    return VerifySignedBufferOf(SignedContainerKind::kAnySigner, data, length, payloadOffset,
                                payloadLength, verifier);
}

bool VerifySignedBufferOf(SignedContainerKind kind, const void* data, std::uint64_t length,
                          std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                          const UpdateTrustedKey* verifier) {
    clearPayloadSpan(payloadOffset, payloadLength);
    MemoryInputStream memory;
    if (data == nullptr || length == 0 || memory.SetBuffer(data, length, false) != 0) {
        return false;
    }
    return verifySignedStream(&memory, verifier, kind, payloadOffset, payloadLength);
}

bool VerifySignedFile(const char* path, std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                      const UpdateTrustedKey* verifier) {
    clearPayloadSpan(payloadOffset, payloadLength);
    FileInputStream file;
    if (path == nullptr || file.Open(path, nullptr, 1 | kOsFileLock, kOsOpenExisting) != 0) {
        return false;
    }
    return verifySignedStream(&file, verifier, SignedContainerKind::kAnySigner, payloadOffset,
                              payloadLength);
}
