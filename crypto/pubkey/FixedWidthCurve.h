#pragma once
// The ECDSA verifier's point work on the three NIST curves, on field elements of a fixed
// width: `CheckCombinationX` answers whether the affine x of u1·G + u2·Q, reduced mod n, is r.
//
// Field elements are exactly the prime's 64-bit limbs (4, 6 and 9) on the stack, in
// Montgomery form (P-521's as they are, its products folded at bit 521); points are Jacobian
// with a = -3 doubling. u1·G and u2·Q run interleaved over one chain of doublings, each scalar
// in width-w NAF: G from a table of its odd multiples made once per process (affine, so its
// additions are mixed), Q from a table made per call.
// The final x is compared projectively (r·Z² and, when r + n < p, (r + n)·Z² against X), so
// no inversion runs per verification. Additions meet P = Q and P = -Q by doubling and by the
// point at infinity, so every sum is the group's sum, as `WeierstrassJacobian::Add` gives it.
//
// Nothing here is constant-time (only public values pass through) and the point work does
// not allocate; the tables of G are read-only once made and may be shared by any number of
// threads.

#include <cstdint>

#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/MpInt.h"

enum CombinationCheck : int32_t {
    kCombinationDiffers = 0,  // x mod n is not r, or the sum is at infinity
    kCombinationMatches = 1,
    kCombinationUnsupported = 2,  // not one of the three curves, or numbers out of shape
};

// The parameters must be one of the three curves as `LoadCurveParameters` gives them; Q, u1,
// u2 and r numbers of its limb count with u1, u2 and r below n and Q's Z equal to 1.
int32_t CheckCombinationX(const CurveParameters& params, const JacobianPoint& q, const MpInt* u1,
                          const MpInt* u2, const MpInt* r) noexcept;

// w = s^-1, u1 = e·w and u2 = r·w, all mod n, for s and r in [1, n) and e of the curve's limb
// count (any value below 2^(8L)). False when the curve is not one of the three or a number
// is out of shape; the outputs then are not written.
bool ComputeVerificationScalars(const CurveParameters& params, const MpInt* e, const MpInt* r,
                                const MpInt* s, MpInt* u1, MpInt* u2) noexcept;
