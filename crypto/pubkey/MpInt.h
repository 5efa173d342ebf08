#pragma once
// `MpInt`: the library's unsigned multi-precision integer, as a C-style layer of free
// functions on a small structure, with the arithmetic that RSA, DSA and ECDSA verification
// need.
//
// A number is a vector of 64-bit limbs, least significant first, whose count is explicit and
// fixed: nothing grows or shrinks by itself except where an operation says so, and most
// operations require their operands to have the same limb count and fail when they do not.
// Where an operation works in two's complement, the same bits are read as a signed number
// whose sign is the top bit of the top limb. An empty number (null limbs, count 0) is the
// state after `mpInit` and `mpFree`; a declared `MpInt` starts empty. Limbs come from the C
// heap and belong to the number: whoever holds one calls `mpFree`.
//
// Results: operations answer false (or the error value they name) for a size mismatch, a
// missing operand or memory running out, and may then leave their output partly written or
// reallocated. An output may be the same number as an input unless the operation says
// otherwise. Nothing throws, logs or runs in constant time: only public values pass through.
// Numbers and contexts are plain data; one thread at a time writes them.

#include <cstddef>
#include <cstdint>

struct MpInt {
    uint64_t* limbs = nullptr;
    uint32_t count = 0;
};

// A number freed at the end of its scope, for the locals of the layers above.
class ScopedMpInt {
public:
    ScopedMpInt() noexcept = default;
    ScopedMpInt(const ScopedMpInt&) = delete;
    ScopedMpInt& operator=(const ScopedMpInt&) = delete;
    ~ScopedMpInt();

    MpInt* get() noexcept { return &value_; }
    const MpInt* get() const noexcept { return &value_; }

private:
    MpInt value_;
};

// --- Storage and conversion ---

void mpInit(MpInt* x) noexcept;
void mpFree(MpInt* x) noexcept;
// `count` limbs with undefined contents; changes nothing when the count is already `count`.
// Count 0 frees.
bool mpSetLimbCount(MpInt* x, uint32_t count) noexcept;
// `mpSetLimbCount` with ceil(bits / 64).
bool mpSetBitSize(MpInt* x, uint32_t bits) noexcept;
// Copies min(old, new) limbs into a new allocation and zero-fills growth. The low limbs are
// kept, or, when shrinking with `keepHigh`, the most significant ones (the value is then
// divided by a power of 2^64). The same count changes nothing.
bool mpResize(MpInt* x, uint32_t count, bool keepHigh) noexcept;
// `count` uncleared limbs from the C heap (release with free()); null for 0 or when memory
// runs out.
uint64_t* mpAllocate(uint32_t count) noexcept;
// Stores `length` bytes as an unsigned big-endian integer and zeroes the limbs above them;
// grows the number to ceil(length / 8) limbs when 8 × count is less than `length`. Fails,
// changing nothing, for null bytes or length 0.
bool mpLoadBigEndian(MpInt* x, const unsigned char* bytes, size_t length) noexcept;
// Writes the value as exactly `length` big-endian bytes, leading zeros included; fails when
// it needs more, or for an empty number or null output.
bool mpStoreBigEndian(const MpInt* x, unsigned char* out, size_t length) noexcept;
// Zeroes every limb, then limb 0 = v. Fails for an empty number.
bool mpSetSmall(MpInt* x, uint32_t v) noexcept;
// Overwrites every limb with zeros.
void mpWipe(MpInt* x) noexcept;
// Copy; `to` takes the source's limb count (an empty source empties `to`).
bool mpAssign(MpInt* to, const MpInt* from) noexcept;
// out = x in 2n limbs, the upper half zero.
bool mpWiden(MpInt* out, const MpInt* x) noexcept;
// out = the lower n limbs of a 2n-limb x; fails for an odd count.
bool mpLowHalf(MpInt* out, const MpInt* x) noexcept;
// Exchanges limbs and counts.
void mpSwap(MpInt* a, MpInt* b) noexcept;
// Exchanges the values of two numbers of one limb count through a temporary copy; fails
// when the counts differ.
bool mpSwapValues(MpInt* a, MpInt* b) noexcept;
// 8 × count.
uint32_t mpByteSize(const MpInt* x) noexcept;
// Position of the highest set bit plus one; 0 for zero or an empty number.
uint32_t mpBitLength(const MpInt* x) noexcept;
// Bit `bit`; false beyond the limbs.
bool mpTestBit(const MpInt* x, uint32_t bit) noexcept;

// --- Tests and comparisons ---

// True for zero, and for an empty number.
bool mpIsZero(const MpInt* x) noexcept;
// Limb 0 is 1 and all others 0; false when empty.
bool mpIsOne(const MpInt* x) noexcept;
// Top bit of the top limb; false when empty.
bool mpIsNegative(const MpInt* x) noexcept;
// Bit 0; false when empty.
bool mpIsOdd(const MpInt* x) noexcept;
// Same limb count and limbs; false when either is empty.
bool mpEquals(const MpInt* a, const MpInt* b) noexcept;
// Same value, the shorter zero-extended; false when either is empty.
bool mpSameValue(const MpInt* a, const MpInt* b) noexcept;
// -1, 0 or 1 by value, the shorter zero-extended; -1 when either is empty.
int mpCompare(const MpInt* a, const MpInt* b) noexcept;

// --- Arithmetic ---

// x += y: the carry out of the top limb (0 or 1); -1, changing nothing, when the counts
// differ.
int mpAdd(MpInt* x, const MpInt* y) noexcept;
// x -= y: the borrow (0 or 1); -1 when the counts differ.
int mpSub(MpInt* x, const MpInt* y) noexcept;
// Two's-complement negation in place.
bool mpNegate(MpInt* x) noexcept;
// out = x·y in count(x) + count(y) limbs; a number multiplied by itself is squared.
bool mpMul(MpInt* out, const MpInt* x, const MpInt* y) noexcept;
// out = x·y mod 2^(64n) for x and y of n limbs.
bool mpMulLow(MpInt* out, const MpInt* x, const MpInt* y) noexcept;
// Long division (Knuth's Algorithm D on 64-bit digits): r = x mod d in d's limb count and,
// when `q` is not null, q = x / d in q's own limb count. Fails for missing r, x or d, for
// d = 0, and when the quotient does not fit q (a quotient digit beyond its count).
bool mpDivMod(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept;
// `mpDivMod` of a numerator of exactly twice the divisor's limb count, with q (when not
// null) and r sized to the divisor's count.
bool mpDivModWide(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept;
// `mpDivModWide` of an n-limb numerator, widened to 2n limbs first.
bool mpDivModNarrow(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept;
// out = x·y mod m in n limbs, for x, y and m of n limbs.
bool mpModMul(MpInt* out, const MpInt* x, const MpInt* y, const MpInt* m) noexcept;
// out = x >> k for any k. An empty output takes x's count; fails when the shifted value does
// not fit the output's limbs; zero-fills the rest.
bool mpShiftRight(MpInt* out, const MpInt* x, uint32_t k) noexcept;
// out = x mod 2^k in out's limbs; both need ceil(k / 64) limbs at least.
bool mpTruncateBits(MpInt* out, const MpInt* x, uint32_t k) noexcept;
// The shifts by fewer than 64 bits between limb vectors that the division normalises with.
// Left: `out` has count + 1 limbs, the last receiving the bits shifted out. Right: `in` has
// count + 1 limbs, its last supplying the bits shifted in. `out` may be `in`.
bool mpShiftLimbsLeft(uint64_t* out, const uint64_t* in, uint32_t count, unsigned bits) noexcept;
bool mpShiftLimbsRight(uint64_t* out, const uint64_t* in, uint32_t count, unsigned bits) noexcept;

// out = b^e mod m (right-to-left binary exponentiation) for b, e and m of one limb count n;
// out gets n limbs. b is not compared with m: a larger base is reduced. An exponent of zero
// gives 1 mod m. Fails for a zero modulus.
bool mpModExp(MpInt* out, const MpInt* b, const MpInt* e, const MpInt* m) noexcept;
// Whether `mpModExp` multiplies in Montgomery form: an odd modulus, and an exponent whose
// most significant non-zero limb has index 2 or more or whose lowest limb is at least 258.
// Otherwise each product is reduced by division (so e = 3 never sets up a context, and
// e = 2^64 + 1, whose top limb has index 1, does not either).
bool mpModExpUsesMontgomery(const MpInt* e, const MpInt* m) noexcept;
// out = a^-1 mod m in m's limb count, for a and m of one count, by the extended Euclidean
// algorithm. An inverse only when gcd(a, m) = 1, which is not checked. Fails for m = 0.
bool mpModInverse(MpInt* out, const MpInt* a, const MpInt* m) noexcept;

// --- Montgomery multiplication (R = 2^(64n) for a modulus of n limbs) ---

// One allocation of 5n + 5 limbs holds the modulus with a zero top limb, R² mod m and the
// scratch area that each multiplication takes from and gives back to.
struct MontgomeryContext {
    uint32_t limbCount = 0;
    uint64_t* scratch = nullptr;   // bump pointer into the scratch area
    uint64_t* modulus = nullptr;   // n + 1 limbs
    uint64_t mu = 0;               // -m0^-1 mod 2^64
    uint64_t* block = nullptr;     // the allocation
    uint64_t* rSquared = nullptr;  // R² mod m; null when its computation failed
};

// Sets up for an odd modulus; false for an even or empty one or when memory runs out. A
// context whose R² could not be computed has a null `rSquared` and still multiplies.
bool mpMontInit(MontgomeryContext* context, const MpInt* m) noexcept;
void mpMontFree(MontgomeryContext* context) noexcept;
// out = a·b·R^-1 mod m, for a and b of n limbs with a·b < R·m (both below m, or one below R
// and the other below m).
bool mpMontMul(MontgomeryContext* context, MpInt* out, const MpInt* a, const MpInt* b) noexcept;
// x·R mod m (needs R²) and x·R^-1 mod m, in place.
bool mpMontEnter(MontgomeryContext* context, MpInt* x) noexcept;
bool mpMontLeave(MontgomeryContext* context, MpInt* x) noexcept;
// out = b^e mod m as `mpModExp`'s Montgomery path computes it, with the constants of a
// context that `mpMontInit` made for m (R² present), which is only read: the products take
// scratch of their own, so several threads may share one context, and a key that is applied
// many times sets its context up once. Fails for b and e of other limb counts than the
// context's, for a zero exponent, and for a context without R².
bool mpModExpShared(MpInt* out, const MpInt* b, const MpInt* e,
                    const MontgomeryContext* context) noexcept;
