#pragma once
// Arithmetic of edwards448 (x^2 + y^2 = 1 + d x^2 y^2, d = -39081, over GF(p) with
// p = 2^448 - 2^224 - 1): field elements, scalars modulo the group order L and points, as
// plain functions over value types. Nothing is allocated or shared; every function is
// reentrant and reads only its arguments and constant tables, and an output may be the same
// object as an input.
//
// Points are not kept on edwards448 itself: decoding maps them through a 4-isogeny onto the
// internal curve -x^2 + y^2 = 1 + d' x^2 y^2 with d' = -39082, where every group operation,
// the double-scalar multiplication and the equality test work. The isogeny's kernel is the
// curve's rational 4-torsion, so two encodings whose points differ by a point of order 1, 2
// or 4 give equal internal points, which makes a verification over them cofactored.
//
// Decoding, the recoding and the double-scalar multiplication run in variable time and are
// for public data only (signature verification). The scalar additions, subtractions and the
// Montgomery multiplication choose by masks, not branches.

#include <cstddef>
#include <cstdint>

namespace ED_448 {

// Eight limbs of 56 bits, least significant first, taken modulo p. Between operations limbs
// may exceed 56 bits by a few bits; only `FieldReduce` gives the canonical value.
struct Fe448 {
    std::uint64_t v[8];
};

// Seven 64-bit limbs, least significant first (448 bits). A reduced scalar is below L.
struct Scalar448 {
    std::uint64_t v[7];
};

// A point of the internal curve in extended coordinates: x = X/Z, y = Y/Z, xy = T/Z. The
// neutral point is (0, 1, 1, 0).
struct Point448 {
    Fe448 X, Y, Z, T;
};

// An affine addend: (y - x) / 2, (y + x) / 2, d' x y.
struct NielsPoint448 {
    Fe448 yMinusXHalf, yPlusXHalf, xyD;
};

// A projective addend: Y - X, Y + X, 2 d' T, 2 Z; the affine addend of the point scaled by
// 2 Z.
struct ProjectiveNielsPoint448 {
    Fe448 YMinusX, YPlusX, T2d, Z2;
};

extern const Fe448 kFe448Zero;
extern const Fe448 kFe448One;
extern const Scalar448 kScalar448Zero;
extern const Scalar448 kScalar448One;
extern const Scalar448 kScalar448Order;
// R^2 modulo L with R = 2^448: a Montgomery multiplication by it multiplies by R.
extern const Scalar448 kScalar448R2;
// -1/L modulo 2^64.
extern const std::uint64_t kScalar448MontgomeryFactor;
// L, little-endian, for range checks on encoded scalars.
extern const std::uint8_t kOrder448Bytes[57];
extern const Point448 kPoint448Neutral;
// [2j + 1]B' for j = 0 to 31, B' the internal image of the base point B.
extern const NielsPoint448 BaseWnafTable448[32];

// Field.
void FieldAdd(Fe448& out, const Fe448& a, const Fe448& b);
// a - b with 2p added first, so that no limb goes negative.
void FieldSubtract(Fe448& out, const Fe448& a, const Fe448& b);
void FieldNegate(Fe448& out, const Fe448& a);
void FieldMultiply(Fe448& out, const Fe448& a, const Fe448& b);
void FieldSquare(Fe448& out, const Fe448& a);
// a times a signed constant; a negative w multiplies by -w and negates.
void FieldMultiplyWord(Fe448& out, const Fe448& a, std::int32_t w);
// out = x^((p - 3) / 4); true when out^2 x = 1, that is when x is a non-zero square (out is
// then 1/sqrt(x)). False for 0.
bool FieldInverseSqrt(Fe448& out, const Fe448& x);
// The canonical value below p, in 56-bit limbs.
void FieldReduce(Fe448& out, const Fe448& a);
// The low bit of the canonical value.
int FieldLowBit(const Fe448& a);
// 56 little-endian bytes; true only when the value is below p (the limbs are loaded either
// way).
bool FieldDeserialize(Fe448& out, const std::uint8_t bytes[56]);
// The canonical value as 56 little-endian bytes.
void FieldSerialize(std::uint8_t bytes[56], const Fe448& a);
// a = b modulo p.
bool FieldEqual(const Fe448& a, const Fe448& b);

// Scalars.
// At most 56 little-endian bytes into limbs, not reduced.
void ScalarDecodeShort(Scalar448& out, const std::uint8_t* bytes, std::size_t n);
// a b / R modulo L, for a b below R L (any two reduced scalars, or one below R and one
// reduced).
void ScalarMontgomeryMultiply(Scalar448& out, const Scalar448& a, const Scalar448& b);
// The little-endian number of n bytes reduced modulo L.
void ScalarDecodeLong(Scalar448& out, const std::uint8_t* bytes, std::size_t n);
// a - b modulo L for reduced a and b.
void ScalarSubtract(Scalar448& out, const Scalar448& a, const Scalar448& b);

// Points.
// Decodes a 57-byte encoding (RFC 8032, section 5.2.3) and maps the point to the internal
// curve. False for a y not below p, for any bit but the sign set in byte 56, for a y with no
// x, and for x = 0 (y = 1, the neutral point, and y = -1, the point of order 2), whatever the
// sign bit. The two points of order 4 (y = 0) decode, to the internal neutral point.
bool DecodePointWithRatio(Point448& out, const std::uint8_t bytes[57]);
void PointToProjectiveNiels(ProjectiveNielsPoint448& out, const Point448& p);
void ProjectiveNielsToPoint(Point448& out, const ProjectiveNielsPoint448& entry);
void NielsToPoint(Point448& out, const NielsPoint448& entry);
// With `beforeDouble` the next operation on the result is a doubling: T is left stale and
// its product skipped.
void PointDoubleInternal(Point448& out, const Point448& p, bool beforeDouble);
// P := P + entry, and P := P - entry.
void AddNielsToPoint(Point448& p, const NielsPoint448& entry, bool beforeDouble);
void SubtractNielsFromPoint(Point448& p, const NielsPoint448& entry, bool beforeDouble);
void AddProjectiveNielsToPoint(Point448& p, const ProjectiveNielsPoint448& entry,
                               bool beforeDouble);
void SubtractProjectiveNielsFromPoint(Point448& p, const ProjectiveNielsPoint448& entry,
                                      bool beforeDouble);
// 2^w entries, entry i = [2i + 1]P.
void PrepareVariableTable(ProjectiveNielsPoint448* table, const Point448& p, int w);
// [s1]B' + [s2]P for reduced scalars, in variable time.
void DoubleScalarMultiplyBase(Point448& out, const Scalar448& s1, const Point448& p,
                              const Scalar448& s2);
// X_P Y_Q = X_Q Y_P: equality up to adding the internal point of order 2, (0, -1).
bool PointEqual(const Point448& p, const Point448& q);
// X Y = Z T, Y^2 - X^2 = Z^2 + d' T^2 and Z is not 0.
bool PointValid(const Point448& p);

}  // namespace ED_448
