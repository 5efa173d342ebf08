/*
 * Multiplies, adds and doubles curve points without a field inversion until ToAffine asks for
 * plain coordinates. ScalarMultiply drives the virtual Add and Double, and Add first has
 * ClassifySum sort out the sums its general formula cannot handle. ClassifySum, IsOnCurve, Add and
 * Double all work in the same scratch numbers, so nothing left there survives a call to another of
 * them. Long runs of field steps go unchecked one by one, since a failure stays recorded and IsOk
 * is asked before a result is compared or reported.
 */
#include "crypto/pubkey/WeierstrassCurve.h"

WeierstrassCurve::WeierstrassCurve(const CurveParameters* params) noexcept : params_(params) {
    if (params != nullptr) {
        SetModulus(&params->p);
    }
}

WeierstrassCurve::~WeierstrassCurve() = default;

bool WeierstrassCurve::CopyPoint(JacobianPoint& to, const JacobianPoint& from) noexcept {
    // A failure part way leaves `to` with coordinates of two different points, so it must not be
    // used after false.
    return mpAssign(&to.x, &from.x) && mpAssign(&to.y, &from.y) && mpAssign(&to.z, &from.z);
}

bool WeierstrassCurve::SetInfinity(JacobianPoint& p) noexcept {
    // ScalarMultiply calls this before any Add or Double, so missing parameters end there and
    // their `a` is not read.
    if (params_ == nullptr) {
        return false;
    }
    // The limb count is set before the value, because the field operations refuse numbers whose
    // count differs from the curve's.
    const auto count = static_cast<uint32_t>(params_->limbCount);
    return mpSetLimbCount(&p.x, count) && mpSetSmall(&p.x, 0) && mpSetLimbCount(&p.y, count) &&
           mpSetSmall(&p.y, 1) && mpSetLimbCount(&p.z, count) && mpSetSmall(&p.z, 0);
}

bool WeierstrassCurve::IsInfinity(const JacobianPoint& p) const noexcept {
    return mpIsZero(&p.z);
}

bool WeierstrassCurve::ScalarMultiply(JacobianPoint& r, const JacobianPoint& t0,
                                      const MpInt* k) noexcept {
    if (k == nullptr || IsInfinity(t0) || mpIsNegative(k)) {
        return false;
    }
    JacobianPoint t;
    // T0 is copied before R is overwritten; in the other order, an R that is T0 would lose the
    // point.
    if (!CopyPoint(t, t0) || !SetInfinity(r)) {
        return false;
    }
    const uint32_t bits = mpBitLength(k);
    // Before step i, t is 2^i·T0 and r is the multiple given by the i lowest bits of k. For k =
    // 13, binary 1101, the steps add T0, 4·T0 and 8·T0. With k = 0 the loop does not run and r
    // stays at infinity.
    for (uint32_t i = 0; i < bits; ++i) {
        if (mpTestBit(k, i) && !Add(r, t)) {
            return false;
        }
        if (!Double(t)) {
            return false;
        }
    }
    // Add and Double answer true for infinity without looking at the ok flag, so it is asked once
    // more here.
    return IsOk();
}

bool WeierstrassCurve::ToAffine(JacobianPoint& result, const JacobianPoint& p) noexcept {
    if (mpIsOne(&p.z)) {
        return CopyPoint(result, p) && IsOk();
    }
    ScopedMpInt inverse;
    ScopedMpInt power;
    ScopedMpInt x;
    ScopedMpInt y;
    // The affine point is x = X/Z², y = Y/Z³, and one inversion serves both. With p = 7 and Z = 2
    // the inverse is 4, its square 2 and its cube 1.
    CheckedModInverse(inverse.get(), &p.z);
    CheckedModMul(power.get(), inverse.get(), inverse.get());
    CheckedModMul(x.get(), &p.x, power.get());
    CheckedModMul(power.get(), power.get(), inverse.get());
    CheckedModMul(y.get(), &p.y, power.get());
    // Tested before `result` is touched, so a failed inversion leaves it as it was; it also comes
    // before the first use of `params_`.
    if (!IsOk()) {
        return false;
    }
    // `p` is no longer needed at this point, which is what allows `result` to be the same point.
    mpSwap(&result.x, x.get());
    mpSwap(&result.y, y.get());
    if (!mpSetLimbCount(&result.z, static_cast<uint32_t>(params_->limbCount)) ||
        !mpSetSmall(&result.z, 1)) {
        return false;
    }
    return true;
}

WeierstrassJacobian::~WeierstrassJacobian() {
    for (MpInt& number : scratch_) {
        mpFree(&number);
    }
}

int32_t WeierstrassJacobian::ClassifySum(const JacobianPoint& p, const JacobianPoint& q) noexcept {
    // Cross-multiplying compares X1/Z1² with X2/Z2² without dividing. Neither point may be at
    // infinity: Z2 = 0 would make U1 and S1 zero whatever P is. Add rules that out beforehand.
    MpInt* u1 = &scratch_[0];
    MpInt* s1 = &scratch_[1];
    MpInt* u2 = &scratch_[2];
    MpInt* s2 = &scratch_[3];
    MpInt* zz = &scratch_[4];
    MpInt* zzz = &scratch_[5];
    // U1 = X1·Z2², S1 = Y1·Z2³
    CheckedModMul(zz, &q.z, &q.z);
    CheckedModMul(zzz, zz, &q.z);
    CheckedModMul(u1, &p.x, zz);
    CheckedModMul(s1, &p.y, zzz);
    // U2 = X2·Z1², S2 = Y2·Z1³
    CheckedModMul(zz, &p.z, &p.z);
    CheckedModMul(zzz, zz, &p.z);
    CheckedModMul(u2, &q.x, zz);
    CheckedModMul(s2, &q.y, zzz);
    // After a failed step the numbers may be stale, so they are not compared.
    if (!IsOk()) {
        return kSumFailed;
    }
    if (!mpEquals(u1, u2)) {
        return kSumDifferentX;
    }
    if (mpEquals(s1, s2)) {
        return kSumSamePoint;
    }
    // Z1² is no longer needed, so its slot takes -S2.
    if (!CheckedModNeg(zz, s2)) {
        return kSumFailed;
    }
    // On one curve over a prime field, equal x means equal or opposite y, so the last answer is
    // reached only with a point that is not on the curve.
    return mpEquals(s1, zz) ? kSumOpposite : kSumDifferentX;
}

bool WeierstrassJacobian::IsOnCurve(const JacobianPoint& p) noexcept {
    if (IsInfinity(p)) {
        return true;
    }
    MpInt* left = &scratch_[0];
    MpInt* right = &scratch_[1];
    MpInt* z2 = &scratch_[2];
    MpInt* z4 = &scratch_[3];
    MpInt* term = &scratch_[4];
    CheckedModMul(left, &p.y, &p.y);
    // X³
    CheckedModMul(right, &p.x, &p.x);
    CheckedModMul(right, right, &p.x);
    // + a·X·Z⁴
    CheckedModMul(z2, &p.z, &p.z);
    CheckedModMul(z4, z2, z2);
    CheckedModMul(term, &params_->a, &p.x);
    CheckedModMul(term, term, z4);
    CheckedModAdd(right, right, term);
    // + b·Z⁶
    CheckedModMul(term, z4, z2);
    CheckedModMul(term, &params_->b, term);
    CheckedModAdd(right, right, term);
    // The flag is tested first, so numbers from a failed step cannot pass as equal.
    return IsOk() && mpEquals(left, right);
}

bool WeierstrassJacobian::Add(JacobianPoint& p, const JacobianPoint& q) noexcept {
    if (IsInfinity(p)) {
        return CopyPoint(p, q);
    }
    if (IsInfinity(q)) {
        return true;
    }
    // With equal x, H would be 0 and the formula would give Z3 = 0, infinity, which is wrong for a
    // point added to itself. The same case covers `q` being the very object `p`.
    switch (ClassifySum(p, q)) {
        case kSumSamePoint:
            return Double(p);
        case kSumOpposite:
            return SetInfinity(p);
        case kSumFailed:
            return false;
        default:
            break;
    }
    // ClassifySum has used these slots in another order, so U and S are computed again rather than
    // taken over.
    MpInt* z1z1 = &scratch_[0];
    MpInt* z2z2 = &scratch_[1];
    MpInt* u1 = &scratch_[2];
    MpInt* u2 = &scratch_[3];
    MpInt* s1 = &scratch_[4];
    MpInt* s2 = &scratch_[5];
    MpInt* h = &scratch_[6];
    MpInt* i = &scratch_[7];
    MpInt* j = &scratch_[8];
    MpInt* r = &scratch_[9];
    MpInt* v = &scratch_[10];
    MpInt* t = &scratch_[11];
    CheckedModMul(z1z1, &p.z, &p.z);
    CheckedModMul(z2z2, &q.z, &q.z);
    CheckedModMul(u1, &p.x, z2z2);
    CheckedModMul(u2, &q.x, z1z1);
    CheckedModMul(t, &q.z, z2z2);
    CheckedModMul(s1, &p.y, t);
    CheckedModMul(t, &p.z, z1z1);
    CheckedModMul(s2, &q.y, t);
    // H = U2 - U1, I = (2H)², J = H·I, r = 2(S2 - S1), V = U1·I
    CheckedModSub(h, u2, u1);
    CheckedModMulSmall(t, 2, h);
    CheckedModMul(i, t, t);
    CheckedModMul(j, h, i);
    CheckedModSub(t, s2, s1);
    CheckedModMulSmall(r, 2, t);
    CheckedModMul(v, u1, i);
    // Z3 = ((Z1 + Z2)² - Z1Z1 - Z2Z2)·H, while Z1 is still in P.
    CheckedModAdd(t, &p.z, &q.z);
    CheckedModMul(t, t, t);
    CheckedModSub(t, t, z1z1);
    CheckedModSub(t, t, z2z2);
    // Z1 has its last use in this sum, so Z3 may replace it; X1 and Y1 already live on in U1 and
    // S1.
    CheckedModMul(&p.z, t, h);
    // X3 = r² - J - 2V
    CheckedModMul(t, r, r);
    CheckedModSub(t, t, j);
    // U2 is spent once H is known, and its slot holds 2V here and 2·S1·J further down.
    CheckedModMulSmall(u2, 2, v);
    CheckedModSub(&p.x, t, u2);
    // Y3 = r·(V - X3) - 2·S1·J
    CheckedModSub(t, v, &p.x);
    CheckedModMul(t, r, t);
    CheckedModMul(u2, s1, j);
    CheckedModMulSmall(u2, 2, u2);
    CheckedModSub(&p.y, t, u2);
    // The coordinates are written one after another, so after false `p` may be a mixture of old
    // and new.
    return IsOk();
}

bool WeierstrassJacobian::Double(JacobianPoint& p) noexcept {
    if (IsInfinity(p)) {
        return true;
    }
    MpInt* savedY = &scratch_[0];
    MpInt* xx = &scratch_[1];
    MpInt* yy = &scratch_[2];
    MpInt* yyyy = &scratch_[3];
    MpInt* zz = &scratch_[4];
    MpInt* s = &scratch_[5];
    MpInt* m = &scratch_[6];
    MpInt* t = &scratch_[7];
    MpInt* u = &scratch_[8];
    // Y' is written before Z' is computed, and Z' needs the old Y.
    CheckedCopy(savedY, &p.y);
    CheckedModMul(xx, &p.x, &p.x);
    CheckedModMul(yy, &p.y, &p.y);
    CheckedModMul(yyyy, yy, yy);
    CheckedModMul(zz, &p.z, &p.z);
    // S = 2·((X + YY)² - XX - YYYY)
    CheckedModAdd(t, &p.x, yy);
    CheckedModMul(t, t, t);
    CheckedModSub(t, t, xx);
    CheckedModSub(t, t, yyyy);
    CheckedModMulSmall(s, 2, t);
    // M = 3·XX + a·ZZ²
    CheckedModMulSmall(m, 3, xx);
    CheckedModMul(t, zz, zz);
    CheckedModMul(t, &params_->a, t);
    CheckedModAdd(m, m, t);
    // X' = M² - 2·S
    CheckedModMul(t, m, m);
    CheckedModMulSmall(u, 2, s);
    CheckedModSub(&p.x, t, u);
    // Y' = M·(S - X') - 8·YYYY
    CheckedModSub(t, s, &p.x);
    CheckedModMul(t, m, t);
    CheckedModMulSmall(u, 8, yyyy);
    CheckedModSub(&p.y, t, u);
    // Z' = (Y + Z)² - YY - ZZ, with the Y from before.
    CheckedModAdd(t, savedY, &p.z);
    CheckedModMul(t, t, t);
    CheckedModSub(t, t, yy);
    CheckedModSub(&p.z, t, zz);
    return IsOk();
}
