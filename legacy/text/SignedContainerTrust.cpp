#include "legacy/text/SignedContainerTrust.h"

#include <algorithm>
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

std::size_t significantBits(const std::vector<unsigned char>& number) {
    const std::size_t first = firstSignificantByte(number);
    if (first == number.size()) {
        return 0;
    }
    std::size_t bits = (number.size() - first - 1) * 8;
    for (unsigned char top = number[first]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

}  // namespace

bool SetSignedContainerTrust(const SignedContainerTrust& trust) {
    const std::size_t exponentBits = significantBits(trust.exponent);
    if (significantBits(trust.modulus) != 2048 || exponentBits == 0 || exponentBits > 17) {
        return false;
    }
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
    return signedContainerTrustSlot();
}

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
            trust->modulus.assign(modulus.bytes, modulus.bytes + (modulus.bits + 7) / 8);
            trust->exponent.assign(exponent.bytes, exponent.bytes + (exponent.bits + 7) / 8);
            std::copy(key.fingerprint + 12, key.fingerprint + 20, trust->keyId.begin());
            trust->creationTime = key.creationTime;
        }
        FreePgpKeyMaterial(&key.material);
        return code;
    }
}

int VerifySignedContainerStream(IBinaryInputStream* stream, SignedContainerKind kind,
                                const std::int64_t* minimumKeyTime, std::int64_t* keyTime,
                                std::uint64_t* payloadOffset, std::uint64_t* payloadLength) {
    const std::shared_ptr<const SignedContainerTrust> trust = CurrentSignedContainerTrust();
    if (trust == nullptr) {
        return pgp_result::kMissingArgument;
    }
    const std::string* userIdText = nullptr;
    switch (kind) {
        case SignedContainerKind::kUpdateFile:
            userIdText = &trust->updateSignerUserId;
            break;
        case SignedContainerKind::kModuleContainer:
            userIdText = &trust->moduleSignerUserId;
            break;
        case SignedContainerKind::kRepositoryFile:
            userIdText = &trust->repositorySignerUserId;
            break;
        case SignedContainerKind::kAnySigner:
            break;
    }
    // An unset signer would otherwise let any certified key sign this kind.
    if (userIdText != nullptr && userIdText->empty()) {
        return pgp_result::kMissingArgument;
    }
    PgpKeyMaterial material;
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
    const int code = VerifySignedStream(stream, false, &certifying, nullptr, nullptr,
                                        userIdText != nullptr ? &userId : nullptr, minimumKeyTime,
                                        &offset, &length, nullptr, keyTime);
    FreePgpKeyMaterial(&material);
    if (payloadOffset != nullptr) {
        *payloadOffset = offset;
    }
    if (payloadLength != nullptr) {
        *payloadLength = length;
    }
    return code;
}
