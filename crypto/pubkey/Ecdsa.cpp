/*
 * Verifies ECDSA signatures against an imported public point. `VerifyDer` splits the signature
 * into r and s and checks their range; the core then derives two scalars, combines the base point
 * with the key point and compares the sum's x with r. A fixed-width route is tried first, and the
 * general arithmetic takes over when that gives no verdict. The key owns tables made for its
 * current point, so an import has to drop them before it changes the point.
 */
#include "crypto/pubkey/Ecdsa.h"

#include <algorithm>

#include "crypto/core/ASN1.h"
#include "crypto/pubkey/FixedWidthCurve.h"
#include "crypto/pubkey/ModularArithmetic.h"
#include "crypto/pubkey/WeierstrassCurve.h"

namespace {

constexpr unsigned char kUncompressedPoint = 0x04;

}  // namespace

// `params_` is declared before `ready_` and is therefore constructed when the load fills it; in
// the other order its own construction would come after the load.
ECCDSA::ECCDSA(int32_t curveId) noexcept : ready_(LoadCurveParameters(curveId, &params_)) {}

ECCDSA::~ECCDSA() {
    DropKeyTables();
}

// The exchange hands the old pointer to one caller only, so the tables are freed once. Resetting
// the count lets a new point earn its tables at its own second verification.
void ECCDSA::DropKeyTables() noexcept {
    FreeKeyTables(keyTables_.exchange(nullptr, std::memory_order_acq_rel));
    verifications_.store(0, std::memory_order_relaxed);
}

const FixedKeyTables* ECCDSA::KeyTables() const noexcept {
    const FixedKeyTables* tables = keyTables_.load(std::memory_order_acquire);
    // `fetch_add` answers the count before adding: the first use gets 0 and returns null, the
    // second gets 1 and goes on to build, and a third that arrives during the build gets 2 and
    // returns null.
    if (tables != nullptr || verifications_.fetch_add(1, std::memory_order_relaxed) != 1) {
        return tables;
    }
    // Only the verification that counted 1 gets here, so the tables are made once; others
    // meanwhile take the per-call path, which answers the same.
    FixedKeyTables* made = MakeKeyTables(params_, q_);
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees the finished tables.
    keyTables_.store(made, std::memory_order_release);
    return made;
}

bool ECCDSA::IsValidKeySize(int32_t size) const noexcept {
    return size == 256 || size == 384 || size == 521;
}

bool ECCDSA::ImportPublicKey(const ByteArray& point) noexcept {
    const int32_t result = ImportPoint(point);
    if (result != kEcdsaValid) {
        ready_ = false;
    }
    // A key that a failed import made unusable stays so, and says so to a later import.
    return result == kEcdsaValid && ready_;
}

int32_t ECCDSA::ImportPoint(const ByteArray& point) noexcept {
    // Comes before any check, because the loads below overwrite Q one coordinate at a time and the
    // tables describe the old one.
    DropKeyTables();
    if (point.isEmpty() || point.at(0) != kUncompressedPoint) {
        return kEcdsaMalformed;
    }
    const int64_t length = params_.byteLength;
    // For P-256 this asks for 2 x 32 + 1 = 65 bytes. Without the zero test, a lone 04 byte would
    // fit a key that has no curve, as 2 x 0 + 1 = 1.
    if (length == 0 || point.length() != 2 * length + 1) {
        return kEcdsaMalformed;
    }
    int32_t result = LoadScalar(&q_.x, point.itemAt(1), length, &params_.p);
    if (result == kEcdsaValid) {
        result = LoadScalar(&q_.y, point.itemAt(1 + length), length, &params_.p);
    }
    if (result != kEcdsaValid) {
        return result;
    }
    // With Z = 1 the Jacobian coordinates are the affine X and Y just loaded.
    if (!mpSetLimbCount(&q_.z, static_cast<uint32_t>(params_.limbCount)) || !mpSetSmall(&q_.z, 1)) {
        return kEcdsaLoadFailed;
    }
    return kEcdsaValid;
}

int32_t ECCDSA::LoadScalar(MpInt* target, const unsigned char* bytes, int64_t length,
                           const MpInt* bound) const noexcept {
    const auto count = static_cast<uint32_t>(params_.limbCount);
    // An empty DER integer stops here, so it is reported as a load failure and not as malformed.
    if (length <= 0 || !mpSetLimbCount(target, count) ||
        !mpLoadBigEndian(target, bytes, static_cast<size_t>(length))) {
        return kEcdsaLoadFailed;
    }
    // The bound itself is excluded: for a signature, n - 1 passes and n does not. The limb count
    // must still be the curve's, since the later arithmetic works at that width.
    if (mpIsZero(target) || mpIsNegative(target) || mpCompare(target, bound) >= 0 ||
        target->count != count) {
        return kEcdsaMalformed;
    }
    return kEcdsaValid;
}

int32_t ECCDSA::VerifyDer(const ByteArray& digest, const ByteArray& signature) const noexcept {
    if (!ready_) {
        return kEcdsaInvalid;
    }
    CountedPtr<ASN1> root = ASN1::decode(signature, true);
    if (!root || root->childCount() != 2) {
        return kEcdsaMalformed;
    }
    ScopedMpInt r;
    ScopedMpInt s;
    const ByteArray& rBytes = root->child(0).getValue();
    int32_t result = LoadScalar(r.get(), rBytes.data(), rBytes.length(), &params_.n);
    if (result == kEcdsaValid) {
        const ByteArray& sBytes = root->child(1).getValue();
        result = LoadScalar(s.get(), sBytes.data(), sBytes.length(), &params_.n);
    }
    if (result != kEcdsaValid) {
        return result;
    }
    return EcdsaVerifyCore(digest, r.get(), s.get());
}

int32_t ECCDSA::EcdsaVerifyCore(const ByteArray& digest, const MpInt* r, MpInt* s) const noexcept {
    if (!ready_) {
        return kEcdsaInvalid;
    }
    const auto count = static_cast<uint32_t>(params_.limbCount);
    // A 64-byte digest on P-256 is cut to its first 32 bytes; a 32-byte digest on P-384 is used
    // whole. An empty one gives 0 and fails below.
    const int64_t used = std::min<int64_t>(digest.length(), params_.byteLength);
    ScopedMpInt e;
    if (used <= 0 || !mpSetLimbCount(e.get(), count) ||
        !mpLoadBigEndian(e.get(), digest.data(), static_cast<size_t>(used))) {
        return kEcdsaLoadFailed;
    }

    // w = s^-1, u1 = e·w, u2 = r·w, all mod n (e may exceed n). The three curves take the
    // fixed-width path; the general one below stays for parameters it does not know.
    ScopedMpInt u1;
    ScopedMpInt u2;
    if (ComputeVerificationScalars(params_, e.get(), r, s, u1.get(), u2.get())) {
        // Calling `KeyTables` here is what counts a use, so signatures refused earlier do not
        // bring the tables closer. An undecided answer falls through to the general path, which
        // needs s still uninverted.
        switch (CheckCombinationX(params_, q_, u1.get(), u2.get(), r, KeyTables())) {
            case kCombinationMatches:
                return kEcdsaValid;
            case kCombinationDiffers:
                return kEcdsaInvalid;
            default:
                break;
        }
    }
    ModularArithmetic orderArithmetic;
    // The inverse overwrites s, so it has to come before the two products that use it as w.
    if (!orderArithmetic.SetModulus(&params_.n) || !orderArithmetic.CheckedModInverse(s, s) ||
        !orderArithmetic.CheckedModMul(u1.get(), e.get(), s) ||
        !orderArithmetic.CheckedModMul(u2.get(), r, s)) {
        return kEcdsaInvalid;
    }

    // u1·G + u2·Q, its affine x mod n against r.
    WeierstrassJacobian curve(&params_);
    JacobianPoint sum;
    JacobianPoint keyProduct;
    JacobianPoint affine;
    // Infinity is ruled out before the affine conversion, which would need the inverse of Z = 0.
    // The reduction matters because x runs up to p - 1 while r is below n: with p = 23 and n = 19,
    // x = 20 must match r = 1.
    if (!curve.ScalarMultiply(sum, params_.g, u1.get()) ||
        !curve.ScalarMultiply(keyProduct, q_, u2.get()) || !curve.Add(sum, keyProduct) ||
        curve.IsInfinity(sum) || !curve.ToAffine(affine, sum) ||
        !orderArithmetic.ReduceModN(&affine.x)) {
        return kEcdsaInvalid;
    }
    return mpEquals(&affine.x, r) ? kEcdsaValid : kEcdsaInvalid;
}

ECCSignatureDeformatter::ECCSignatureDeformatter(const CountedPtr<ECCDSA>& key) noexcept
    : key_(key), eccKey_(key.get()) {}

void ECCSignatureDeformatter::SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
    if (!key || key->GetAlgorithmType() != kAlgorithmTypeEcdsa) {
        return;
    }
    const auto* eccKey = dynamic_cast<const ECCDSA*>(key.get());
    if (eccKey == nullptr) {
        return;
    }
    // Replacing the reference may free the old key, so the raw pointer has to change with it or it
    // would dangle.
    key_ = key;
    eccKey_ = eccKey;
}

bool ECCSignatureDeformatter::VerifySignature(const ByteArray& hash,
                                              const ByteArray& signature) noexcept {
    return eccKey_ != nullptr && eccKey_->VerifyDer(hash, signature) == kEcdsaValid;
}
