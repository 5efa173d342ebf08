#pragma once
// Arithmetic of edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19)): field
// elements, scalars modulo the group order L and points, as plain functions over value types.
// Nothing is allocated or shared; every function is reentrant and reads only its arguments
// and constant tables, and an output may be the same object as an input.
//
// Decoding, the recoding and the double-scalar multiplication run in variable time and are
// for public data only (signature verification). Encoding has no data-dependent branch and
// the scalar reduction ends with selections by mask.

#include <cstddef>
#include <cstdint>

// Five limbs of 51 bits, least significant first, taken modulo p. Between operations limbs
// may exceed 51 bits a little (products) or reach 2^54 (uncarried sums); only
// `Fe25519Contract` gives the canonical value.
struct Fe25519 {
    std::uint64_t v[5];
};

// Five limbs of 56 bits (the last holds at most 40), least significant first: 264 bits. A
// reduced scalar is below L.
struct Scalar25519 {
    std::uint64_t v[5];
};

// Extended coordinates: x = X/Z, y = Y/Z, xy = T/Z. The neutral point is (0, 1, 1, 0). A
// partial point is the same record with T stale; it may only be doubled or encoded.
struct Point25519 {
    Fe25519 X, Y, Z, T;
};

// The result of a doubling or an addition: x = X/Z, y = Y/T.
struct CompletedPoint25519 {
    Fe25519 X, Y, Z, T;
};

// An affine addend: y - x, y + x, 2d x y.
struct NielsPoint25519 {
    Fe25519 yMinusX, yPlusX, xy2d;
};

// A projective addend: Y - X, Y + X, Z, 2d T.
struct ProjectiveNielsPoint25519 {
    Fe25519 YMinusX, YPlusX, Z, T2d;
};

// [2j + 1]B for j = 0 to 31, every limb below 2^51.
extern const NielsPoint25519 BaseOddMultiples25519[32];

// Field.
// The 32 bytes as a little-endian number with bit 255 dropped; not reduced, so values from
// p to 2^255 - 1 are taken and behave as the value less p.
void Fe25519Expand(Fe25519& out, const std::uint8_t bytes[32]);
// The canonical value below p, 255 bits little-endian with bit 255 clear.
void Fe25519Contract(std::uint8_t bytes[32], const Fe25519& in);
void Fe25519Multiply(Fe25519& out, const Fe25519& a, const Fe25519& b);
// in^(2^n) by n squarings, n at least 1.
void Fe25519SquareTimes(Fe25519& out, const Fe25519& in, int n);
// Given z^(2^5 - 1), replaces it with z^(2^250 - 1).
void Fe25519Pow2To250Minus1(Fe25519& inout);
// z^(p - 2): the inverse, and 0 for 0.
void Fe25519Invert(Fe25519& out, const Fe25519& z);
// a + b without carries: limbs stay below 2^54 for carried inputs.
void Fe25519Add(Fe25519& out, const Fe25519& a, const Fe25519& b);
// a - b with carries, for a carried b (2p is added first, so no limb goes negative).
void Fe25519Sub(Fe25519& out, const Fe25519& a, const Fe25519& b);
// -a (2p - a) with carries, for a carried a.
void Fe25519Negate(Fe25519& out, const Fe25519& a);
// The curve constant d = -121665/121666.
extern const Fe25519 Edwards25519D;

// Scalars.
// The little-endian number of `length` bytes (at most 64) reduced modulo L.
void ReduceScalar25519(Scalar25519& out, const std::uint8_t* bytes, std::size_t length);
// Barrett reduction (base 2^8, k = 32) of the number whose bits from 248 up are `q1` and whose
// low 264 bits are `r1`: the number modulo L, for numbers below 2^512.
void BarrettReduce25519(Scalar25519& out, const Scalar25519& q1, const Scalar25519& r1);
// r - L when r is not below L, else r; the choice is a mask, not a branch.
void Scalar25519SubtractOrderOnce(Scalar25519& r);
// The scalar's 256 bits as little-endian bytes (a reduced scalar fits 32 bytes).
void Scalar25519ToBytes(std::uint8_t bytes[32], const Scalar25519& s);
// 256 signed digits of s (sum of digit i times 2^i) for window width w (5 or 7): every
// non-zero digit is odd and at most 2^(w-1) - 1 in magnitude. s is below 2^253.
void SlidingWindowRecode25519(std::int8_t digits[256], const Scalar25519& s, int w);

// Points.
// 1 and the point -A for a 32-byte encoding of A, 0 when no point has that encoding. y is the
// low 255 bits, not required to be below p; x = 0 with the sign bit set is taken as x = 0.
int DecodeNegatedPoint25519(Point25519& out, const std::uint8_t bytes[32]);
// The canonical encoding of P (from X, Y and Z; T is not read).
void EncodePoint25519(std::uint8_t bytes[32], const Point25519& p);
// 2P, extended to extended.
void PointDouble25519(Point25519& out, const Point25519& p);
// 2P from an extended or partial point.
void PointDoubleCompleted25519(CompletedPoint25519& out, const Point25519& p);
void CompletedToExtended25519(Point25519& out, const CompletedPoint25519& p);
// The first three coordinates of the extended form (T left stale).
void CompletedToPartial25519(Point25519& out, const CompletedPoint25519& p);
void ToProjectiveNiels25519(ProjectiveNielsPoint25519& out, const Point25519& p);
// P + Q in projective Niels form.
void AddProjectiveNiels25519(ProjectiveNielsPoint25519& out, const Point25519& p,
                             const ProjectiveNielsPoint25519& q);
// P + Q, or P - Q when `negate` is 1.
void AddProjectiveNielsCompleted25519(CompletedPoint25519& out, const Point25519& p,
                                      const ProjectiveNielsPoint25519& q, int negate);
void AddNielsCompleted25519(CompletedPoint25519& out, const Point25519& p, const NielsPoint25519& q,
                            int negate);
// [a]P + [b]B for reduced scalars a and b, in variable time. `out` is a partial point.
void DoubleScalarMultiply25519(Point25519& out, const Point25519& p, const Scalar25519& a,
                               const Scalar25519& b);
