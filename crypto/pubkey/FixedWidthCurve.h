#pragma once
// The ECDSA verifier's point work on the three NIST curves, on field elements of a fixed
// width: `CheckCombinationX` answers whether the affine x of u1·G + u2·Q, reduced mod n, is r.
//
// Field elements are exactly the prime's 64-bit limbs (4, 6 and 9) on the stack, in
// Montgomery form (P-521's as they are, its products folded at bit 521); points are Jacobian
// with a = -3 doubling. u1·G and u2·Q run interleaved over one chain of doublings, each scalar
// in width-w NAF. u1 is split at h, half the order's bits, into u1 mod 2^h and u1 >> h, over
// tables of the odd multiples of G and of 2^h·G made once per process (affine, so their
// additions are mixed). Q's table is made per call, or, for a key that verifies many
// signatures, once per key (`MakeKeyTables`): affine odd multiples of Q and of 2^h·Q, with
// which u2 is split too and the chain is h doublings long instead of the order's length.
// The final x is compared projectively (r·Z² and, when r + n < p, (r + n)·Z² against X), so
// no inversion runs per verification. Additions meet P = Q and P = -Q by doubling and by the
// point at infinity, so every sum is the group's sum, as `WeierstrassJacobian::Add` gives it.
//
// Nothing here is constant-time (only public values pass through) and the point work does
// not allocate; the tables of G and a key's tables are read-only once made and may be shared
// by any number of threads.

#include <cstdint>

#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/MpInt.h"

enum CombinationCheck : int32_t {
    kCombinationDiffers = 0,  // x mod n is not r, or the sum is at infinity
    kCombinationMatches = 1,
    kCombinationUnsupported = 2,  // not one of the three curves, or numbers out of shape
};

// A key's own tables of Q (opaque; see above).
struct FixedKeyTables;

// The parameters must be one of the three curves as `LoadCurveParameters` gives them; Q, u1,
// u2 and r numbers of its limb count with u1, u2 and r below n and Q's Z equal to 1.
// `keyTables`, when not null, are Q's as `MakeKeyTables` made them for these parameters; the
// answer is the same with them and without.
int32_t CheckCombinationX(const CurveParameters& params, const JacobianPoint& q, const MpInt* u1,
                          const MpInt* u2, const MpInt* r,
                          const FixedKeyTables* keyTables = nullptr) noexcept;

// Q's tables for a key that verifies many signatures: they cost about half a verification to
// make (h doublings, 32 additions and one inversion) and save about two fifths of each
// verification after (P-256 under callgrind: 0.65 M instructions to make, 1.23 M a
// verification without them, 0.75 M with them). Null for parameters of another curve, a Q off the curve (whose sums
// would depend on the order of the additions, so it keeps the per-call path and its answers)
// and when memory runs out. Free with `FreeKeyTables`.
FixedKeyTables* MakeKeyTables(const CurveParameters& params, const JacobianPoint& q) noexcept;
void FreeKeyTables(FixedKeyTables* tables) noexcept;

// w = s^-1, u1 = e·w and u2 = r·w, all mod n, for s and r in [1, n) and e of the curve's limb
// count (any value below 2^(8L)). False when the curve is not one of the three or a number
// is out of shape; the outputs then are not written.
bool ComputeVerificationScalars(const CurveParameters& params, const MpInt* e, const MpInt* r,
                                const MpInt* s, MpInt* u1, MpInt* u2) noexcept;
