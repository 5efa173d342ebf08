#include "legacy/text/SignedContainerTrust.h"

#include <memory>
#include <mutex>

#include "crypto/openpgp/PgpPacket.h"
#include "crypto/openpgp/SignedStream.h"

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
    if (significantBits(trust.modulus) != 2048 || exponentBits == 0 || exponentBits > 17 ||
        trust.updateSignerUserId.empty() || trust.moduleSignerUserId.empty()) {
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

int VerifySignedContainerStream(IBinaryInputStream* stream, SignedContainerKind kind,
                                const std::int64_t* minimumKeyTime, std::int64_t* keyTime,
                                std::uint64_t* payloadOffset, std::uint64_t* payloadLength) {
    std::shared_ptr<const SignedContainerTrust> trust;
    {
        std::lock_guard<std::mutex> lock(signedContainerTrustMutex());
        trust = signedContainerTrustSlot();
    }
    if (trust == nullptr) {
        return pgp_result::kMissingArgument;
    }
    const std::string& userIdText = kind == SignedContainerKind::kUpdateFile
                                        ? trust->updateSignerUserId
                                        : trust->moduleSignerUserId;
    PgpKeyMaterial material;
    InitTrustedKey(&material, kPgpKeyRsa, trust->keyId.data(), &trust->creationTime,
                   static_cast<std::uint16_t>(significantBits(trust->modulus)),
                   trust->modulus.data() + firstSignificantByte(trust->modulus),
                   static_cast<std::uint16_t>(significantBits(trust->exponent)),
                   trust->exponent.data() + firstSignificantByte(trust->exponent), 0, nullptr, 0,
                   nullptr);
    const PgpKeyMaterial* anchors[] = {&material};
    const PgpKeyList certifying{1, anchors};
    const PgpByteString userId{static_cast<std::uint32_t>(userIdText.size()),
                               reinterpret_cast<const unsigned char*>(userIdText.data())};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const int code = VerifySignedStream(stream, false, &certifying, nullptr, nullptr, &userId,
                                        minimumKeyTime, &offset, &length, nullptr, keyTime);
    FreePgpKeyMaterial(&material);
    if (payloadOffset != nullptr) {
        *payloadOffset = offset;
    }
    if (payloadLength != nullptr) {
        *payloadLength = length;
    }
    return code;
}
