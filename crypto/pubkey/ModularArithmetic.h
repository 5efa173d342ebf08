#pragma once
// `ModularArithmetic`: addition, subtraction, negation and multiplication modulo one fixed
// modulus, for the elliptic-curve code. Multiplication modulo the three NIST primes uses
// their fast reductions (FIPS 186-4, appendix D.2); any other modulus (a group order n)
// reduces by division.
//
// Operands are numbers of the modulus's limb count with values in [0, m); results are in
// [0, m) with the same count, except `ModNeg`, which maps 0 to m itself (callers only compare
// its result). An output may be one of the inputs. The spare bits above the modulus let a
// difference be held in two's complement before m is added back.
//
// Each operation has a checked form for the curve code: it requires every operand to have the
// modulus's limb count, does nothing once the ok flag is clear, and clears the flag when the
// operation fails or its result has another limb count. The flag never comes back, so a
// chain of checked operations is tested once at its end.
//
// Not constant-time (only public values pass through). The object holds scratch numbers and
// belongs to one thread; it points to the modulus, which must outlive it.

#include <cstdint>

#include "crypto/pubkey/MpInt.h"

enum ReductionKind : int32_t {
    kReductionDivision = 0,
    kReductionP256 = 1,
    kReductionP384 = 2,
    kReductionP521 = 3,
};

class ModularArithmetic {
public:
    ModularArithmetic() noexcept = default;
    ModularArithmetic(const ModularArithmetic&) = delete;
    ModularArithmetic& operator=(const ModularArithmetic&) = delete;
    ~ModularArithmetic();

    // Takes the modulus (not owned) and picks the reduction by comparing it with each NIST
    // prime at that curve's limb count; the ok flag is then true. False for an empty or zero
    // modulus or when a prime cannot be loaded.
    bool SetModulus(const MpInt* m) noexcept;
    bool IsOk() const noexcept { return ok_; }
    int32_t GetReductionKind() const noexcept { return kind_; }
    const MpInt* GetModulus() const noexcept { return modulus_; }

    // r = x + y mod m; a carry out of the limb count fails.
    bool ModAdd(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    // r = x - y mod m.
    bool ModSub(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    // r = m - x: 0 gives m.
    bool ModNeg(MpInt* r, const MpInt* x) noexcept;
    // r = x·y mod m.
    bool ModMul(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    // r = k·x mod m for a small signed k.
    bool ModMulSmall(MpInt* r, int32_t k, const MpInt* x) noexcept;
    // x = x mod m by division, for a number of any limb count; x takes m's count.
    bool ReduceModN(MpInt* x) noexcept;

    // The checked forms; each answers the ok flag afterwards.
    bool CheckedCopy(MpInt* to, const MpInt* from) noexcept;
    bool CheckedModAdd(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    bool CheckedModSub(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    bool CheckedModNeg(MpInt* r, const MpInt* x) noexcept;
    bool CheckedModMul(MpInt* r, const MpInt* x, const MpInt* y) noexcept;
    bool CheckedModMulSmall(MpInt* r, int32_t k, const MpInt* x) noexcept;
    // r = x^-1 mod m (x not zero and prime to m).
    bool CheckedModInverse(MpInt* r, const MpInt* x) noexcept;

private:
    bool HasModulusCount(const MpInt* x) const noexcept;
    // Clears the flag when an operand (y may be null) has another limb count; the flag.
    bool BeginChecked(const MpInt* x, const MpInt* y) noexcept;
    // Clears the flag unless the operation succeeded with a result of the modulus's count.
    bool Settle(bool succeeded, const MpInt* r) noexcept;
    // Brings a two's-complement value into [0, m) by adding or subtracting m.
    bool Normalise(MpInt* r) noexcept;

    const MpInt* modulus_ = nullptr;
    bool ok_ = false;
    int32_t kind_ = kReductionDivision;
    MpInt product_;     // double-width products
    MpInt multiplier_;  // the small factor of ModMulSmall
};

// The fast reductions of a double-width product of two field elements (each below p) to a
// value congruent modulo p. `reduceP256` and `reduceP384` evaluate the signed word sums of
// FIPS 186-4 D.2.3 and D.2.4 over the product's 32-bit words and leave a two's-complement
// value of 5 and 7 limbs that may be negative or exceed p: the result words, then the final
// signed carry and a word of its sign. `reduceP521` adds the product's bits above 521 to the
// bits below, in 9 limbs. They read the product's low 512, 768 and 1,042 bits (limbs it lacks
// read as zero) and ignore any above, which a product of two field elements does not have.
bool reduceP256(MpInt* r, const MpInt* product) noexcept;
bool reduceP384(MpInt* r, const MpInt* product) noexcept;
bool reduceP521(MpInt* r, const MpInt* product) noexcept;
