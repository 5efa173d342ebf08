#include "crypto/pubkey/Edwards448.h"

#include <cstring>

#include "crypto/pubkey/Edwards448Constants.inc"

namespace ED_448 {

const Fe448 kFe448Zero = {{0, 0, 0, 0, 0, 0, 0, 0}};
const Fe448 kFe448One = {{1, 0, 0, 0, 0, 0, 0, 0}};
const Scalar448 kScalar448Zero = {{0, 0, 0, 0, 0, 0, 0}};
const Scalar448 kScalar448One = {{1, 0, 0, 0, 0, 0, 0}};
const Point448 kPoint448Neutral = {kFe448Zero, kFe448One, kFe448One, kFe448Zero};

namespace {

using Ed448Wide = unsigned __int128;

constexpr std::uint64_t kFe448Mask = (std::uint64_t{1} << 56) - 1;
// p = 2^448 - 2^224 - 1 in 56-bit limbs: every limb 2^56 - 1 but limb 4, 2^56 - 2.
constexpr std::uint64_t kFe448PrimeLimb = kFe448Mask;
constexpr std::uint64_t kFe448PrimeLimb4 = kFe448Mask - 1;
constexpr Fe448 kFe448Two = {{2, 0, 0, 0, 0, 0, 0, 0}};
constexpr std::int32_t kEd448CurveD = -39081;
// 2 d' of the internal curve, d' = d - 1.
constexpr std::int32_t kEd448InternalD2 = -78164;
constexpr std::int32_t kEd448InternalD = -39082;

std::uint64_t fe448PrimeLimb(int i) {
    return i == 4 ? kFe448PrimeLimb4 : kFe448PrimeLimb;
}

// One carry pass over 64-bit limbs below 2^62: the carry out of limb 7 (2^448 = 2^224 + 1
// modulo p) goes into limbs 0 and 4 first, so that afterwards only limb 7 may exceed 56 bits,
// by a few.
[[gnu::always_inline]] inline void fe448Carry(Fe448& f) {
    const std::uint64_t top = f.v[7] >> 56;
    f.v[7] &= kFe448Mask;
    f.v[0] += top;
    f.v[4] += top;
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i) {
        f.v[i + 1] += f.v[i] >> 56;
        f.v[i] &= kFe448Mask;
    }
}

// The carry pass after a product, from 128-bit column sums below 2^121: limbs 1 and 5 may
// end a few bits above 56.
[[gnu::always_inline]] inline void fe448CarryWide(Fe448& out, Ed448Wide r[8]) {
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i) {
        r[i + 1] += r[i] >> 56;
        r[i] &= kFe448Mask;
    }
    const Ed448Wide top = r[7] >> 56;
    r[7] &= kFe448Mask;
    r[0] += top;
    r[4] += top;
    r[1] += r[0] >> 56;
    r[0] &= kFe448Mask;
    r[5] += r[4] >> 56;
    r[4] &= kFe448Mask;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        out.v[i] = static_cast<std::uint64_t>(r[i]);
    }
}

// The seven 128-bit columns of the product of two four-limb numbers.
//
// The field's helpers are inlined by force and their loops unrolled: at -O2 GCC kept them as
// calls and loops (three multiply instructions in FieldMultiply), and a verification took 488
// CPU-us against OpenSSL's 231; inlined and unrolled, with a squaring of its own, 176 against
// 215 (medians of 5 and 10 interleaved repetitions of bench/EdwardsSignatureBench.cpp on a
// loaded 8-core machine).
[[gnu::always_inline]] inline void fe448Columns(Ed448Wide out[7], const std::uint64_t* a,
                                                const std::uint64_t* b) {
#pragma GCC unroll 8
    for (int k = 0; k < 7; ++k) {
        out[k] = 0;
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) {
            out[i + j] += Ed448Wide(a[i]) * b[j];
        }
    }
}

// The same for a number times itself: each cross product once, doubled.
[[gnu::always_inline]] inline void fe448SquareColumns(Ed448Wide out[7], const std::uint64_t* a) {
#pragma GCC unroll 8
    for (int k = 0; k < 7; ++k) {
        out[k] = 0;
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 8
        for (int j = i + 1; j < 4; ++j) {
            out[i + j] += Ed448Wide(a[i]) * a[j];
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < 7; ++k) {
        out[k] += out[k];
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        out[2 * i] += Ed448Wide(a[i]) * a[i];
    }
}

// The reduction of the three half products of a Karatsuba multiplication: with a = a0 + a1 t
// and b = b0 + b1 t for t = 2^224, and t^2 = t + 1 modulo p,
// a b = (a0 b0 + a1 b1) + ((a0 + a1)(b0 + b1) - a0 b0) t. The second term holds columns up to
// t, which fold back once more at 2^0 and 2^224.
[[gnu::always_inline]] inline void fe448KaratsubaReduce(Fe448& out, const Ed448Wide low[7],
                                                        const Ed448Wide high[7],
                                                        const Ed448Wide sum[7]) {
    Ed448Wide x[7], y[7];
#pragma GCC unroll 8
    for (int k = 0; k < 7; ++k) {
        x[k] = low[k] + high[k];
        y[k] = sum[k] - low[k];
    }
    Ed448Wide r[8];
    r[0] = x[0] + y[4];
    r[1] = x[1] + y[5];
    r[2] = x[2] + y[6];
    r[3] = x[3];
    r[4] = x[4] + y[0] + y[4];
    r[5] = x[5] + y[1] + y[5];
    r[6] = x[6] + y[2] + y[6];
    r[7] = y[3];
    fe448CarryWide(out, r);
}

void fe448ReduceInto(std::uint64_t out[8], const Fe448& a) {
    Fe448 t = a;
    fe448Carry(t);
    // Now t < 2^448 + 2^395, below 2p: subtract p once and add it back when that borrowed.
    std::int64_t acc = 0;
    std::uint64_t g[8];
    for (int i = 0; i < 8; ++i) {
        acc += static_cast<std::int64_t>(t.v[i]) - static_cast<std::int64_t>(fe448PrimeLimb(i));
        g[i] = static_cast<std::uint64_t>(acc) & kFe448Mask;
        acc >>= 56;
    }
    const std::uint64_t addBack = static_cast<std::uint64_t>(acc);  // all ones or zero
    std::uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += g[i] + (fe448PrimeLimb(i) & addBack);
        out[i] = carry & kFe448Mask;
        carry >>= 56;
    }
}

// a - b, plus L when that borrows: a - b modulo L for a and b below L, and a modulo L for a
// below 2L and b = L. The add-back is chosen by a mask.
void scalar448SubtractAddBack(Scalar448& out, const std::uint64_t* a, const std::uint64_t* b) {
    std::uint64_t difference[7];
    std::uint64_t borrow = 0;
    for (int i = 0; i < 7; ++i) {
        const Ed448Wide d = Ed448Wide(a[i]) - b[i] - borrow;
        difference[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    const std::uint64_t addBack = 0 - borrow;
    Ed448Wide carry = 0;
    for (int i = 0; i < 7; ++i) {
        carry += Ed448Wide(difference[i]) + (kScalar448Order.v[i] & addBack);
        out.v[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
}

// a + b modulo L for reduced a and b; the sum is below 2L < 2^448.
void scalar448Add(Scalar448& out, const Scalar448& a, const Scalar448& b) {
    std::uint64_t sum[7];
    Ed448Wide carry = 0;
    for (int i = 0; i < 7; ++i) {
        carry += Ed448Wide(a.v[i]) + b.v[i];
        sum[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    scalar448SubtractAddBack(out, sum, kScalar448Order.v);
}

// The 56 little-endian bytes reduced modulo L: a Montgomery multiplication by 1 divides by
// R and reduces, one by R^2 multiplies by R again.
void scalar448DecodeChunk(Scalar448& out, const std::uint8_t* bytes, std::size_t n) {
    Scalar448 t;
    ScalarDecodeShort(t, bytes, n);
    ScalarMontgomeryMultiply(t, t, kScalar448One);
    ScalarMontgomeryMultiply(out, t, kScalar448R2);
}

struct Ed448WnafPair {
    int power;
    int addend;
};

// The width-(w + 2) non-adjacent form of s: odd addends below 2^(w + 1) in magnitude, at
// powers at least w + 2 apart, lowest power first. Answers the number of pairs.
int ed448RecodeWnaf(Ed448WnafPair* pairs, const Scalar448& s, int w) {
    const auto chunk = [&s](int k) {
        return static_cast<std::int64_t>((s.v[k / 4] >> (16 * (k % 4))) & 0xFFFF);
    };
    const std::int64_t window = std::int64_t{1} << (w + 1);
    int count = 0;
    std::int64_t current = chunk(0);
    for (int k = 1; k <= 29; ++k) {
        if (k <= 27) {
            current += chunk(k) << 16;
        }
        while ((current & 0xFFFF) != 0) {
            const int pos = __builtin_ctzll(static_cast<std::uint64_t>(current));
            const std::int64_t odd = current >> pos;
            std::int64_t delta = odd & (window - 1);
            if ((odd & window) != 0) {
                delta -= window;
            }
            current -= delta * (std::int64_t{1} << pos);
            pairs[count++] = {pos + 16 * (k - 1), static_cast<int>(delta)};
        }
        current >>= 16;
    }
    return count;
}

void ed448NegatePoint(Point448& p) {
    FieldNegate(p.X, p.X);
    FieldNegate(p.T, p.T);
}

}  // namespace

void FieldAdd(Fe448& out, const Fe448& a, const Fe448& b) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        out.v[i] = a.v[i] + b.v[i];
    }
    fe448Carry(out);
}

void FieldSubtract(Fe448& out, const Fe448& a, const Fe448& b) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        out.v[i] = a.v[i] + 2 * fe448PrimeLimb(i) - b.v[i];
    }
    fe448Carry(out);
}

void FieldNegate(Fe448& out, const Fe448& a) {
    FieldSubtract(out, kFe448Zero, a);
}

void FieldMultiply(Fe448& out, const Fe448& a, const Fe448& b) {
    std::uint64_t aSum[4], bSum[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        aSum[i] = a.v[i] + a.v[i + 4];
        bSum[i] = b.v[i] + b.v[i + 4];
    }
    Ed448Wide low[7], high[7], sum[7];
    fe448Columns(low, a.v, b.v);
    fe448Columns(high, a.v + 4, b.v + 4);
    fe448Columns(sum, aSum, bSum);
    fe448KaratsubaReduce(out, low, high, sum);
}

void FieldSquare(Fe448& out, const Fe448& a) {
    std::uint64_t aSum[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        aSum[i] = a.v[i] + a.v[i + 4];
    }
    Ed448Wide low[7], high[7], sum[7];
    fe448SquareColumns(low, a.v);
    fe448SquareColumns(high, a.v + 4);
    fe448SquareColumns(sum, aSum);
    fe448KaratsubaReduce(out, low, high, sum);
}

void FieldMultiplyWord(Fe448& out, const Fe448& a, std::int32_t w) {
    const std::uint64_t magnitude =
        w < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(w)) : std::uint64_t(w);
    Ed448Wide r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = Ed448Wide(a.v[i]) * magnitude;
    }
    fe448CarryWide(out, r);
    if (w < 0) {
        FieldNegate(out, out);
    }
}

bool FieldInverseSqrt(Fe448& out, const Fe448& x) {
    // x^((p - 3) / 4) = x^(2^446 - 2^222 - 1).
    const auto squareTimes = [](Fe448& r, const Fe448& in, int n) {
        FieldSquare(r, in);
        for (int i = 1; i < n; ++i) {
            FieldSquare(r, r);
        }
    };
    Fe448 l0, l1, l2;
    FieldSquare(l1, x);
    FieldMultiply(l2, x, l1);  // 2^2 - 1
    FieldSquare(l1, l2);
    FieldMultiply(l2, x, l1);  // 2^3 - 1
    squareTimes(l1, l2, 3);
    FieldMultiply(l0, l2, l1);  // 2^6 - 1
    squareTimes(l1, l0, 3);
    FieldMultiply(l0, l2, l1);  // 2^9 - 1
    squareTimes(l2, l0, 9);
    FieldMultiply(l1, l0, l2);  // 2^18 - 1
    FieldSquare(l0, l1);
    FieldMultiply(l2, x, l0);  // 2^19 - 1
    squareTimes(l0, l2, 18);
    FieldMultiply(l2, l1, l0);  // 2^37 - 1
    squareTimes(l0, l2, 37);
    FieldMultiply(l1, l2, l0);  // 2^74 - 1
    squareTimes(l0, l1, 37);
    FieldMultiply(l1, l2, l0);  // 2^111 - 1
    squareTimes(l0, l1, 111);
    FieldMultiply(l2, l1, l0);  // 2^222 - 1
    FieldSquare(l0, l2);
    FieldMultiply(l1, x, l0);  // 2^223 - 1
    squareTimes(l0, l1, 223);
    FieldMultiply(l1, l2, l0);  // 2^446 - 2^222 - 1
    FieldSquare(l2, l1);
    FieldMultiply(l0, l2, x);
    out = l1;
    return FieldEqual(l0, kFe448One);
}

void FieldReduce(Fe448& out, const Fe448& a) {
    fe448ReduceInto(out.v, a);
}

int FieldLowBit(const Fe448& a) {
    std::uint64_t reduced[8];
    fe448ReduceInto(reduced, a);
    return static_cast<int>(reduced[0] & 1);
}

bool FieldDeserialize(Fe448& out, const std::uint8_t bytes[56]) {
    std::int64_t acc = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t limb = 0;
        for (int j = 6; j >= 0; --j) {
            limb = (limb << 8) | bytes[7 * i + j];
        }
        out.v[i] = limb;
        acc += static_cast<std::int64_t>(limb) - static_cast<std::int64_t>(fe448PrimeLimb(i));
        acc >>= 56;
    }
    // The value less p borrowed exactly when the value is below p.
    return acc < 0;
}

void FieldSerialize(std::uint8_t bytes[56], const Fe448& a) {
    std::uint64_t reduced[8];
    fe448ReduceInto(reduced, a);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 7; ++j) {
            bytes[7 * i + j] = static_cast<std::uint8_t>(reduced[i] >> (8 * j));
        }
    }
}

bool FieldEqual(const Fe448& a, const Fe448& b) {
    Fe448 difference;
    FieldSubtract(difference, a, b);
    std::uint64_t reduced[8];
    fe448ReduceInto(reduced, difference);
    std::uint64_t folded = 0;
    for (std::uint64_t limb : reduced) {
        folded |= limb;
    }
    return folded == 0;
}

void ScalarDecodeShort(Scalar448& out, const std::uint8_t* bytes, std::size_t n) {
    out = kScalar448Zero;
    for (std::size_t i = 0; i < n; ++i) {
        out.v[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
    }
}

void ScalarMontgomeryMultiply(Scalar448& out, const Scalar448& a, const Scalar448& b) {
    // Word by word: add a b[i], then the multiple of L that clears the low word, and shift
    // one word down. Between the steps t may need one word more than a scalar.
    std::uint64_t t[9] = {};
    for (int i = 0; i < 7; ++i) {
        Ed448Wide carry = 0;
        for (int j = 0; j < 7; ++j) {
            carry += Ed448Wide(a.v[j]) * b.v[i] + t[j];
            t[j] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
        carry += t[7];
        t[7] = static_cast<std::uint64_t>(carry);
        t[8] = static_cast<std::uint64_t>(carry >> 64);

        const std::uint64_t m = t[0] * kScalar448MontgomeryFactor;
        carry = (Ed448Wide(m) * kScalar448Order.v[0] + t[0]) >> 64;
        for (int j = 1; j < 7; ++j) {
            carry += Ed448Wide(m) * kScalar448Order.v[j] + t[j];
            t[j - 1] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
        carry += t[7];
        t[6] = static_cast<std::uint64_t>(carry);
        t[7] = t[8] + static_cast<std::uint64_t>(carry >> 64);
        t[8] = 0;
    }
    // t is below 2L < 2^448, so its eighth word is 0 and one subtraction of L reduces it.
    scalar448SubtractAddBack(out, t, kScalar448Order.v);
}

void ScalarDecodeLong(Scalar448& out, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) {
        out = kScalar448Zero;
        return;
    }
    // The top chunk holds the bytes past the last whole 56, or the last 56 when n is a
    // multiple of 56; the others are folded in below it, one 2^448 at a time.
    std::size_t i = n / 56 * 56;
    if (n % 56 == 0) {
        i -= 56;
    }
    Scalar448 t1;
    if (n == 56) {
        scalar448DecodeChunk(t1, bytes, 56);
    } else {
        ScalarDecodeShort(t1, bytes + i, n - i);
    }
    while (i > 0) {
        i -= 56;
        ScalarMontgomeryMultiply(t1, t1, kScalar448R2);
        Scalar448 t2;
        scalar448DecodeChunk(t2, bytes + i, 56);
        scalar448Add(t1, t1, t2);
    }
    out = t1;
}

void ScalarSubtract(Scalar448& out, const Scalar448& a, const Scalar448& b) {
    scalar448SubtractAddBack(out, a.v, b.v);
}

bool DecodePointWithRatio(Point448& out, const std::uint8_t bytes[57]) {
    std::uint8_t copy[57];
    std::memcpy(copy, bytes, sizeof(copy));
    const int sign = copy[56] >> 7;
    copy[56] &= 0x7F;
    Fe448 y;
    if (!FieldDeserialize(y, copy) || copy[56] != 0) {
        return false;
    }
    // x^2 = (1 - y^2) / (1 - d y^2); the inverse square root of num den, times num, is x.
    Fe448 y2, num, den, t;
    FieldSquare(y2, y);
    FieldSubtract(num, kFe448One, y2);
    FieldMultiplyWord(den, y2, kEd448CurveD);
    FieldSubtract(den, kFe448One, den);
    FieldMultiply(t, num, den);
    if (!FieldInverseSqrt(t, t)) {
        return false;
    }
    Fe448 x;
    FieldMultiply(x, t, num);
    if (FieldLowBit(x) != sign) {
        FieldNegate(x, x);
    }

    // The isogeny onto the internal curve: (2xy / (y^2 - x^2), (x^2 + y^2) / (2 - x^2 - y^2)).
    Fe448 c, a, e, b, u, w;
    FieldSquare(c, x);
    FieldSquare(a, y);
    FieldAdd(e, c, a);
    FieldAdd(b, y, x);
    FieldSquare(b, b);
    FieldSubtract(b, b, e);
    FieldSubtract(u, a, c);
    FieldSubtract(w, kFe448Two, e);
    FieldMultiply(out.X, w, b);
    FieldMultiply(out.Z, u, w);
    FieldMultiply(out.Y, u, e);
    FieldMultiply(out.T, b, e);
    return PointValid(out);
}

void PointToProjectiveNiels(ProjectiveNielsPoint448& out, const Point448& p) {
    ProjectiveNielsPoint448 entry;
    FieldSubtract(entry.YMinusX, p.Y, p.X);
    FieldAdd(entry.YPlusX, p.Y, p.X);
    FieldMultiplyWord(entry.T2d, p.T, kEd448InternalD2);
    FieldAdd(entry.Z2, p.Z, p.Z);
    out = entry;
}

void ProjectiveNielsToPoint(Point448& out, const ProjectiveNielsPoint448& entry) {
    Fe448 u, v;
    FieldAdd(u, entry.YPlusX, entry.YMinusX);
    FieldSubtract(v, entry.YPlusX, entry.YMinusX);
    Point448 p;
    FieldMultiply(p.X, entry.Z2, v);
    FieldMultiply(p.Y, entry.Z2, u);
    FieldSquare(p.Z, entry.Z2);
    FieldMultiply(p.T, v, u);
    out = p;
}

void NielsToPoint(Point448& out, const NielsPoint448& entry) {
    Point448 p;
    FieldSubtract(p.X, entry.yPlusXHalf, entry.yMinusXHalf);
    FieldAdd(p.Y, entry.yPlusXHalf, entry.yMinusXHalf);
    p.Z = kFe448One;
    FieldMultiply(p.T, p.X, p.Y);
    out = p;
}

void PointDoubleInternal(Point448& out, const Point448& p, bool beforeDouble) {
    Fe448 c, a, e, t, b, u, w;
    FieldSquare(c, p.X);
    FieldSquare(a, p.Y);
    FieldAdd(e, c, a);
    FieldAdd(t, p.X, p.Y);
    FieldSquare(b, t);
    FieldSubtract(b, b, e);
    FieldSubtract(u, a, c);
    FieldSquare(w, p.Z);
    FieldAdd(w, w, w);
    FieldSubtract(w, w, u);
    FieldMultiply(out.X, w, b);
    FieldMultiply(out.Z, u, w);
    FieldMultiply(out.Y, u, e);
    if (!beforeDouble) {
        FieldMultiply(out.T, b, e);
    }
}

namespace {

// P + Q from Q's (y - x)/2, (y + x)/2 and d' x y (or those times a common factor that P's Z
// already carries). Subtracting Q adds -Q, whose first two values trade places and whose
// third changes sign: the roles of Z - x3 and Z + x3 trade.
void ed448AddNiels(Point448& p, const Fe448& yMinusX, const Fe448& yPlusX, const Fe448& xyD,
                   bool subtract, bool beforeDouble) {
    Fe448 a, b2, x3, c, b, y3, a3, difference, sum;
    FieldSubtract(difference, p.Y, p.X);
    FieldAdd(sum, p.X, p.Y);
    FieldMultiply(a, subtract ? yPlusX : yMinusX, difference);
    FieldMultiply(b2, subtract ? yMinusX : yPlusX, sum);
    FieldMultiply(x3, xyD, p.T);
    FieldAdd(c, a, b2);
    FieldSubtract(b, b2, a);
    if (subtract) {
        FieldAdd(y3, p.Z, x3);
        FieldSubtract(a3, p.Z, x3);
    } else {
        FieldSubtract(y3, p.Z, x3);
        FieldAdd(a3, x3, p.Z);
    }
    FieldMultiply(p.Z, a3, y3);
    FieldMultiply(p.X, y3, b);
    FieldMultiply(p.Y, a3, c);
    if (!beforeDouble) {
        FieldMultiply(p.T, b, c);
    }
}

}  // namespace

void AddNielsToPoint(Point448& p, const NielsPoint448& entry, bool beforeDouble) {
    ed448AddNiels(p, entry.yMinusXHalf, entry.yPlusXHalf, entry.xyD, false, beforeDouble);
}

void SubtractNielsFromPoint(Point448& p, const NielsPoint448& entry, bool beforeDouble) {
    ed448AddNiels(p, entry.yMinusXHalf, entry.yPlusXHalf, entry.xyD, true, beforeDouble);
}

void AddProjectiveNielsToPoint(Point448& p, const ProjectiveNielsPoint448& entry,
                               bool beforeDouble) {
    FieldMultiply(p.Z, p.Z, entry.Z2);
    ed448AddNiels(p, entry.YMinusX, entry.YPlusX, entry.T2d, false, beforeDouble);
}

void SubtractProjectiveNielsFromPoint(Point448& p, const ProjectiveNielsPoint448& entry,
                                      bool beforeDouble) {
    FieldMultiply(p.Z, p.Z, entry.Z2);
    ed448AddNiels(p, entry.YMinusX, entry.YPlusX, entry.T2d, true, beforeDouble);
}

void PrepareVariableTable(ProjectiveNielsPoint448* table, const Point448& p, int w) {
    PointToProjectiveNiels(table[0], p);
    Point448 twice;
    PointDoubleInternal(twice, p, false);
    ProjectiveNielsPoint448 twiceEntry;
    PointToProjectiveNiels(twiceEntry, twice);
    Point448 running = p;
    for (int i = 1; i < (1 << w); ++i) {
        AddProjectiveNielsToPoint(running, twiceEntry, false);
        PointToProjectiveNiels(table[i], running);
    }
}

void DoubleScalarMultiplyBase(Point448& out, const Scalar448& s1, const Point448& p,
                              const Scalar448& s2) {
    // 446 / (w + 1) + 3 pairs of room: 77 for w = 5, 114 for w = 3.
    Ed448WnafPair baseDigits[77];
    Ed448WnafPair pointDigits[114];
    int baseAt = ed448RecodeWnaf(baseDigits, s1, 5) - 1;
    int pointAt = ed448RecodeWnaf(pointDigits, s2, 3) - 1;
    ProjectiveNielsPoint448 table[8];
    PrepareVariableTable(table, p, 3);

    if (baseAt < 0 && pointAt < 0) {
        out = kPoint448Neutral;
        return;
    }
    const auto magnitude = [](int addend) { return (addend < 0 ? -addend : addend) >> 1; };
    const int basePower = baseAt >= 0 ? baseDigits[baseAt].power : -1;
    const int pointPower = pointAt >= 0 ? pointDigits[pointAt].power : -1;
    int i = basePower > pointPower ? basePower : pointPower;
    Point448 r;
    if (pointPower == i) {
        const int addend = pointDigits[pointAt--].addend;
        ProjectiveNielsToPoint(r, table[magnitude(addend)]);
        if (addend < 0) {
            ed448NegatePoint(r);
        }
        if (basePower == i) {
            const int baseAddend = baseDigits[baseAt--].addend;
            if (baseAddend < 0) {
                SubtractNielsFromPoint(r, BaseWnafTable448[magnitude(baseAddend)], i > 0);
            } else {
                AddNielsToPoint(r, BaseWnafTable448[magnitude(baseAddend)], i > 0);
            }
        }
    } else {
        const int addend = baseDigits[baseAt--].addend;
        NielsToPoint(r, BaseWnafTable448[magnitude(addend)]);
        if (addend < 0) {
            ed448NegatePoint(r);
        }
    }

    for (--i; i >= 0; --i) {
        const bool atPoint = pointAt >= 0 && pointDigits[pointAt].power == i;
        const bool atBase = baseAt >= 0 && baseDigits[baseAt].power == i;
        PointDoubleInternal(r, r, i > 0 && !atPoint && !atBase);
        if (atPoint) {
            const int addend = pointDigits[pointAt--].addend;
            if (addend < 0) {
                SubtractProjectiveNielsFromPoint(r, table[magnitude(addend)], i > 0 && !atBase);
            } else {
                AddProjectiveNielsToPoint(r, table[magnitude(addend)], i > 0 && !atBase);
            }
        }
        if (atBase) {
            const int addend = baseDigits[baseAt--].addend;
            if (addend < 0) {
                SubtractNielsFromPoint(r, BaseWnafTable448[magnitude(addend)], i > 0);
            } else {
                AddNielsToPoint(r, BaseWnafTable448[magnitude(addend)], i > 0);
            }
        }
    }
    out = r;
}

bool PointEqual(const Point448& p, const Point448& q) {
    Fe448 left, right;
    FieldMultiply(left, p.X, q.Y);
    FieldMultiply(right, q.X, p.Y);
    return FieldEqual(left, right);
}

bool PointValid(const Point448& p) {
    Fe448 xy, zt, y2, x2, z2, t2, left, right;
    FieldMultiply(xy, p.X, p.Y);
    FieldMultiply(zt, p.Z, p.T);
    FieldSquare(y2, p.Y);
    FieldSquare(x2, p.X);
    FieldSquare(z2, p.Z);
    FieldSquare(t2, p.T);
    FieldSubtract(left, y2, x2);
    FieldMultiplyWord(t2, t2, kEd448InternalD);
    FieldAdd(right, z2, t2);
    return FieldEqual(xy, zt) && FieldEqual(left, right) && !FieldEqual(p.Z, kFe448Zero);
}

}  // namespace ED_448
