#pragma once
// The three NIST prime curves that ECDSA keys may name (P-256, P-384, P-521: the domain
// parameters of FIPS 186-4, appendix D.1.2), as numbers of the library's `MpInt`, and the
// Jacobian point that the curve arithmetic works on.
//
// Every number of a curve has the curve's fixed limb count (5, 7 and 9 limbs: one spare limb
// above the field for P-256 and P-384, 55 spare bits for P-521), so that sums and two's-
// complement differences of field elements fit without growing. The parameters are read-only
// once loaded and may be shared by any number of threads; a point belongs to one thread.

#include <cstdint>

#include "crypto/pubkey/MpInt.h"

// Curve ids as certificate code passes them.
enum NistCurveId : int32_t {
    kCurveP256 = 1,
    kCurveP384 = 2,
    kCurveP521 = 3,
};

// X, Y, Z with x = X/Z² and y = Y/Z³; any point with Z = 0 is the point at infinity, written
// as (0, 1, 0). Frees its numbers.
struct JacobianPoint {
    JacobianPoint() noexcept = default;
    JacobianPoint(const JacobianPoint&) = delete;
    JacobianPoint& operator=(const JacobianPoint&) = delete;
    ~JacobianPoint();

    MpInt x;
    MpInt y;
    MpInt z;
};

// One curve y² = x³ + ax + b over GF(p) with base point G of prime order n and cofactor h.
// Frees its numbers.
struct CurveParameters {
    CurveParameters() noexcept = default;
    CurveParameters(const CurveParameters&) = delete;
    CurveParameters& operator=(const CurveParameters&) = delete;
    ~CurveParameters();

    int32_t byteLength = 0;  // L: bytes of a field element or scalar
    int32_t limbCount = 0;
    MpInt a;
    MpInt b;
    MpInt p;
    JacobianPoint g;  // Z = 1
    MpInt n;
    MpInt h;
};

// Loads the curve of `curveId` into `params`; false for any other id or when memory runs out
// (the numbers may then be partly loaded).
bool LoadCurveParameters(int32_t curveId, CurveParameters* params) noexcept;

// The prime of the curve at the curve's limb count; false for another id or when memory runs
// out.
bool LoadCurvePrime(int32_t curveId, MpInt* p) noexcept;
