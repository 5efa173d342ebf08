/*
 * Carries out the RSA public operation x^e mod n and puts a price on it before or after a key is
 * built. InitializeKey sizes both numbers, ImportParameters calls it again, loads them and
 * prepares Montgomery constants where they help, and only then does ready_ let ApplyPublicKey run.
 * ReadRsaKeyFigures takes the same steps on local numbers and shares the helpers below, so its
 * figures agree with those of a built key.
 */
#include "crypto/pubkey/RsaKey.h"

#include <bit>
#include <cstdint>

namespace {

constexpr int32_t kRsaMinimumKeyBits = 384;
constexpr int32_t kRsaMaximumKeyBits = 16384;
constexpr uint32_t kRsaMaximumExponentBits = 64;

bool validKeySize(int32_t bits) noexcept {
    return bits % 8 == 0 && bits >= kRsaMinimumKeyBits && bits <= kRsaMaximumKeyBits;
}

uint32_t rsaLimbCount(int32_t bits) {
    // Rounds up to whole limbs: 1032 bits give 1095 / 64 = 17.
    return static_cast<uint32_t>((static_cast<int64_t>(bits) + 63) / 64);
}

bool validExponent(const MpInt* exponent) noexcept {
    const uint32_t bits = mpBitLength(exponent);
    // The bit length ignores leading zeros, so the lower bound refuses exactly the values 0 and 1.
    return bits >= 2 && bits <= kRsaMaximumExponentBits;
}

uint64_t publicOperationWork(const MpInt* exponent, const MpInt* modulus) noexcept {
    uint64_t weight = 0;
    for (uint32_t i = 0; i < exponent->count; ++i) {
        weight += static_cast<uint64_t>(std::popcount(exponent->limbs[i]));
    }
    // One squaring fewer than e has bits and one multiplication fewer than it has ones, and
    // two products more to enter and leave Montgomery form.
    const uint64_t products = mpBitLength(exponent) + weight;
    const uint64_t limbs = modulus->count;
    const uint64_t work = limbs * limbs * products;
    // With e = 3 and 32 limbs, bit length 2 plus weight 2 makes 4 products, so 32 * 32 * 4 = 4096,
    // tripled to 12,288 because that exponent is reduced by division.
    return mpModExpUsesMontgomery(exponent, modulus) ? work : 3 * work;
}

}  // namespace

bool RSACryptoServiceProvider::IsValidKeySize(int32_t bits) const noexcept {
    return validKeySize(bits);
}

RSAImpl::~RSAImpl() {
    mpFree(&modulus_);
    mpFree(&exponent_);
    mpMontFree(&montgomery_);
}

bool RSAImpl::InitializeKey(int32_t bits) noexcept {
    // Cleared before the size is checked, so a refused size also leaves the key unusable, though
    // the old numbers stay in place.
    ready_ = false;
    mpMontFree(&montgomery_);
    if (!RSACryptoServiceProvider::InitializeKey(bits)) {
        return false;
    }
    mpFree(&modulus_);
    mpFree(&exponent_);
    const uint32_t count = rsaLimbCount(bits);
    return mpSetLimbCount(&modulus_, count) && mpSetLimbCount(&exponent_, count);
}

bool RSAImpl::ImportParameters(const ByteArray& modulus, const ByteArray& exponent) noexcept {
    if (!InitializeKey(GetKeySize()) || modulus.isEmpty() || exponent.isEmpty()) {
        return false;
    }
    if (!mpLoadBigEndian(&exponent_, exponent.data(), static_cast<size_t>(exponent.length())) ||
        !mpLoadBigEndian(&modulus_, modulus.data(), static_cast<size_t>(modulus.length()))) {
        return false;
    }
    // mpModExpShared needs equal limb counts, so constants for unequal ones would be useless. A
    // failed set-up is not an error: with no block, ApplyPublicKey falls back to mpModExp.
    if (mpModExpUsesMontgomery(&exponent_, &modulus_) && modulus_.count == exponent_.count &&
        (!mpMontInit(&montgomery_, &modulus_) || montgomery_.rSquared == nullptr)) {
        mpMontFree(&montgomery_);
    }
    ready_ = true;
    return true;
}

bool RSAImpl::ApplyPublicKey(const ByteArray& input, ByteArray& output) const noexcept {
    if (!ready_ || input.isEmpty()) {
        return false;
    }
    MpInt x;
    MpInt y;
    // An input longer than the key's limbs grows x, and the exponentiation then fails on the
    // differing counts.
    bool applied = mpSetLimbCount(&x, rsaLimbCount(GetKeySize())) &&
                   mpLoadBigEndian(&x, input.data(), static_cast<size_t>(input.length())) &&
                   (montgomery_.block != nullptr ? mpModExpShared(&y, &x, &exponent_, &montgomery_)
                                                 : mpModExp(&y, &x, &exponent_, &modulus_));
    mpWipe(&x);
    mpFree(&x);
    if (applied) {
        // Whole limbs, not the modulus's bytes: a 1032-bit key yields 136 bytes, not 129.
        const uint32_t length = mpByteSize(&y);
        applied = output.setLength(length) && mpStoreBigEndian(&y, output.data(), length);
    }
    mpFree(&y);
    return applied;
}

bool RSAImpl::HasValidExponent() const noexcept {
    return validExponent(&exponent_);
}

uint64_t RSAImpl::GetPublicOperationWork() const noexcept {
    return ready_ ? publicOperationWork(&exponent_, &modulus_) : 0;
}

int32_t RSAImpl::GetModulusBits() const noexcept {
    return static_cast<int32_t>(mpBitLength(&modulus_));
}

CountedPtr<RSAImpl> CreateRsaKey() noexcept {
    return RefCountObj<RSAImpl>::create();
}

bool ReadRsaKeyFigures(const ByteArray& modulus, const ByteArray& exponent,
                       RsaKeyFigures& out) noexcept {
    // The numbers as `InitializeKey` sizes them and `ImportParameters` loads them.
    if (modulus.isEmpty() || exponent.isEmpty() || modulus.length() > INT32_MAX / 8) {
        return false;
    }
    const auto bits = static_cast<int32_t>(8 * modulus.length());
    if (!validKeySize(bits)) {
        return false;
    }
    MpInt n;
    MpInt e;
    const uint32_t count = rsaLimbCount(bits);
    const bool read =
        mpSetLimbCount(&n, count) && mpSetLimbCount(&e, count) &&
        mpLoadBigEndian(&e, exponent.data(), static_cast<size_t>(exponent.length())) &&
        mpLoadBigEndian(&n, modulus.data(), static_cast<size_t>(modulus.length()));
    // On failure, out keeps what the caller had in it.
    if (read) {
        out.publicOperationWork = publicOperationWork(&e, &n);
        out.validExponent = validExponent(&e);
    }
    mpFree(&n);
    mpFree(&e);
    return read;
}
