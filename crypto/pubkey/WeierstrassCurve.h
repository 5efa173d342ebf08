#pragma once
// Point arithmetic on a short Weierstrass curve y² = x³ + ax + b over GF(p), for the ECDSA
// verifier: `WeierstrassCurve` declares it over the field arithmetic of `ModularArithmetic`,
// `WeierstrassJacobian` implements it in Jacobian coordinates with the general-a formulas of
// the Explicit-Formulas Database (add-2007-bl, dbl-2007-bl).
//
// Points are `JacobianPoint`s whose numbers have the curve's limb count; infinity is any
// point with Z = 0 and is written as (0, 1, 0). Every field operation goes through the checked
// forms of `ModularArithmetic`, so a failure anywhere (memory, a number of another limb
// count) clears the object's ok flag for good and each operation answers that flag.
//
// Scalar multiplication is plain right-to-left double-and-add, without windows,
// precomputation or mixed coordinates, and nothing is constant-time: only public values
// (a public key, a signature, a digest) pass through.
//
// A curve object is built on one `CurveParameters` block (not owned, which must outlive it)
// for one computation; its scratch numbers make it single-threaded. Separate objects over the
// same parameters are independent. Key import does not use `IsOnCurve`.

#include <cstdint>

#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/ModularArithmetic.h"
#include "crypto/pubkey/MpInt.h"

// What adding Q to P meets, as `ClassifySum` answers it.
enum PointSumKind : int32_t {
    kSumDifferentX = 0,
    kSumSamePoint = 1,
    kSumOpposite = 2,  // P = -Q
    kSumFailed = 3,
};

class WeierstrassCurve : private ModularArithmetic {
public:
    // Sets up the field arithmetic over the parameters' p; the ok flag is false when that
    // fails or the parameters are missing.
    explicit WeierstrassCurve(const CurveParameters* params) noexcept;
    virtual ~WeierstrassCurve();

    virtual int32_t ClassifySum(const JacobianPoint& p, const JacobianPoint& q) noexcept = 0;
    // Infinity is on the curve.
    virtual bool IsOnCurve(const JacobianPoint& p) noexcept = 0;
    // P = P + Q.
    virtual bool Add(JacobianPoint& p, const JacobianPoint& q) noexcept = 0;
    // P = 2P.
    virtual bool Double(JacobianPoint& p) noexcept = 0;

    using ModularArithmetic::IsOk;
    bool CopyPoint(JacobianPoint& to, const JacobianPoint& from) noexcept;
    // (0, 1, 0) at the curve's limb count.
    bool SetInfinity(JacobianPoint& p) noexcept;
    bool IsInfinity(const JacobianPoint& p) const noexcept;
    // R = k·T0 for k ≥ 0 (top bit of its top limb clear); k = 0 gives infinity. False for T0 at
    // infinity. R may be T0.
    bool ScalarMultiply(JacobianPoint& r, const JacobianPoint& t0, const MpInt* k) noexcept;
    // The same point with Z = 1; not for infinity. `result` may be `p`.
    bool ToAffine(JacobianPoint& result, const JacobianPoint& p) noexcept;

protected:
    using ModularArithmetic::CheckedCopy;
    using ModularArithmetic::CheckedModAdd;
    using ModularArithmetic::CheckedModInverse;
    using ModularArithmetic::CheckedModMul;
    using ModularArithmetic::CheckedModMulSmall;
    using ModularArithmetic::CheckedModNeg;
    using ModularArithmetic::CheckedModSub;

    const CurveParameters* params_;
};

class WeierstrassJacobian final : public WeierstrassCurve {
public:
    explicit WeierstrassJacobian(const CurveParameters* params) noexcept
        : WeierstrassCurve(params) {}
    ~WeierstrassJacobian() override;

    // Compares X1·Z2² with X2·Z1² and Y1·Z2³ with Y2·Z1³ (or its negation).
    int32_t ClassifySum(const JacobianPoint& p, const JacobianPoint& q) noexcept override;
    // Y² = X³ + a·X·Z⁴ + b·Z⁶.
    bool IsOnCurve(const JacobianPoint& p) noexcept override;
    // add-2007-bl; a sum of a point with itself doubles, with its negation gives infinity.
    bool Add(JacobianPoint& p, const JacobianPoint& q) noexcept override;
    // dbl-2007-bl for a general a.
    bool Double(JacobianPoint& p) noexcept override;

private:
    static constexpr int kScratchCount = 12;
    MpInt scratch_[kScratchCount];
};
