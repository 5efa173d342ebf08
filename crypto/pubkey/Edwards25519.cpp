/*
 * Implements edwards25519 in three layers: field elements in 51-bit limbs, scalars in 56-bit
 * limbs, and points built on the field. A double-scalar multiplication recodes both scalars into
 * sparse signed digits, builds a table of odd multiples of P and walks the digits from the top,
 * doubling once per position. Doublings and additions yield a completed point, which must be
 * converted before the next step: to extended form when an addition follows, since that reads T,
 * or to partial form when a doubling or encoding does. Field limbs are carried lazily, so the
 * order of adds, subtractions and multiplications keeps their bounds. No mutable state is shared.
 */
#include "crypto/pubkey/Edwards25519.h"

#include <cstring>

#include "crypto/pubkey/Edwards25519Constants.inc"

namespace {

using Edwards25519Wide = unsigned __int128;

// Five limbs of 51 bits make exactly 255, so a carry out of the last one has weight 2^255 and
// folds back as 19.
constexpr std::uint64_t kFe25519Mask = (std::uint64_t{1} << 51) - 1;
// Four limbs of 56 bits and one of 40 make the 264 bits that the Barrett reduction works in.
constexpr std::uint64_t kScalar25519Mask = (std::uint64_t{1} << 56) - 1;
// Limb 4 of a scalar: bits 224 to 263.
constexpr std::uint64_t kScalar25519TopMask = (std::uint64_t{1} << 40) - 1;

// Built by shifts from single bytes, so the result is little-endian on any host and `bytes` needs
// no alignment.
std::uint64_t edwardsLoad64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void edwardsStore64(std::uint8_t* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// One carry pass: each limb's bits above 51 go into the next, the top limb's times 19 into
// limb 0 (2^255 = 19 modulo p).
void fe25519Carry(Fe25519& f) {
    // Limb 0 is masked before the wrapped carry is added, so it can end above 2^51 and the value
    // may still be p or more. Limbs 0, 0, 0, 0, 2^51 become 19, 0, 0, 0, 0.
    std::uint64_t* v = f.v;
    v[1] += v[0] >> 51;
    v[0] &= kFe25519Mask;
    v[2] += v[1] >> 51;
    v[1] &= kFe25519Mask;
    v[3] += v[2] >> 51;
    v[2] &= kFe25519Mask;
    v[4] += v[3] >> 51;
    v[3] &= kFe25519Mask;
    v[0] += 19 * (v[4] >> 51);
    v[4] &= kFe25519Mask;
}

// The carry pass after a product: the accumulators hold up to about 2^115.
void fe25519CarryWide(Fe25519& out, Edwards25519Wide r0, Edwards25519Wide r1, Edwards25519Wide r2,
                      Edwards25519Wide r3, Edwards25519Wide r4) {
    // The casts lose nothing while an accumulator plus its incoming carry is below 2^115, because
    // the shifted value then fits 64 bits.
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    std::uint64_t l0 = static_cast<std::uint64_t>(r0) & kFe25519Mask;
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    const std::uint64_t l1 = static_cast<std::uint64_t>(r1) & kFe25519Mask;
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    const std::uint64_t l2 = static_cast<std::uint64_t>(r2) & kFe25519Mask;
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    const std::uint64_t l3 = static_cast<std::uint64_t>(r3) & kFe25519Mask;
    const std::uint64_t l4 = static_cast<std::uint64_t>(r4) & kFe25519Mask;
    // r4 holds the products without a factor 19. For input limbs below 2^54 it stays under about
    // 2^110.4, so 19 times its carry still fits 64 bits.
    l0 += 19 * static_cast<std::uint64_t>(r4 >> 51);
    out.v[0] = l0 & kFe25519Mask;
    // One last step moves the excess of limb 0 into limb 1, which ends less than 2^13 above 2^51.
    // That is small enough for the result to be the subtrahend of `fe25519Sub`.
    out.v[1] = l1 + (l0 >> 51);
    out.v[2] = l2;
    out.v[3] = l3;
    out.v[4] = l4;
}

constexpr Fe25519 kFe25519One = {{1, 0, 0, 0, 0}};
constexpr Fe25519 kFe25519Zero = {{0, 0, 0, 0, 0}};

// a + b without carries: limbs stay below 2^54 for carried inputs.
void fe25519Add(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    for (int i = 0; i < 5; ++i) {
        out.v[i] = a.v[i] + b.v[i];
    }
}

void fe25519AddCarry(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    fe25519Add(out, a, b);
    fe25519Carry(out);
}

// a + bias - b with carries, the bias a multiple of p given as limb 0 and limbs 1 to 4.
void fe25519SubBiased(Fe25519& out, const Fe25519& a, const Fe25519& b, std::uint64_t bias0,
                      std::uint64_t bias) {
    // The bias goes in before b is taken away, since the limbs are unsigned and would wrap
    // otherwise. For 0 - 1 with bias 2p, limb 0 is 2^52 - 39; after the carries the limbs are 2^51
    // - 20 and four times 2^51 - 1, which is p - 1.
    out.v[0] = a.v[0] + bias0 - b.v[0];
    for (int i = 1; i < 5; ++i) {
        out.v[i] = a.v[i] + bias - b.v[i];
    }
    fe25519Carry(out);
}

// a - b for a carried b (limbs below 2^52 - 38): 2p is added first so that no limb goes
// negative.
void fe25519Sub(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    fe25519SubBiased(out, a, b, (std::uint64_t{1} << 52) - 38, (std::uint64_t{1} << 52) - 2);
}

// a - b for an uncarried sum b (limbs below 2^53 - 76): 4p is added first.
void fe25519SubSum(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    // An uncarried sum of two carried elements can pass the limbs of 2p, so the limbs of 4p are
    // needed to stay above it.
    fe25519SubBiased(out, a, b, (std::uint64_t{1} << 53) - 76, (std::uint64_t{1} << 53) - 4);
}

void fe25519Negate(Fe25519& out, const Fe25519& a) {
    // Negating zero gives the limbs of p, not zeros. This is one reason tests for zero or parity
    // contract first.
    fe25519Sub(out, kFe25519Zero, a);
}

void fe25519Square(Fe25519& out, const Fe25519& a) {
    // The limbs are copied before anything is written, so `out` may be `a`. Equal cross products
    // are computed once and doubled, which takes 15 wide products where a general multiplication
    // takes 25.
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t d0 = 2 * a0, d1 = 2 * a1;
    const std::uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
    const std::uint64_t a3_38 = 2 * a3_19, a4_38 = 2 * a4_19;
    const Edwards25519Wide r0 =
        Edwards25519Wide(a0) * a0 + Edwards25519Wide(a1) * a4_38 + Edwards25519Wide(a2) * a3_38;
    const Edwards25519Wide r1 =
        Edwards25519Wide(d0) * a1 + Edwards25519Wide(a2) * a4_38 + Edwards25519Wide(a3) * a3_19;
    const Edwards25519Wide r2 =
        Edwards25519Wide(d0) * a2 + Edwards25519Wide(a1) * a1 + Edwards25519Wide(a3) * a4_38;
    const Edwards25519Wide r3 =
        Edwards25519Wide(d0) * a3 + Edwards25519Wide(d1) * a2 + Edwards25519Wide(a4) * a4_19;
    const Edwards25519Wide r4 =
        Edwards25519Wide(d0) * a4 + Edwards25519Wide(d1) * a3 + Edwards25519Wide(a2) * a2;
    fe25519CarryWide(out, r0, r1, r2, r3, r4);
}

// z^31 and z^11 (the opening of both exponentiation chains).
void fe25519Pow31(Fe25519& z31, Fe25519& z11, const Fe25519& z) {
    // z^11 is handed out as well because the inversion needs it as its last factor; the other
    // chain ignores it.
    Fe25519 a, t, b;
    fe25519Square(a, z);          // z^2
    Fe25519SquareTimes(t, a, 2);  // z^8
    Fe25519Multiply(b, t, z);     // z^9
    Fe25519Multiply(z11, b, a);   // z^11
    fe25519Square(t, z11);        // z^22
    Fe25519Multiply(z31, t, b);   // z^31
}

// z^((p - 5) / 8) = z^(2^252 - 3).
void fe25519PowP58(Fe25519& out, const Fe25519& z) {
    // The exponent is built as 4 (2^250 - 1) + 1 = 2^252 - 3. z is read again in the last
    // multiplication, so the work stays in `b` and `out` is written only at the end; callers pass
    // the same object for both.
    Fe25519 b, unused;
    fe25519Pow31(b, unused, z);
    Fe25519Pow2To250Minus1(b);
    Fe25519SquareTimes(b, b, 2);
    Fe25519Multiply(out, b, z);
}

// 1 when the contraction is all zero; the bytes are folded and decided once.
int fe25519IsZero(const Fe25519& f) {
    // The limbs can't be compared with zero directly: a difference of equal values may come out as
    // the limbs of p.
    std::uint8_t bytes[32];
    Fe25519Contract(bytes, f);
    std::uint8_t folded = 0;
    for (std::uint8_t byte : bytes) {
        folded |= byte;
    }
    return folded == 0;
}

int fe25519LowBit(const Fe25519& f) {
    std::uint8_t bytes[32];
    // Parity belongs to the canonical value. p is odd but stands for 0, so bit 0 of an
    // uncontracted limb could give the wrong answer.
    Fe25519Contract(bytes, f);
    return bytes[0] & 1;
}

void scalar25519FromWords(Scalar25519& out, const std::uint64_t* w) {
    // Limb i starts at bit 56 i, so limb 1 takes the top 8 bits of w[0] and the low 48 of w[1].
    // `w` must have at least five words, as the top limb takes its last 8 bits from w[4].
    out.v[0] = w[0] & kScalar25519Mask;
    out.v[1] = ((w[0] >> 56) | (w[1] << 8)) & kScalar25519Mask;
    out.v[2] = ((w[1] >> 48) | (w[2] << 16)) & kScalar25519Mask;
    out.v[3] = ((w[2] >> 40) | (w[3] << 24)) & kScalar25519Mask;
    out.v[4] = ((w[3] >> 32) | (w[4] << 32)) & kScalar25519TopMask;
}

// a - b over 264 bits; the borrow out of the top (1 when a < b) is returned.
std::uint64_t scalar25519Sub(Scalar25519& out, const Scalar25519& a, const Scalar25519& b) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        // Limbs are below 2^56, so bit 63 is set only when the subtraction wrapped. For 0 - 1 the
        // difference is 2^64 - 1: the borrow is 1 and the limb kept is 2^56 - 1.
        const std::uint64_t difference = a.v[i] - b.v[i] - borrow;
        borrow = difference >> 63;
        out.v[i] = difference & kScalar25519Mask;
    }
    const std::uint64_t top = a.v[4] - b.v[4] - borrow;
    borrow = top >> 63;
    out.v[4] = top & kScalar25519TopMask;
    return borrow;
}

// r - L when r is not below L, else r; the choice is a mask.
void scalar25519SubtractOrderOnce(Scalar25519& r) {
    Scalar25519 reduced;
    // A borrow of 1 means r was already below L and turns `keep` into all ones, which selects r. A
    // borrow of 0 gives a zero mask and selects the reduced value.
    const std::uint64_t keep = 0 - scalar25519Sub(reduced, r, kEdwards25519Order);
    for (int i = 0; i < 5; ++i) {
        r.v[i] = (r.v[i] & keep) | (reduced.v[i] & ~keep);
    }
}

// P + Q, or P - Q when `negate` is 1, from Q's y - x and y + x (projective or affine), c = T
// times Q's 2d T and z2 = 2 Z times Q's Z. Subtracting Q adds -Q, whose y - x and y + x trade
// places and whose 2d T changes sign.
void completedSum(CompletedPoint25519& out, const Point25519& p, const Fe25519& qMinus,
                  const Fe25519& qPlus, const Fe25519& c, const Fe25519& z2, int negate) {
    // With a = (Y1 - X1)(Y2 - X2) and b = (Y1 + X1)(Y2 + X2), b - a is 2(X1 Y2 + X2 Y1) and b + a
    // is 2(Y1 Y2 + X1 X2), the two numerators of the addition law. The denominators are z2 + c for
    // x and z2 - c for y.
    Fe25519 minus, plus, a, b;
    fe25519Sub(minus, p.Y, p.X);
    fe25519Add(plus, p.Y, p.X);
    Fe25519Multiply(a, minus, negate ? qPlus : qMinus);
    Fe25519Multiply(b, plus, negate ? qMinus : qPlus);
    fe25519Sub(out.X, b, a);
    fe25519Add(out.Y, b, a);
    // The changed sign of 2d T only swaps the two denominators. z2 is an uncarried sum and so
    // stays the left operand in both branches; `fe25519Sub` needs its right operand carried.
    if (negate) {
        fe25519Sub(out.Z, z2, c);
        fe25519Add(out.T, z2, c);
    } else {
        fe25519Add(out.Z, z2, c);
        fe25519Sub(out.T, z2, c);
    }
}

}  // namespace

const Fe25519 Edwards25519D = kEdwards25519D;

void Fe25519Add(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    fe25519Add(out, a, b);
}

void Fe25519Sub(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    // A result straight from `Fe25519Add` must not be passed as b: its limbs can exceed those of
    // 2p and wrap.
    fe25519Sub(out, a, b);
}

void Fe25519Negate(Fe25519& out, const Fe25519& a) {
    fe25519Negate(out, a);
}

void Scalar25519SubtractOrderOnce(Scalar25519& r) {
    scalar25519SubtractOrderOnce(r);
}

void Fe25519Expand(Fe25519& out, const std::uint8_t bytes[32]) {
    const std::uint64_t w0 = edwardsLoad64(bytes);
    const std::uint64_t w1 = edwardsLoad64(bytes + 8);
    const std::uint64_t w2 = edwardsLoad64(bytes + 16);
    const std::uint64_t w3 = edwardsLoad64(bytes + 24);
    // Limb i starts at bit 51 i: limb 1 joins the top 13 bits of w0 to w1, limb 2 starts at bit
    // 102, which is bit 38 of w1. The mask on limb 4 is what drops bit 255.
    out.v[0] = w0 & kFe25519Mask;
    out.v[1] = ((w0 >> 51) | (w1 << 13)) & kFe25519Mask;
    out.v[2] = ((w1 >> 38) | (w2 << 26)) & kFe25519Mask;
    out.v[3] = ((w2 >> 25) | (w3 << 39)) & kFe25519Mask;
    out.v[4] = (w3 >> 12) & kFe25519Mask;
}

void Fe25519Contract(std::uint8_t bytes[32], const Fe25519& in) {
    Fe25519 t = in;
    fe25519Carry(t);
    fe25519Carry(t);
    // Now 0 <= t < 2^255 (limb 0 perhaps a little above 2^51). Adding 19 pushes the values
    // from p up past 2^255, where the carry out of limb 4 folds them back below 19.
    t.v[0] += 19;
    // For an input of p, adding 19 makes limb 0 equal to 2^51. The carry runs through the four
    // full limbs and leaves limb 4 as 19, so the limbs are 19, 0, 0, 0, 0: the canonical 0 plus
    // 19.
    fe25519Carry(t);
    // The value is the canonical one plus 19. Adding 2^255 - 19 and dropping bit 255 leaves
    // the canonical value.
    t.v[0] += (std::uint64_t{1} << 51) - 19;
    for (int i = 1; i < 5; ++i) {
        t.v[i] += kFe25519Mask;
    }
    // The pass is written out because the carry from limb 4 must be discarded here; `fe25519Carry`
    // would add it back as 19. A canonical 5 arrives as 24, becomes 2^255 + 5 and is stored as 5.
    t.v[1] += t.v[0] >> 51;
    t.v[0] &= kFe25519Mask;
    t.v[2] += t.v[1] >> 51;
    t.v[1] &= kFe25519Mask;
    t.v[3] += t.v[2] >> 51;
    t.v[2] &= kFe25519Mask;
    t.v[4] += t.v[3] >> 51;
    t.v[3] &= kFe25519Mask;
    t.v[4] &= kFe25519Mask;
    // Four 64-bit words are packed from the 51-bit limbs; word 0 takes limb 0 and the low 13 bits
    // of limb 1. The limbs must be fully carried, or overlapping bits would be merged by the OR.
    edwardsStore64(bytes, t.v[0] | (t.v[1] << 51));
    edwardsStore64(bytes + 8, (t.v[1] >> 13) | (t.v[2] << 38));
    edwardsStore64(bytes + 16, (t.v[2] >> 26) | (t.v[3] << 25));
    edwardsStore64(bytes + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

void Fe25519Multiply(Fe25519& out, const Fe25519& a, const Fe25519& b) {
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    // Products that land at 2^255 or above come back times 19.
    const std::uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
    // a1 b4 has weight 2^(51 + 204) = 2^255 and so enters here times 19. With limbs below 2^54
    // this largest column is under 77 * 2^108, within the 2^115 that the wide carry takes.
    const Edwards25519Wide r0 = Edwards25519Wide(a0) * b0 + Edwards25519Wide(a1) * b4_19 +
                                Edwards25519Wide(a2) * b3_19 + Edwards25519Wide(a3) * b2_19 +
                                Edwards25519Wide(a4) * b1_19;
    const Edwards25519Wide r1 = Edwards25519Wide(a0) * b1 + Edwards25519Wide(a1) * b0 +
                                Edwards25519Wide(a2) * b4_19 + Edwards25519Wide(a3) * b3_19 +
                                Edwards25519Wide(a4) * b2_19;
    const Edwards25519Wide r2 = Edwards25519Wide(a0) * b2 + Edwards25519Wide(a1) * b1 +
                                Edwards25519Wide(a2) * b0 + Edwards25519Wide(a3) * b4_19 +
                                Edwards25519Wide(a4) * b3_19;
    const Edwards25519Wide r3 = Edwards25519Wide(a0) * b3 + Edwards25519Wide(a1) * b2 +
                                Edwards25519Wide(a2) * b1 + Edwards25519Wide(a3) * b0 +
                                Edwards25519Wide(a4) * b4_19;
    const Edwards25519Wide r4 = Edwards25519Wide(a0) * b4 + Edwards25519Wide(a1) * b3 +
                                Edwards25519Wide(a2) * b2 + Edwards25519Wide(a3) * b1 +
                                Edwards25519Wide(a4) * b0;
    fe25519CarryWide(out, r0, r1, r2, r3, r4);
}

void Fe25519SquareTimes(Fe25519& out, const Fe25519& in, int n) {
    // The first squaring happens whatever n is, so n = 0 would still give in^2.
    fe25519Square(out, in);
    for (int i = 1; i < n; ++i) {
        fe25519Square(out, out);
    }
}

void Fe25519Pow2To250Minus1(Fe25519& inout) {
    // Each step squares z^(2^m - 1) n times and multiplies by z^(2^n - 1), giving z^(2^(m+n) - 1):
    // for m = n = 5, 31 * 32 + 31 = 1023. `b` must keep 2^10 - 1 until the step to 50 and 2^50 - 1
    // until the step to 250, which is why the values between go to `t` and `c`.
    Fe25519& b = inout;  // z^(2^5 - 1)
    Fe25519 t, c;
    Fe25519SquareTimes(t, b, 5);
    Fe25519Multiply(b, t, b);  // 2^10 - 1
    Fe25519SquareTimes(t, b, 10);
    Fe25519Multiply(c, t, b);  // 2^20 - 1
    Fe25519SquareTimes(t, c, 20);
    Fe25519Multiply(t, t, c);  // 2^40 - 1
    Fe25519SquareTimes(t, t, 10);
    Fe25519Multiply(b, t, b);  // 2^50 - 1
    Fe25519SquareTimes(t, b, 50);
    Fe25519Multiply(c, t, b);  // 2^100 - 1
    Fe25519SquareTimes(t, c, 100);
    Fe25519Multiply(t, t, c);  // 2^200 - 1
    Fe25519SquareTimes(t, t, 50);
    Fe25519Multiply(b, t, b);  // 2^250 - 1
}

void Fe25519Invert(Fe25519& out, const Fe25519& z) {
    Fe25519 b, a;
    // By Fermat's little theorem z^(p - 2) is the inverse. The exponent is 32 (2^250 - 1) + 11,
    // hence the use for z^11.
    fe25519Pow31(b, a, z);
    Fe25519Pow2To250Minus1(b);
    Fe25519SquareTimes(b, b, 5);  // z^(2^255 - 32)
    Fe25519Multiply(out, b, a);   // z^(2^255 - 21) = z^(p - 2)
}

void ReduceScalar25519(Scalar25519& out, const std::uint8_t* bytes, std::size_t length) {
    std::uint8_t buffer[64] = {};
    // `memcpy` needs a valid pointer even for zero bytes, so the test lets an empty input come
    // with a null one. The zeroed buffer then gives the scalar 0.
    if (length != 0) {
        std::memcpy(buffer, bytes, length);
    }
    std::uint64_t w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = edwardsLoad64(buffer + 8 * i);
    }
    Scalar25519 r1;
    // r1 is the low 264 bits and q1 below starts at bit 248. The overlap of 16 bits is part of
    // Barrett's method, not a double count: q1 only estimates the quotient.
    scalar25519FromWords(r1, w);
    if (length < 32) {
        // Below 2^248, so already below L.
        out = r1;
        return;
    }
    Scalar25519 q1;
    // Bit 248 is bit 56 of w[3]. The later limbs start at bits 304, 360, 416 and 472, and the last
    // one has 40 bits left.
    q1.v[0] = ((w[3] >> 56) | (w[4] << 8)) & kScalar25519Mask;
    q1.v[1] = ((w[4] >> 48) | (w[5] << 16)) & kScalar25519Mask;
    q1.v[2] = ((w[5] >> 40) | (w[6] << 24)) & kScalar25519Mask;
    q1.v[3] = ((w[6] >> 32) | (w[7] << 32)) & kScalar25519Mask;
    q1.v[4] = w[7] >> 24;
    BarrettReduce25519(out, q1, r1);
}

void BarrettReduce25519(Scalar25519& out, const Scalar25519& q1, const Scalar25519& r1) {
    const std::uint64_t* mu = kEdwards25519BarrettMu.v;
    // q3 = (q1 * mu) >> 264 from the columns of limb pairs whose indices add up to 3 or more:
    // the columns left out sum to less than 2^226. q3 falls short of the quotient by less than
    // 2^248 / L + frac(2^512 / L) + 2^-38 (about 0.29), so by at most one, and the remainder
    // is below 2L. The second subtraction is the general Barrett bound (below 3L), kept for
    // the margin; no input reaches it for this L.
    Edwards25519Wide column[10] = {};
    // Column k collects the products of weight 2^(56 k). At most five products below 2^112 meet in
    // one, so 128 bits are enough.
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            if (i + j >= 3) {
                column[i + j] += Edwards25519Wide(q1.v[i]) * mu[j];
            }
        }
    }
    std::uint64_t t[10] = {};
    for (int k = 3; k < 9; ++k) {
        column[k + 1] += column[k] >> 56;
        t[k] = static_cast<std::uint64_t>(column[k]) & kScalar25519Mask;
    }
    // No limb pair reaches column 9 (the highest index sum is 8); it holds just the carry out of
    // column 8.
    t[9] = static_cast<std::uint64_t>(column[9]);
    Scalar25519 q3;
    for (int i = 0; i < 5; ++i) {
        // The shift by 264 is four whole limbs and 40 bits, so each limb of q3 takes the top 16
        // bits of one limb and the low 40 of the next.
        q3.v[i] = ((t[4 + i] >> 40) | (t[5 + i] << 16)) & kScalar25519Mask;
    }

    // r2 = (q3 * L) mod 2^264.
    const std::uint64_t* order = kEdwards25519Order.v;
    Edwards25519Wide low[5] = {};
    for (int i = 0; i < 5; ++i) {
        // Columns from 5 up are multiples of 2^280 and vanish modulo 2^264, so they are not
        // computed.
        for (int j = 0; i + j < 5; ++j) {
            low[i + j] += Edwards25519Wide(q3.v[i]) * order[j];
        }
    }
    Scalar25519 r2;
    for (int k = 0; k < 4; ++k) {
        low[k + 1] += low[k] >> 56;
        r2.v[k] = static_cast<std::uint64_t>(low[k]) & kScalar25519Mask;
    }
    r2.v[4] = static_cast<std::uint64_t>(low[4]) & kScalar25519TopMask;

    // r1 - r2 modulo 2^264 is the remainder below 3L.
    Scalar25519 r;
    // The borrow is ignored on purpose: the true remainder is far below 2^264, so the wrapped
    // difference equals it even when r1 is the smaller number.
    scalar25519Sub(r, r1, r2);
    scalar25519SubtractOrderOnce(r);
    scalar25519SubtractOrderOnce(r);
    out = r;
}

void Scalar25519ToBytes(std::uint8_t bytes[32], const Scalar25519& s) {
    std::uint64_t w[4];
    // Shifts drop the bits that belong to the next word: w[0] takes only the low 8 bits of limb 1.
    // Of limb 4 the low 32 bits are stored, so bits 256 to 263 are lost if set.
    w[0] = s.v[0] | (s.v[1] << 56);
    w[1] = (s.v[1] >> 8) | (s.v[2] << 48);
    w[2] = (s.v[2] >> 16) | (s.v[3] << 40);
    w[3] = (s.v[3] >> 24) | (s.v[4] << 32);
    for (int i = 0; i < 4; ++i) {
        edwardsStore64(bytes + 8 * i, w[i]);
    }
}

void SlidingWindowRecode25519(std::int8_t digits[256], const Scalar25519& s, int w) {
    // The largest digit is 15 for w = 5 and 63 for w = 7, matching tables of 8 and 32 odd
    // multiples.
    const int most = (1 << (w - 1)) - 1;
    int r[256];
    for (int i = 0; i < 256; ++i) {
        const int limb = i / 56;
        r[i] = static_cast<int>((s.v[limb] >> (i - 56 * limb)) & 1);
    }
    for (int j = 0; j < 256; ++j) {
        if (r[j] == 0) {
            continue;
        }
        for (int b = 1; b < 256 - j && b <= 6; ++b) {
            // Bit j absorbs the later bits while the digit stays in range. Since b is at least 1,
            // even amounts are added and the digit stays odd.
            if (r[j] + (r[j + b] << b) <= most) {
                r[j] += r[j + b] << b;
                r[j + b] = 0;
            } else if (r[j] - (r[j + b] << b) >= -most) {
                // Taking 2^(j+b) away instead of adding it leaves the sum short by 2^(j+b+1), so
                // the loop adds a carry at j + b and ripples it up. For s = 31 and w = 5 the digit
                // grows to 15, then 15 - 16 = -1, and the carry clears bit 4 and sets bit 5: 32 -
                // 1 = 31. The bound on s leaves zero bits at the top, where a carry can come to
                // rest.
                r[j] -= r[j + b] << b;
                for (int k = j + b; k < 256; ++k) {
                    if (r[k] == 0) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else if (r[j + b] != 0) {
                break;
            }
        }
    }
    for (int i = 0; i < 256; ++i) {
        digits[i] = static_cast<std::int8_t>(r[i]);
    }
}

int DecodeNegatedPoint25519(Point25519& out, const std::uint8_t bytes[32]) {
    // The sign is taken from the raw byte because `Fe25519Expand` drops it. The curve equation
    // solved for x gives x^2 = (y^2 - 1) / (d y^2 + 1), which are `num` and `den`.
    const int sign = bytes[31] >> 7;
    Fe25519 y, y2, num, den, den3, x, check;
    Fe25519Expand(y, bytes);
    fe25519Square(y2, y);
    fe25519Sub(num, y2, kFe25519One);
    Fe25519Multiply(den, kEdwards25519D, y2);
    fe25519AddCarry(den, den, kFe25519One);

    // x = num den^3 (num den^7)^((p - 5) / 8), a square root of num / den when one exists,
    // else of -num / den.
    fe25519Square(den3, den);
    Fe25519Multiply(den3, den3, den);
    fe25519Square(x, den3);
    Fe25519Multiply(x, x, den);
    Fe25519Multiply(x, x, num);
    fe25519PowP58(x, x);
    Fe25519Multiply(x, x, den3);
    Fe25519Multiply(x, x, num);

    fe25519Square(check, x);
    Fe25519Multiply(check, check, den);
    Fe25519 difference;
    fe25519Sub(difference, check, num);
    // x^2 den can be num, -num or neither. In the second case multiplying x by a square root of -1
    // flips the sign of x^2; in the third there is no root and the function returns with `out`
    // untouched.
    if (!fe25519IsZero(difference)) {
        fe25519AddCarry(difference, check, num);
        if (!fe25519IsZero(difference)) {
            return 0;
        }
        Fe25519Multiply(x, x, kEdwards25519SqrtMinus1);
    }
    // Keep the root of the other parity: the result is -A. For x = 0 both signs give 0.
    if (fe25519LowBit(x) == sign) {
        fe25519Negate(x, x);
    }
    out.X = x;
    out.Y = y;
    out.Z = kFe25519One;
    Fe25519Multiply(out.T, x, y);
    return 1;
}

void EncodePoint25519(std::uint8_t bytes[32], const Point25519& p) {
    Fe25519 inverse, x, y;
    Fe25519Invert(inverse, p.Z);
    Fe25519Multiply(x, p.X, inverse);
    Fe25519Multiply(y, p.Y, inverse);
    Fe25519Contract(bytes, y);
    // The contraction leaves bit 255 clear, so the parity of x can be put there with an OR.
    bytes[31] = static_cast<std::uint8_t>(bytes[31] | (fe25519LowBit(x) << 7));
}

void PointDoubleCompleted25519(CompletedPoint25519& out, const Point25519& p) {
    // The outputs are X = (X + Y)^2 - (X^2 + Y^2) = 2XY, Y = Y^2 + X^2, Z = Y^2 - X^2 and T = 2Z^2
    // - (Y^2 - X^2). T of the input is not used, which is what lets a partial point be doubled.
    Fe25519 a, b, c, sum, xy;
    fe25519Square(a, p.X);
    fe25519Square(b, p.Y);
    fe25519Square(c, p.Z);
    fe25519Add(c, c, c);
    fe25519Add(xy, p.X, p.Y);
    fe25519Square(xy, xy);
    fe25519Add(sum, b, a);
    // `sum` has not been carried, so this subtraction needs the 4p bias.
    fe25519SubSum(out.X, xy, sum);
    fe25519Sub(out.Z, b, a);
    out.Y = sum;
    fe25519Sub(out.T, c, out.Z);
}

void CompletedToExtended25519(Point25519& out, const CompletedPoint25519& p) {
    Fe25519 x, y, z, t;
    // Both fractions are brought to the denominator Z T: x = X T / (Z T) and y = Y Z / (Z T).
    // Their product is X Y / (Z T), so the new T is X Y.
    Fe25519Multiply(x, p.X, p.T);
    Fe25519Multiply(y, p.Y, p.Z);
    Fe25519Multiply(z, p.Z, p.T);
    Fe25519Multiply(t, p.X, p.Y);
    out.X = x;
    out.Y = y;
    out.Z = z;
    out.T = t;
}

void CompletedToPartial25519(Point25519& out, const CompletedPoint25519& p) {
    Fe25519 x, y, z;
    // Leaving T out saves one multiplication. An addition must not follow, because it would read
    // the old T.
    Fe25519Multiply(x, p.X, p.T);
    Fe25519Multiply(y, p.Y, p.Z);
    Fe25519Multiply(z, p.Z, p.T);
    out.X = x;
    out.Y = y;
    out.Z = z;
}

void PointDouble25519(Point25519& out, const Point25519& p) {
    CompletedPoint25519 completed;
    PointDoubleCompleted25519(completed, p);
    CompletedToExtended25519(out, completed);
}

void ToProjectiveNiels25519(ProjectiveNielsPoint25519& out, const Point25519& p) {
    Fe25519 minus, plus, t2d;
    fe25519Sub(minus, p.Y, p.X);
    // This sum stays uncarried, which is fine as long as it is only multiplied, as `completedSum`
    // does.
    fe25519Add(plus, p.Y, p.X);
    Fe25519Multiply(t2d, p.T, kEdwards25519D2);
    out.YMinusX = minus;
    out.YPlusX = plus;
    out.Z = p.Z;
    out.T2d = t2d;
}

void AddProjectiveNielsCompleted25519(CompletedPoint25519& out, const Point25519& p,
                                      const ProjectiveNielsPoint25519& q, int negate) {
    Fe25519 c, z2;
    // p.T must be current, so a partial point can't be the left operand here or in the affine
    // addition below.
    Fe25519Multiply(c, p.T, q.T2d);
    Fe25519Multiply(z2, p.Z, q.Z);
    fe25519Add(z2, z2, z2);
    completedSum(out, p, q.YMinusX, q.YPlusX, c, z2, negate);
}

void AddNielsCompleted25519(CompletedPoint25519& out, const Point25519& p, const NielsPoint25519& q,
                            int negate) {
    Fe25519 c, z2;
    Fe25519Multiply(c, p.T, q.xy2d);
    // An affine addend has Z = 1, so doubling p.Z replaces the multiplication by Q's Z.
    fe25519Add(z2, p.Z, p.Z);
    completedSum(out, p, q.yMinusX, q.yPlusX, c, z2, negate);
}

void AddProjectiveNiels25519(ProjectiveNielsPoint25519& out, const Point25519& p,
                             const ProjectiveNielsPoint25519& q) {
    CompletedPoint25519 completed;
    AddProjectiveNielsCompleted25519(completed, p, q, 0);
    Point25519 sum;
    CompletedToExtended25519(sum, completed);
    ToProjectiveNiels25519(out, sum);
}

void DoubleScalarMultiply25519(Point25519& out, const Point25519& p, const Scalar25519& a,
                               const Scalar25519& b) {
    std::int8_t aDigits[256];
    std::int8_t bDigits[256];
    SlidingWindowRecode25519(aDigits, a, 5);
    SlidingWindowRecode25519(bDigits, b, 7);

    // [1]P, [3]P, ..., [15]P.
    ProjectiveNielsPoint25519 table[8];
    ToProjectiveNiels25519(table[0], p);
    Point25519 twice;
    PointDouble25519(twice, p);
    // Adding 2P to each entry gives the next odd multiple, so table[j] is [2j + 1]P.
    for (int i = 0; i < 7; ++i) {
        AddProjectiveNiels25519(table[i + 1], twice, table[i]);
    }

    Point25519 r = {kFe25519Zero, kFe25519One, kFe25519One, kFe25519Zero};
    int i = 255;
    // Leading zero digits would only double the neutral point. If both scalars are zero, i reaches
    // -1, the main loop is skipped and the result is the neutral point.
    while (i >= 0 && aDigits[i] == 0 && bDigits[i] == 0) {
        --i;
    }
    // Both scalars share the doublings. With a = 31 and b = 0 the digits are 1 at position 5 and
    // -1 at position 0: P is added, five doublings give [32]P, and P is subtracted.
    for (; i >= 0; --i) {
        CompletedPoint25519 t;
        PointDoubleCompleted25519(t, r);
        if (aDigits[i] != 0) {
            // Converted in full only when an addition follows, since that needs T.
            CompletedToExtended25519(r, t);
            const int digit = aDigits[i];
            // Digits are odd, so half the magnitude, rounded down, is the index: 5 selects
            // table[2] = [5]P, and -7 selects table[3] = [7]P and subtracts it.
            AddProjectiveNielsCompleted25519(t, r, table[(digit < 0 ? -digit : digit) / 2],
                                             digit < 0);
        }
        if (bDigits[i] != 0) {
            CompletedToExtended25519(r, t);
            const int digit = bDigits[i];
            AddNielsCompleted25519(t, r, BaseOddMultiples25519[(digit < 0 ? -digit : digit) / 2],
                                   digit < 0);
        }
        // The next step is a doubling or the end of the loop, so T is not renewed; this is why the
        // result is only a partial point.
        CompletedToPartial25519(r, t);
    }
    out = r;
}
