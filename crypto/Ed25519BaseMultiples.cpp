#include "crypto/Ed25519BaseMultiples.h"

#include <cstring>

#include "crypto/core/SecureZero.h"

namespace {

// The encoding of B: y = 4/5, x even.
constexpr std::uint8_t kEd25519BaseEncoding[32] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

constexpr int kEd25519Groups = 32;
constexpr int kEd25519GroupEntries = 8;
constexpr int kEd25519TableEntries = kEd25519Groups * kEd25519GroupEntries;

// Hides the value from the optimiser, so that it cannot turn a selection by mask back into a
// branch on the secret it was made from.
std::uint64_t ed25519Opaque(std::uint64_t value) {
    __asm__("" : "+r"(value));
    return value;
}

// All ones when a == b, else 0; both below 2^31.
std::uint64_t ed25519EqualMask(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t difference = a ^ b;
    return ed25519Opaque(0 - std::uint64_t{(difference - 1u) >> 31});
}

// out = in where the mask is all ones, unchanged where it is 0.
void ed25519Take(std::uint8_t out[32], const std::uint8_t in[32], std::uint8_t mask) {
    for (int k = 0; k < 32; ++k) {
        out[k] = static_cast<std::uint8_t>(out[k] ^ ((out[k] ^ in[k]) & mask));
    }
}

// The entry for `digit` (-8 to 8) of one group: |digit| * (the group's step) * B, negated for a
// negative digit, the neutral element (1, 1, 0) for 0. Every entry of the group is read, and
// the digit only ever shapes masks. The third field holds the entry's w: 2xy for group 0.
void ed25519Select(NielsPoint25519& out, const Ed25519BaseMultiple (&group)[kEd25519GroupEntries],
                   std::int8_t digit) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(digit));
    const std::uint32_t negative = bits >> 31;
    const std::uint32_t magnitude = (bits ^ (0u - negative)) + negative;
    Ed25519BaseMultiple chosen = {};
    chosen.yMinusX[0] = 1;
    chosen.yPlusX[0] = 1;
    for (int j = 0; j < kEd25519GroupEntries; ++j) {
        const auto mask = static_cast<std::uint8_t>(
            ed25519EqualMask(magnitude, static_cast<std::uint32_t>(j + 1)));
        ed25519Take(chosen.yMinusX, group[j].yMinusX, mask);
        ed25519Take(chosen.yPlusX, group[j].yPlusX, mask);
        ed25519Take(chosen.w, group[j].w, mask);
    }
    Fe25519Expand(out.yMinusX, chosen.yMinusX);
    Fe25519Expand(out.yPlusX, chosen.yPlusX);
    Fe25519Expand(out.xy2d, chosen.w);
    SecureZero(&chosen, sizeof(chosen));

    // -(x, y) = (-x, y): y - x and y + x trade places and w changes sign.
    Fe25519 negatedW;
    Fe25519Negate(negatedW, out.xy2d);
    const std::uint64_t swap = ed25519Opaque(0 - std::uint64_t{negative});
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t trade = (out.yMinusX.v[i] ^ out.yPlusX.v[i]) & swap;
        out.yMinusX.v[i] ^= trade;
        out.yPlusX.v[i] ^= trade;
        out.xy2d.v[i] ^= (out.xy2d.v[i] ^ negatedW.v[i]) & swap;
    }
    SecureZero(&negatedW, sizeof(negatedW));
}

// p += q, q affine: the addition of the Niels form, which is complete on this curve, so the
// neutral element and equal points need no case of their own.
void ed25519MixedAdd(Point25519& p, const NielsPoint25519& q) {
    CompletedPoint25519 sum;
    AddNielsCompleted25519(sum, p, q, 0);
    CompletedToExtended25519(p, sum);
}

// 64 digits in -8 to 8 with value = sum of digit i times 16^i, for a scalar below 2^255.
void ed25519RecodeRadix16(std::int8_t digits[64], const Scalar25519& scalar) {
    std::uint8_t bytes[32];
    Scalar25519ToBytes(bytes, scalar);
    for (int i = 0; i < 32; ++i) {
        digits[2 * i] = static_cast<std::int8_t>(bytes[i] & 15);
        digits[2 * i + 1] = static_cast<std::int8_t>(bytes[i] >> 4);
    }
    SecureZero(bytes, sizeof(bytes));
    // A digit of 8 or more becomes digit - 16 with a carry of 1 into the next; the shift is
    // arithmetic on a value from 0 to 16, so no branch is taken.
    int carry = 0;
    for (int i = 0; i < 63; ++i) {
        const int digit = digits[i] + carry;
        carry = (digit + 8) >> 4;
        digits[i] = static_cast<std::int8_t>(digit - carry * 16);
    }
    digits[63] = static_cast<std::int8_t>(digits[63] + carry);
}

void ed25519StoreEntry(Ed25519BaseMultiple& entry, const Fe25519& x, const Fe25519& y,
                       bool timesD) {
    Fe25519 difference, sum, w;
    Fe25519Sub(difference, y, x);
    Fe25519Add(sum, y, x);
    Fe25519Multiply(w, x, y);
    if (timesD) {
        Fe25519Multiply(w, w, Edwards25519D);
    }
    Fe25519Add(w, w, w);
    Fe25519Contract(entry.yMinusX, difference);
    Fe25519Contract(entry.yPlusX, sum);
    Fe25519Contract(entry.w, w);
}

// The multiples in extended coordinates, then all made affine with one inversion (each Z's
// inverse is the inverse of the product of all, times the product of the others). About 50 KB of
// stack, once.
void ed25519BuildBaseMultiples(Ed25519BaseMultiplesTable& table) {
    Point25519 multiples[kEd25519TableEntries];
    Point25519 step;
    DecodeNegatedPoint25519(step, kEd25519BaseEncoding);
    Fe25519Negate(step.X, step.X);
    Fe25519Negate(step.T, step.T);
    for (int i = 0; i < kEd25519Groups; ++i) {
        ProjectiveNielsPoint25519 addend;
        ToProjectiveNiels25519(addend, step);
        multiples[kEd25519GroupEntries * i] = step;
        for (int j = 1; j < kEd25519GroupEntries; ++j) {
            CompletedPoint25519 sum;
            AddProjectiveNielsCompleted25519(sum, multiples[kEd25519GroupEntries * i + j - 1],
                                             addend, 0);
            CompletedToExtended25519(multiples[kEd25519GroupEntries * i + j], sum);
        }
        // 256 * step = 32 * (8 * step).
        step = multiples[kEd25519GroupEntries * i + kEd25519GroupEntries - 1];
        for (int k = 0; k < 5; ++k) {
            PointDouble25519(step, step);
        }
    }

    Fe25519 prefix[kEd25519TableEntries];
    prefix[0] = multiples[0].Z;
    for (int k = 1; k < kEd25519TableEntries; ++k) {
        Fe25519Multiply(prefix[k], prefix[k - 1], multiples[k].Z);
    }
    Fe25519 inverse;
    Fe25519Invert(inverse, prefix[kEd25519TableEntries - 1]);
    for (int k = kEd25519TableEntries - 1; k >= 0; --k) {
        Fe25519 zInverse = inverse;
        if (k > 0) {
            Fe25519Multiply(zInverse, inverse, prefix[k - 1]);
            Fe25519Multiply(inverse, inverse, multiples[k].Z);
        }
        Fe25519 x, y;
        Fe25519Multiply(x, multiples[k].X, zInverse);
        Fe25519Multiply(y, multiples[k].Y, zInverse);
        ed25519StoreEntry(table.group[k / kEd25519GroupEntries][k % kEd25519GroupEntries], x, y,
                          k >= kEd25519GroupEntries);
    }
}

}  // namespace

const Ed25519BaseMultiplesTable& Ed25519BaseMultiples() {
    static const Ed25519BaseMultiplesTable table = [] {
        Ed25519BaseMultiplesTable made;
        ed25519BuildBaseMultiples(made);
        return made;
    }();
    return table;
}

void Ed25519ScalarMultiplyBase(Point25519& point, const Ed25519BaseMultiplesTable& table,
                               const Scalar25519& scalar) {
    std::int8_t digits[64];
    ed25519RecodeRadix16(digits, scalar);

    // The odd digits first: from the entry (y - x, y + x, 2xy) of group 0, X = 2x, Y = 2y, Z = 2
    // and T = 2xy.
    NielsPoint25519 addend;
    ed25519Select(addend, table.group[0], digits[1]);
    Fe25519Sub(point.X, addend.yPlusX, addend.yMinusX);
    Fe25519Add(point.Y, addend.yPlusX, addend.yMinusX);
    point.Z = Fe25519{{2, 0, 0, 0, 0}};
    point.T = addend.xy2d;
    for (int i = 3; i < 64; i += 2) {
        ed25519Select(addend, table.group[(i - 1) / 2], digits[i]);
        ed25519MixedAdd(point, addend);
    }

    // Times 16: three doublings whose T nobody reads, then one that keeps T.
    CompletedPoint25519 doubled;
    for (int k = 0; k < 3; ++k) {
        PointDoubleCompleted25519(doubled, point);
        CompletedToPartial25519(point, doubled);
    }
    PointDouble25519(point, point);

    // Then the even digits; group 0 holds 2xy, which the addition needs times d.
    ed25519Select(addend, table.group[0], digits[0]);
    Fe25519Multiply(addend.xy2d, addend.xy2d, Edwards25519D);
    ed25519MixedAdd(point, addend);
    for (int i = 2; i < 64; i += 2) {
        ed25519Select(addend, table.group[i / 2], digits[i]);
        ed25519MixedAdd(point, addend);
    }
    SecureZero(digits, sizeof(digits));
    SecureZero(&addend, sizeof(addend));
    SecureZero(&doubled, sizeof(doubled));
}
