#include "crypto/pubkey/FixedWidthCurve.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

using Wide = unsigned __int128;

// Limb additions and subtractions with a carry or borrow bit in and out. On x86-64 the
// compiler's carry intrinsics make one adc or sbb each: with the same arithmetic through
// 128-bit sums, g++ 12 zeroed and moved upper halves at every step, and a P-256 product took
// 449 instructions against 303, a doubling's additions and subtractions about twice as many
// (callgrind).
inline unsigned char addCarry(unsigned char carry, uint64_t a, uint64_t b, uint64_t* out) {
#if defined(__x86_64__)
    unsigned long long sum = 0;
    carry = _addcarry_u64(carry, a, b, &sum);
    *out = sum;
    return carry;
#else
    const Wide sum = static_cast<Wide>(a) + b + carry;
    *out = static_cast<uint64_t>(sum);
    return static_cast<unsigned char>(sum >> 64);
#endif
}

inline unsigned char subBorrow(unsigned char borrow, uint64_t a, uint64_t b, uint64_t* out) {
#if defined(__x86_64__)
    unsigned long long difference = 0;
    borrow = _subborrow_u64(borrow, a, b, &difference);
    *out = difference;
    return borrow;
#else
    const Wide difference = static_cast<Wide>(a) - b - borrow;
    *out = static_cast<uint64_t>(difference);
    return static_cast<unsigned char>((difference >> 64) & 1);
#endif
}

// A number of exactly N limbs, least significant first.
template <int N>
struct Limbs {
    uint64_t v[N];
};

// What a field's modulus is, for the reductions that use its shape (`setUp` checks it).
enum FieldShape : int {
    kAnyOddModulus = 0,
    kP256Shape = 1,  // Montgomery rounds of shifts and one multiplication
    kP521Shape = 2,  // 2^521 - 1: no Montgomery form at all, see `mulP521`
};

// Montgomery arithmetic modulo an odd m below R = 2^(64N). Operands are in [0, m). For the
// P-521 prime R is taken as 1: its numbers are kept as they are, and "Montgomery" products
// are plain products folded at bit 521.
template <int N, FieldShape kShape = kAnyOddModulus>
struct MontgomeryField {
    static constexpr bool kP256Prime = kShape == kP256Shape;

    Limbs<N> m;
    uint64_t mu;        // -m^-1 mod 2^64
    Limbs<N> one;       // R mod m
    Limbs<N> rSquared;  // R² mod m

    static bool isZero(const Limbs<N>& a) {
        uint64_t any = 0;
        for (int i = 0; i < N; ++i) {
            any |= a.v[i];
        }
        return any == 0;
    }

    static bool equal(const Limbs<N>& a, const Limbs<N>& b) {
        uint64_t diff = 0;
        for (int i = 0; i < N; ++i) {
            diff |= a.v[i] ^ b.v[i];
        }
        return diff == 0;
    }

    // a < b as integers.
    static bool less(const Limbs<N>& a, const Limbs<N>& b) {
        for (int i = N - 1; i >= 0; --i) {
            if (a.v[i] != b.v[i]) {
                return a.v[i] < b.v[i];
            }
        }
        return false;
    }

    // r = t - m when that does not borrow (or `carry` says t has a bit above its N limbs),
    // else t.
    void subtractOnce(Limbs<N>& r, const uint64_t* t, uint64_t carry) const {
        uint64_t difference[N];
        unsigned char borrow = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            borrow = subBorrow(borrow, t[i], m.v[i], &difference[i]);
        }
        uint64_t spare = 0;
        borrow = subBorrow(borrow, carry, 0, &spare);
        const uint64_t keep = 0 - static_cast<uint64_t>(borrow);
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            r.v[i] = (t[i] & keep) | (difference[i] & ~keep);
        }
    }

    void add(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) const {
        uint64_t sum[N];
        unsigned char carry = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            carry = addCarry(carry, a.v[i], b.v[i], &sum[i]);
        }
        subtractOnce(r, sum, carry);
    }

    void sub(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) const {
        uint64_t difference[N];
        unsigned char borrow = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            borrow = subBorrow(borrow, a.v[i], b.v[i], &difference[i]);
        }
        const uint64_t mask = 0 - static_cast<uint64_t>(borrow);
        unsigned char carry = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            carry = addCarry(carry, difference[i], m.v[i] & mask, &r.v[i]);
        }
    }

    void negate(Limbs<N>& r, const Limbs<N>& a) const {
        if (isZero(a)) {
            r = a;
            return;
        }
        Limbs<N> zero{};
        sub(r, zero, a);
    }

    // r = a·b·R^-1 mod m for a·b < R·m (coarsely integrated operand scanning). Each round
    // adds a·b[i], then the multiple q·m that clears the low limb, and drops that limb; t
    // stays below 2m, and its top limb takes what a row adds above N + 1 limbs when m is
    // close to R.
    void mul(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) const {
        if constexpr (kShape == kP521Shape) {
            mulP521(r, a, b);
            return;
        }
        uint64_t t[N + 2] = {};
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            addRow(t, a, b.v[i]);
            if constexpr (kP256Prime) {
                reduceRoundP256(t);
            } else {
                reduceRound(t);
            }
        }
        subtractOnce(r, t, t[N]);
    }

    // t (N + 2 limbs) += a·k: the products' low limbs in one carry chain, their high limbs
    // in a second.
    static void addRow(uint64_t* t, const Limbs<N>& a, uint64_t k) {
        uint64_t high[N];
        unsigned char carry = 0;
#pragma GCC unroll 9
        for (int j = 0; j < N; ++j) {
            const Wide product = static_cast<Wide>(a.v[j]) * k;
            high[j] = static_cast<uint64_t>(product >> 64);
            carry = addCarry(carry, t[j], static_cast<uint64_t>(product), &t[j]);
        }
        carry = addCarry(carry, t[N], 0, &t[N]);
        t[N + 1] += carry;
        carry = 0;
#pragma GCC unroll 9
        for (int j = 0; j < N; ++j) {
            carry = addCarry(carry, t[j + 1], high[j], &t[j + 1]);
        }
        t[N + 1] += carry;
    }

    // t = (t + q·m) / 2^64 with q chosen to clear t[0].
    void reduceRound(uint64_t* t) const {
        addRow(t, m, t[0] * mu);
#pragma GCC unroll 9
        for (int j = 0; j <= N; ++j) {
            t[j] = t[j + 1];
        }
        t[N + 1] = 0;
    }

    // The same round for the P-256 prime 2^256 - 2^224 + 2^192 + 2^96 - 1, whose shape makes
    // mu 1 and three of the four products of q·m shifts: q·(2^96 - 1) clears limb 0 and adds
    // q·2^32 above it, and only q·m3 needs a multiplication.
    void reduceRoundP256(uint64_t* t) const {
        const uint64_t q = t[0];
        const Wide high = static_cast<Wide>(q) * m.v[3];
        unsigned char carry = addCarry(0, t[1], q << 32, &t[0]);
        carry = addCarry(carry, t[2], q >> 32, &t[1]);
        carry = addCarry(carry, t[3], static_cast<uint64_t>(high), &t[2]);
        carry = addCarry(carry, t[4], static_cast<uint64_t>(high >> 64), &t[3]);
        addCarry(carry, t[5], 0, &t[4]);
        t[5] = 0;
    }

    // r = a·b mod 2^521 - 1: the 2N-limb product, its bits from 521 up added to the bits
    // below (2^521 ≡ 1), the one bit that sum may carry past 521 folded again, and p itself
    // taken to 0. Against the Montgomery product it needs no second N² multiplications.
    void mulP521(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) const {
        uint64_t t[2 * N + 1] = {};
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            uint64_t carry = 0;
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j) {
                const Wide x = static_cast<Wide>(a.v[i]) * b.v[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(x);
                carry = static_cast<uint64_t>(x >> 64);
            }
            t[i + N] = carry;
        }
        constexpr int kTopBits = 521 - 64 * (N - 1);
        constexpr uint64_t kTopMask = (uint64_t{1} << kTopBits) - 1;
        uint64_t sum[N];
        unsigned char carry = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            const uint64_t high = (t[N - 1 + i] >> kTopBits) | (t[N + i] << (64 - kTopBits));
            const uint64_t low = i == N - 1 ? t[i] & kTopMask : t[i];
            carry = addCarry(carry, low, high, &sum[i]);
        }
        const uint64_t over = sum[N - 1] >> kTopBits;
        sum[N - 1] &= kTopMask;
        carry = addCarry(0, sum[0], over, &sum[0]);
#pragma GCC unroll 9
        for (int i = 1; i < N; ++i) {
            carry = addCarry(carry, sum[i], 0, &sum[i]);
        }
        // Now at most 2^521, which is p + 1.
        subtractOnce(r, sum, 0);
    }

    // r = a²·R^-1 mod m: each cross product once, doubled, the squares added, then the
    // 2N-limb square reduced.
    void square(Limbs<N>& r, const Limbs<N>& a) const {
        if constexpr (kShape == kP521Shape) {
            mulP521(r, a, a);
            return;
        }
        uint64_t t[2 * N + 1] = {};
#pragma GCC unroll 9
        for (int i = 0; i + 1 < N; ++i) {
            uint64_t carry = 0;
#pragma GCC unroll 9
            for (int j = i + 1; j < N; ++j) {
                const Wide x = static_cast<Wide>(a.v[i]) * a.v[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(x);
                carry = static_cast<uint64_t>(x >> 64);
            }
            t[i + N] = carry;
        }
        t[2 * N - 1] = t[2 * N - 2] >> 63;
#pragma GCC unroll 18
        for (int i = 2 * N - 2; i > 0; --i) {
            t[i] = (t[i] << 1) | (t[i - 1] >> 63);
        }
        unsigned char carry = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            const Wide x = static_cast<Wide>(a.v[i]) * a.v[i];
            carry = addCarry(carry, t[2 * i], static_cast<uint64_t>(x), &t[2 * i]);
            carry = addCarry(carry, t[2 * i + 1], static_cast<uint64_t>(x >> 64), &t[2 * i + 1]);
        }
        uint64_t over = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            if constexpr (kP256Prime) {
                const uint64_t q = t[i];
                const Wide high = static_cast<Wide>(q) * m.v[3];
                unsigned char c = addCarry(0, t[i + 1], q << 32, &t[i + 1]);
                c = addCarry(c, t[i + 2], q >> 32, &t[i + 2]);
                c = addCarry(c, t[i + 3], static_cast<uint64_t>(high), &t[i + 3]);
                c = addCarry(c, t[i + 4], static_cast<uint64_t>(high >> 64), &t[i + 4]);
                c = addCarry(c, t[i + 5], over, &t[i + 5]);
                over = c;
            } else {
                const uint64_t q = t[i] * mu;
                uint64_t rowCarry = 0;
#pragma GCC unroll 9
                for (int j = 0; j < N; ++j) {
                    const Wide x = static_cast<Wide>(q) * m.v[j] + t[i + j] + rowCarry;
                    t[i + j] = static_cast<uint64_t>(x);
                    rowCarry = static_cast<uint64_t>(x >> 64);
                }
                const Wide x = static_cast<Wide>(t[i + N]) + rowCarry + over;
                t[i + N] = static_cast<uint64_t>(x);
                over = static_cast<uint64_t>(x >> 64);
            }
        }
        // Below 2m: what lies above N limbs (in t[2N] for P-256, in `over` otherwise) is one
        // bit at most.
        subtractOnce(r, t + N, t[2 * N] + over);
    }

    void enter(Limbs<N>& r, const Limbs<N>& a) const {
        mul(r, a, rSquared);
    }

    void leave(Limbs<N>& r, const Limbs<N>& a) const {
        Limbs<N> unit{};
        unit.v[0] = 1;
        mul(r, a, unit);
    }

    // r = a^e for a in Montgomery form, e = m - 2 (Fermat's inverse for a prime m), by
    // windows of four bits.
    void invert(Limbs<N>& r, const Limbs<N>& a) const {
        Limbs<N> exponent = m;
        // m is odd and above 2: m - 2 does not borrow beyond limb 0.
        exponent.v[0] -= 2;
        Limbs<N> powers[16];
        powers[0] = one;
        for (int i = 1; i < 16; ++i) {
            mul(powers[i], powers[i - 1], a);
        }
        Limbs<N> result = one;
        for (int bit = 64 * N - 4; bit >= 0; bit -= 4) {
            for (int k = 0; k < 4; ++k) {
                square(result, result);
            }
            const unsigned window = (exponent.v[bit / 64] >> (bit % 64)) & 0xF;
            if (window != 0) {
                mul(result, result, powers[window]);
            }
        }
        r = result;
    }

    // Sets the modulus and its constants; false for an even modulus.
    bool setUp(const Limbs<N>& modulus) {
        m = modulus;
        if ((m.v[0] & 1) == 0) {
            return false;
        }
        if constexpr (kP256Prime) {
            static constexpr Limbs<N> kP256{
                {~uint64_t{0}, 0x00000000FFFFFFFFu, 0, 0xFFFFFFFF00000001u}};
            if (!equal(m, kP256)) {
                return false;
            }
        }
        if constexpr (kShape == kP521Shape) {
            for (int i = 0; i < N; ++i) {
                const uint64_t expected =
                    i == N - 1 ? (uint64_t{1} << (521 - 64 * (N - 1))) - 1 : ~uint64_t{0};
                if (m.v[i] != expected) {
                    return false;
                }
            }
            mu = 0;
            one = Limbs<N>{};
            one.v[0] = 1;
            rSquared = one;
            return true;
        }
        // Newton's iteration doubles the correct low bits of an inverse of m0 each step.
        uint64_t inverse = m.v[0];
        for (int i = 0; i < 6; ++i) {
            inverse *= 2 - m.v[0] * inverse;
        }
        mu = 0 - inverse;
        // R mod m and R² mod m by doubling 1 modulo m.
        Limbs<N> x{};
        x.v[0] = 1;
        for (int i = 0; i < 64 * N; ++i) {
            add(x, x, x);
        }
        one = x;
        for (int i = 0; i < 64 * N; ++i) {
            add(x, x, x);
        }
        rSquared = x;
        return true;
    }
};

template <int N>
bool loadLimbs(Limbs<N>& out, const MpInt* x) {
    if (x == nullptr || x->limbs == nullptr || x->count < static_cast<uint32_t>(N)) {
        return false;
    }
    for (uint32_t i = N; i < x->count; ++i) {
        if (x->limbs[i] != 0) {
            return false;
        }
    }
    std::memcpy(out.v, x->limbs, sizeof out.v);
    return true;
}

template <int N>
struct AffinePoint {
    Limbs<N> x;
    Limbs<N> y;
};

template <int N>
struct ProjectivePoint {
    Limbs<N> x;
    Limbs<N> y;
    Limbs<N> z;  // zero at infinity
};

// The odd multiples 1, 3, ..., 2^(w-1) - 1 of a point for a width-w NAF. G's tables (of G and
// of 2^h·G, h half the order's bits) are made once per process for width 8, 64 affine points
// each; Q's for width 5 per call (8 projective points), or, for a key that verifies many
// signatures, once per key for width 6 (16 affine points of Q and of 2^h·Q, see
// `MakeKeyTables`). Under callgrind one P-256 verification's point and scalar work took
// 1.214 M instructions with Q's per-call width 5, 1.244 M with 4 and 1.228 M with 6 (P-384:
// 4.97, 5.16 and 4.98 M; G's width 7 then, unsplit): a wider per-call table costs about what
// its fewer additions save. Split, the scalars' additions are as many as unsplit (a digit
// per w + 1 bits either way), so the split saves doublings only where both scalars are split.
constexpr int kBaseWindow = 8;
constexpr int kBaseTableSize = 1 << (kBaseWindow - 2);
constexpr int kKeyWindow = 5;
constexpr int kKeyTableSize = 1 << (kKeyWindow - 2);
constexpr int kCachedKeyWindow = 6;
constexpr int kCachedKeyTableSize = 1 << (kCachedKeyWindow - 2);

template <int N>
struct FixedCurve {
    static constexpr int kLimbs = N;
    // Of the three curves, only P-256 has four limbs and only P-521 nine.
    MontgomeryField<N, N == 4 ? kP256Shape : N == 9 ? kP521Shape : kAnyOddModulus> field;
    MontgomeryField<N> order;
    Limbs<N> pMinusN;  // p - n: r + n < p exactly when r < p - n
    Limbs<N> b;        // the curve's b, in Montgomery form
    int halfBits = 0;  // h: a scalar k is k mod 2^h plus 2^h·(k >> h)
    // The odd multiples of G, then those of 2^h·G.
    AffinePoint<N> baseTable[2 * kBaseTableSize];

    bool hasPrime(const CurveParameters& params) const {
        Limbs<N> p;
        return loadLimbs(p, &params.p) && MontgomeryField<N>::equal(p, field.m);
    }

    bool isInfinity(const ProjectivePoint<N>& p) const { return MontgomeryField<N>::isZero(p.z); }

    void setInfinity(ProjectivePoint<N>& p) const {
        p.x = field.one;
        p.y = field.one;
        p.z = Limbs<N>{};
    }

    // dbl-2001-b for a = -3: 3 multiplications and 5 squarings. A point of order 2 (Y = 0)
    // and infinity come out with Z = 0.
    void doublePoint(ProjectivePoint<N>& p) const {
        Limbs<N> delta, gamma, beta, alpha, t, u;
        field.square(delta, p.z);
        field.square(gamma, p.y);
        field.mul(beta, p.x, gamma);
        field.sub(t, p.x, delta);
        field.add(u, p.x, delta);
        field.mul(alpha, t, u);
        field.add(t, alpha, alpha);
        field.add(alpha, t, alpha);
        // Z3 = (Y + Z)² - gamma - delta
        field.add(t, p.y, p.z);
        field.square(t, t);
        field.sub(t, t, gamma);
        field.sub(p.z, t, delta);
        // X3 = alpha² - 8·beta
        field.add(beta, beta, beta);
        field.add(beta, beta, beta);
        field.square(t, alpha);
        field.add(u, beta, beta);
        field.sub(p.x, t, u);
        // Y3 = alpha·(4·beta - X3) - 8·gamma²
        field.sub(t, beta, p.x);
        field.mul(t, alpha, t);
        field.square(u, gamma);
        field.add(u, u, u);
        field.add(u, u, u);
        field.add(u, u, u);
        field.sub(p.y, t, u);
    }

    // What both additions do once U1 = U2: the sum is 2P or infinity.
    void finishEqualX(ProjectivePoint<N>& p, const Limbs<N>& yDifference) const {
        if (MontgomeryField<N>::isZero(yDifference)) {
            doublePoint(p);
        } else {
            setInfinity(p);
        }
    }

    // The last steps of both additions: X3 = r² - J - 2V, Y3 = r·(V - X3) - 2·S·J, with S1
    // (or Y1 of the mixed sum) as S; `j` is spent. S may be P's own Y, read before Y3 is written.
    void finishSum(ProjectivePoint<N>& p, const Limbs<N>& r, Limbs<N>& j, const Limbs<N>& v,
                   const Limbs<N>& s) const {
        Limbs<N> t;
        field.square(t, r);
        field.sub(t, t, j);
        field.sub(t, t, v);
        field.sub(p.x, t, v);
        field.sub(t, v, p.x);
        field.mul(t, r, t);
        field.mul(j, s, j);
        field.add(j, j, j);
        field.sub(p.y, t, j);
    }

    // P = P + Q, add-2007-bl.
    void addPoint(ProjectivePoint<N>& p, const ProjectivePoint<N>& q) const {
        if (isInfinity(q)) {
            return;
        }
        if (isInfinity(p)) {
            p = q;
            return;
        }
        Limbs<N> z1z1, z2z2, u1, u2, s1, s2, h, r, t;
        field.square(z1z1, p.z);
        field.square(z2z2, q.z);
        field.mul(u1, p.x, z2z2);
        field.mul(u2, q.x, z1z1);
        field.mul(t, q.z, z2z2);
        field.mul(s1, p.y, t);
        field.mul(t, p.z, z1z1);
        field.mul(s2, q.y, t);
        field.sub(h, u2, u1);
        field.sub(r, s2, s1);
        if (MontgomeryField<N>::isZero(h)) {
            finishEqualX(p, r);
            return;
        }
        Limbs<N> i, j, v;
        field.add(i, h, h);
        field.square(i, i);
        field.mul(j, h, i);
        field.add(r, r, r);
        field.mul(v, u1, i);
        // Z3 = 2·Z1·Z2·H
        field.mul(t, p.z, q.z);
        field.add(t, t, t);
        field.mul(p.z, t, h);
        finishSum(p, r, j, v, s1);
    }

    // P = P + A for an affine A, madd-2007-bl.
    void addAffine(ProjectivePoint<N>& p, const AffinePoint<N>& a) const {
        if (isInfinity(p)) {
            p.x = a.x;
            p.y = a.y;
            p.z = field.one;
            return;
        }
        Limbs<N> z1z1, u2, s2, h, r, t;
        field.square(z1z1, p.z);
        field.mul(u2, a.x, z1z1);
        field.mul(t, p.z, z1z1);
        field.mul(s2, a.y, t);
        field.sub(h, u2, p.x);
        field.sub(r, s2, p.y);
        if (MontgomeryField<N>::isZero(h)) {
            finishEqualX(p, r);
            return;
        }
        Limbs<N> i, j, v;
        field.square(i, h);
        field.add(i, i, i);
        field.add(i, i, i);
        field.mul(j, h, i);
        field.add(r, r, r);
        field.mul(v, p.x, i);
        // Z3 = 2·Z1·H
        field.mul(t, p.z, h);
        field.add(p.z, t, t);
        finishSum(p, r, j, v, p.y);
    }

    // The odd multiples P, 3P, ..., (2·size - 1)·P.
    void oddMultiples(ProjectivePoint<N>* table, int size, const ProjectivePoint<N>& p) const {
        ProjectivePoint<N> twice = p;
        doublePoint(twice);
        table[0] = p;
        for (int i = 1; i < size; ++i) {
            table[i] = table[i - 1];
            addPoint(table[i], twice);
        }
    }

    // The affine forms of `Count` points with one inversion: the running products of the Z's,
    // then each inverse peeled off the inverse of their product. False when a point is at
    // infinity.
    template <int Count>
    bool toAffine(const ProjectivePoint<N> (&points)[Count], AffinePoint<N> (&out)[Count]) const {
        Limbs<N> products[Count];
        for (int i = 0; i < Count; ++i) {
            if (isInfinity(points[i])) {
                return false;
            }
            if (i == 0) {
                products[0] = points[0].z;
            } else {
                field.mul(products[i], products[i - 1], points[i].z);
            }
        }
        Limbs<N> inverse;
        field.invert(inverse, products[Count - 1]);
        for (int i = Count - 1; i >= 0; --i) {
            Limbs<N> zInverse = inverse;
            if (i > 0) {
                field.mul(zInverse, inverse, products[i - 1]);
                field.mul(inverse, inverse, points[i].z);
            }
            Limbs<N> zz, zzz;
            field.square(zz, zInverse);
            field.mul(zzz, zz, zInverse);
            field.mul(out[i].x, points[i].x, zz);
            field.mul(out[i].y, points[i].y, zzz);
        }
        return true;
    }

    // The odd multiples of p and of 2^h·p, affine, into `table` (twice `Size` points).
    template <int Size>
    bool splitTables(AffinePoint<N> (&table)[2 * Size], const ProjectivePoint<N>& p) const {
        ProjectivePoint<N> multiples[2 * Size];
        oddMultiples(multiples, Size, p);
        ProjectivePoint<N> high = p;
        for (int i = 0; i < halfBits; ++i) {
            doublePoint(high);
        }
        oddMultiples(multiples + Size, Size, high);
        return toAffine(multiples, table);
    }

    // y² = x³ - 3x + b for x and y in Montgomery form.
    bool isOnCurve(const Limbs<N>& x, const Limbs<N>& y) const {
        Limbs<N> left, right, t;
        field.square(left, y);
        field.square(t, x);
        field.mul(right, t, x);
        field.sub(right, right, x);
        field.sub(right, right, x);
        field.sub(right, right, x);
        field.add(right, right, b);
        return MontgomeryField<N>::equal(left, right);
    }

    bool setUp(const CurveParameters& params);
};

template <int N>
bool storeLimbs(MpInt* out, const Limbs<N>& x, uint32_t count) {
    if (out == nullptr || count < static_cast<uint32_t>(N) || !mpSetLimbCount(out, count) ||
        !mpSetSmall(out, 0)) {
        return false;
    }
    std::memcpy(out->limbs, x.v, sizeof x.v);
    return true;
}

template <int N>
bool FixedCurve<N>::setUp(const CurveParameters& params) {
    Limbs<N> p, a, n, gx, gy;
    if (!loadLimbs(p, &params.p) || !loadLimbs(a, &params.a) || !loadLimbs(n, &params.n) ||
        !loadLimbs(gx, &params.g.x) || !loadLimbs(gy, &params.g.y) || !field.setUp(p) ||
        !order.setUp(n) || !MontgomeryField<N>::less(n, p)) {
        return false;
    }
    // The doubling formula needs a = -3, which all three curves have.
    Limbs<N> three{};
    three.v[0] = 3;
    Limbs<N> minusThree;
    field.negate(minusThree, three);
    if (!MontgomeryField<N>::equal(a, minusThree)) {
        return false;
    }
    uint64_t borrow = 0;
    for (int i = 0; i < N; ++i) {
        const Wide d = static_cast<Wide>(p.v[i]) - n.v[i] - borrow;
        pMinusN.v[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }

    Limbs<N> plainB;
    if (!loadLimbs(plainB, &params.b)) {
        return false;
    }
    field.enter(b, plainB);
    int orderBits = 64 * N;
    while (orderBits > 0 && ((n.v[(orderBits - 1) / 64] >> ((orderBits - 1) % 64)) & 1) == 0) {
        --orderBits;
    }
    halfBits = (orderBits + 1) / 2;

    ProjectivePoint<N> g;
    field.enter(g.x, gx);
    field.enter(g.y, gy);
    g.z = field.one;
    if (!splitTables<kBaseTableSize>(baseTable, g)) {
        return false;
    }
    return true;
}

// The width-w NAF of k, one digit per bit, least significant first; the digits' count.
template <int N>
int nafDigits(int8_t* digits, const Limbs<N>& k, int window) {
    uint64_t x[N + 1];
    std::memcpy(x, k.v, sizeof k.v);
    x[N] = 0;
    const int64_t full = int64_t{1} << window;
    const int64_t half = full >> 1;
    int length = 0;
    for (int bit = 0; bit <= 64 * N; ++bit) {
        uint64_t any = 0;
        for (int i = 0; i <= N; ++i) {
            any |= x[i];
        }
        if (any == 0) {
            break;
        }
        int64_t digit = 0;
        if ((x[0] & 1) != 0) {
            digit = static_cast<int64_t>(x[0] & static_cast<uint64_t>(full - 1));
            if (digit >= half) {
                digit -= full;
            }
            // x -= digit leaves its low `window` bits zero.
            if (digit > 0) {
                Wide borrow = static_cast<uint64_t>(digit);
                for (int i = 0; i <= N && borrow != 0; ++i) {
                    const Wide d = static_cast<Wide>(x[i]) - borrow;
                    x[i] = static_cast<uint64_t>(d);
                    borrow = (d >> 64) & 1;
                }
            } else {
                Wide carry = static_cast<uint64_t>(-digit);
                for (int i = 0; i <= N && carry != 0; ++i) {
                    carry += x[i];
                    x[i] = static_cast<uint64_t>(carry);
                    carry >>= 64;
                }
            }
            length = bit + 1;
        }
        digits[bit] = static_cast<int8_t>(digit);
        for (int i = 0; i < N; ++i) {
            x[i] = (x[i] >> 1) | (x[i + 1] << 63);
        }
        x[N] >>= 1;
    }
    return length;
}

// lo = k mod 2^h and hi = k >> h.
template <int N>
void splitScalar(const Limbs<N>& k, int h, Limbs<N>& lo, Limbs<N>& hi) {
    const int whole = h / 64;
    const int bits = h % 64;
    lo = Limbs<N>{};
    hi = Limbs<N>{};
    for (int i = 0; i < whole && i < N; ++i) {
        lo.v[i] = k.v[i];
    }
    if (bits != 0 && whole < N) {
        lo.v[whole] = k.v[whole] & ((uint64_t{1} << bits) - 1);
    }
    for (int i = 0; i + whole < N; ++i) {
        uint64_t limb = k.v[i + whole] >> bits;
        if (bits != 0 && i + whole + 1 < N) {
            limb |= k.v[i + whole + 1] << (64 - bits);
        }
        hi.v[i] = limb;
    }
}

}  // namespace

// Q's odd multiples and those of 2^h·Q, affine, for one key (FixedWidthCurve.h): plain data
// from the C heap, as the library's other objects, tagged with the field's limb count.
struct FixedKeyTables {
    int32_t limbs;
};

namespace {

template <int N>
struct KeyTables final : FixedKeyTables {
    AffinePoint<N> table[2 * kCachedKeyTableSize];
};

// P = P ± table[|digit| / 2] for a non-zero NAF digit.
template <int N>
void addAffineDigit(const FixedCurve<N>& curve, ProjectivePoint<N>& sum, int digit,
                    const AffinePoint<N>* table) {
    if (digit > 0) {
        curve.addAffine(sum, table[digit / 2]);
    } else {
        AffinePoint<N> negated = table[-digit / 2];
        curve.field.negate(negated.y, negated.y);
        curve.addAffine(sum, negated);
    }
}

// u1·G + u2·Q over one chain of doublings. u1 is split at h bits against G's two tables. With
// the key's own tables u2 is split as well, and the chain is h doublings long instead of the
// order's length; without them Q's odd multiples are made here.
// The chain's length, its branches and the tables' indices follow the digits of u1 and u2,
// which verification derives from the signature, the digest and the key: public values, so
// what their timing or cache traces show is known anyway. Signing could not use this code.
template <int N>
int32_t checkCombination(const FixedCurve<N>& curve, const JacobianPoint& q, const MpInt* u1,
                         const MpInt* u2, const MpInt* r, const KeyTables<N>* cached) {
    const auto& field = curve.field;
    Limbs<N> qx, qy, k1, k2, rValue;
    if (!loadLimbs(qx, &q.x) || !loadLimbs(qy, &q.y) || !mpIsOne(&q.z) || !loadLimbs(k1, u1) ||
        !loadLimbs(k2, u2) || !loadLimbs(rValue, r) || !MontgomeryField<N>::less(qx, field.m) ||
        !MontgomeryField<N>::less(qy, field.m) ||
        !MontgomeryField<N>::less(rValue, curve.order.m)) {
        return kCombinationUnsupported;
    }
    int8_t baseLow[64 * N + 1] = {};
    int8_t baseHigh[64 * N + 1] = {};
    int8_t keyLow[64 * N + 1] = {};
    int8_t keyHigh[64 * N + 1] = {};
    Limbs<N> low, high;
    splitScalar(k1, curve.halfBits, low, high);
    int length = nafDigits(baseLow, low, kBaseWindow);
    const int baseHighLength = nafDigits(baseHigh, high, kBaseWindow);
    length = length > baseHighLength ? length : baseHighLength;

    ProjectivePoint<N> keyTable[kKeyTableSize];
    if (cached != nullptr) {
        splitScalar(k2, curve.halfBits, low, high);
        const int keyLowLength = nafDigits(keyLow, low, kCachedKeyWindow);
        const int keyHighLength = nafDigits(keyHigh, high, kCachedKeyWindow);
        length = length > keyLowLength ? length : keyLowLength;
        length = length > keyHighLength ? length : keyHighLength;
    } else {
        ProjectivePoint<N> key;
        field.enter(key.x, qx);
        field.enter(key.y, qy);
        key.z = field.one;
        curve.oddMultiples(keyTable, kKeyTableSize, key);
        const int keyLength = nafDigits(keyLow, k2, kKeyWindow);
        length = length > keyLength ? length : keyLength;
    }

    ProjectivePoint<N> sum;
    curve.setInfinity(sum);
    for (int bit = length - 1; bit >= 0; --bit) {
        if (!curve.isInfinity(sum)) {
            curve.doublePoint(sum);
        }
        if (baseLow[bit] != 0) {
            addAffineDigit(curve, sum, baseLow[bit], curve.baseTable);
        }
        if (baseHigh[bit] != 0) {
            addAffineDigit(curve, sum, baseHigh[bit], curve.baseTable + kBaseTableSize);
        }
        if (cached != nullptr) {
            if (keyLow[bit] != 0) {
                addAffineDigit(curve, sum, keyLow[bit], cached->table);
            }
            if (keyHigh[bit] != 0) {
                addAffineDigit(curve, sum, keyHigh[bit], cached->table + kCachedKeyTableSize);
            }
        } else if (const int digit = keyLow[bit]; digit != 0) {
            if (digit > 0) {
                curve.addPoint(sum, keyTable[digit / 2]);
            } else {
                ProjectivePoint<N> negated = keyTable[-digit / 2];
                field.negate(negated.y, negated.y);
                curve.addPoint(sum, negated);
            }
        }
    }
    if (curve.isInfinity(sum)) {
        return kCombinationDiffers;
    }
    // x = X/Z² is below p < 2n, so x mod n = r means x = r or x = r + n.
    Limbs<N> zz, candidate, scaled;
    field.square(zz, sum.z);
    field.enter(candidate, rValue);
    field.mul(scaled, candidate, zz);
    if (MontgomeryField<N>::equal(scaled, sum.x)) {
        return kCombinationMatches;
    }
    if (!MontgomeryField<N>::less(rValue, curve.pMinusN)) {
        return kCombinationDiffers;
    }
    Limbs<N> withN;
    Wide carry = 0;
    for (int i = 0; i < N; ++i) {
        carry += static_cast<Wide>(rValue.v[i]) + curve.order.m.v[i];
        withN.v[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    field.enter(candidate, withN);
    field.mul(scaled, candidate, zz);
    return MontgomeryField<N>::equal(scaled, sum.x) ? kCombinationMatches : kCombinationDiffers;
}

// The key's tables, or null for a point off the curve (its sums would depend on the order of
// the additions, so such a key keeps the per-call path and its answers) or out of shape.
template <int N>
FixedKeyTables* makeKeyTables(const FixedCurve<N>& curve, const JacobianPoint& q) {
    const auto& field = curve.field;
    Limbs<N> qx, qy;
    if (!loadLimbs(qx, &q.x) || !loadLimbs(qy, &q.y) || !mpIsOne(&q.z) ||
        !MontgomeryField<N>::less(qx, field.m) || !MontgomeryField<N>::less(qy, field.m)) {
        return nullptr;
    }
    ProjectivePoint<N> key;
    field.enter(key.x, qx);
    field.enter(key.y, qy);
    key.z = field.one;
    if (!curve.isOnCurve(key.x, key.y)) {
        return nullptr;
    }
    static_assert(std::is_trivially_destructible_v<KeyTables<N>>);
    void* block = std::malloc(sizeof(KeyTables<N>));
    if (block == nullptr) {
        return nullptr;
    }
    auto* tables = new (block) KeyTables<N>;
    tables->limbs = N;
    if (!curve.template splitTables<kCachedKeyTableSize>(tables->table, key)) {
        std::free(block);
        return nullptr;
    }
    return tables;
}

template <int N>
bool computeScalars(const FixedCurve<N>& curve, const MpInt* e, const MpInt* r, const MpInt* s,
                    MpInt* u1, MpInt* u2, uint32_t count) {
    const MontgomeryField<N>& order = curve.order;
    Limbs<N> eValue, rValue, sValue;
    if (!loadLimbs(eValue, e) || !loadLimbs(rValue, r) || !loadLimbs(sValue, s) ||
        MontgomeryField<N>::isZero(sValue) || !MontgomeryField<N>::less(sValue, order.m) ||
        !MontgomeryField<N>::less(rValue, order.m)) {
        return false;
    }
    // s·R, then its inverse still times R: multiplying a plain number by it gives a plain
    // product. e may reach 2^(8L), above n but below R, which the product allows.
    Limbs<N> w, product1, product2;
    order.enter(w, sValue);
    order.invert(w, w);
    order.mul(product1, eValue, w);
    order.mul(product2, rValue, w);
    return storeLimbs(u1, product1, count) && storeLimbs(u2, product2, count);
}

// The curve of the parameters' field width, made on first use.
template <int N>
const FixedCurve<N>* fixedCurve(int32_t curveId) {
    static const FixedCurve<N>* const curve = [curveId]() -> const FixedCurve<N>* {
        static FixedCurve<N> made;
        CurveParameters params;
        if (!LoadCurveParameters(curveId, &params) || !made.setUp(params)) {
            return nullptr;
        }
        return &made;
    }();
    return curve;
}

// The fixed curve of the parameters' prime, through `visit`; `unsupported` for any other.
template <typename Result, typename Visit>
Result withFixedCurve(const CurveParameters& params, Result unsupported, Visit&& visit) {
    switch (params.byteLength) {
        case 32:
            if (const auto* curve = fixedCurve<4>(kCurveP256); curve && curve->hasPrime(params)) {
                return visit(*curve);
            }
            break;
        case 48:
            if (const auto* curve = fixedCurve<6>(kCurveP384); curve && curve->hasPrime(params)) {
                return visit(*curve);
            }
            break;
        case 66:
            if (const auto* curve = fixedCurve<9>(kCurveP521); curve && curve->hasPrime(params)) {
                return visit(*curve);
            }
            break;
        default:
            break;
    }
    return unsupported;
}

}  // namespace

int32_t CheckCombinationX(const CurveParameters& params, const JacobianPoint& q, const MpInt* u1,
                          const MpInt* u2, const MpInt* r,
                          const FixedKeyTables* keyTables) noexcept {
    return withFixedCurve<int32_t>(params, kCombinationUnsupported, [&](const auto& curve) {
        // Tables made for another curve (never for the key that made them) are not used.
        constexpr int kLimbs = std::decay_t<decltype(curve)>::kLimbs;
        const auto* tables = keyTables != nullptr && keyTables->limbs == kLimbs
                                 ? static_cast<const KeyTables<kLimbs>*>(keyTables)
                                 : nullptr;
        return checkCombination(curve, q, u1, u2, r, tables);
    });
}

FixedKeyTables* MakeKeyTables(const CurveParameters& params, const JacobianPoint& q) noexcept {
    return withFixedCurve<FixedKeyTables*>(
        params, nullptr, [&](const auto& curve) { return makeKeyTables(curve, q); });
}

void FreeKeyTables(FixedKeyTables* tables) noexcept {
    std::free(tables);
}

bool ComputeVerificationScalars(const CurveParameters& params, const MpInt* e, const MpInt* r,
                                const MpInt* s, MpInt* u1, MpInt* u2) noexcept {
    const auto count = static_cast<uint32_t>(params.limbCount);
    return withFixedCurve<bool>(params, false, [&](const auto& curve) {
        return computeScalars(curve, e, r, s, u1, u2, count);
    });
}
