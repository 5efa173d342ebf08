/*
 * Computes sums, differences, negations, products and inverses modulo one modulus, choosing the
 * cheapest reduction the modulus allows. `SetModulus` has to succeed first: until then `modulus_`
 * is null and the operations answer false. A product goes into the scratch number `product_`, is
 * folded by signed word sums (P-256, P-384) or by adding its high bits to its low ones (P-521),
 * and is then brought into [0, m) by `Normalise`; other moduli go through division. The checked
 * methods wrap the plain ones between `BeginChecked` and `Settle`, which share the flag `ok_`.
 */
#include "crypto/pubkey/ModularArithmetic.h"

#include <cstddef>

#include "crypto/pubkey/CurveParameters.h"

namespace {

// One term of a fast reduction: its coefficient and, for each result word, the product word
// it takes (-1 for zero), most significant first as FIPS 186-4 writes the tuples.
template <size_t Words>
struct FastReductionTerm {
    int coefficient;
    int8_t words[Words];
};

// D.2.3: T + 2S1 + 2S2 + S3 + S4 - D1 - D2 - D3 - D4.
constexpr FastReductionTerm<8> kP256ReductionTerms[] = {
    {1, {7, 6, 5, 4, 3, 2, 1, 0}},          // T
    {2, {15, 14, 13, 12, 11, -1, -1, -1}},  // S1
    {2, {-1, 15, 14, 13, 12, -1, -1, -1}},  // S2
    {1, {15, 14, -1, -1, -1, 10, 9, 8}},    // S3
    {1, {8, 13, 15, 14, 13, 11, 10, 9}},    // S4
    {-1, {10, 8, -1, -1, -1, 13, 12, 11}},  // D1
    {-1, {11, 9, -1, -1, 15, 14, 13, 12}},  // D2
    {-1, {12, -1, 10, 9, 8, 15, 14, 13}},   // D3
    {-1, {13, -1, 11, 10, 9, -1, 15, 14}},  // D4
};

// D.2.4: T + 2S1 + S2 + S3 + S4 + S5 + S6 - D1 - D2 - D3.
constexpr FastReductionTerm<12> kP384ReductionTerms[] = {
    {1, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},             // T
    {2, {-1, -1, -1, -1, -1, 23, 22, 21, -1, -1, -1, -1}},   // S1
    {1, {23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12}},   // S2
    {1, {20, 19, 18, 17, 16, 15, 14, 13, 12, 23, 22, 21}},   // S3
    {1, {19, 18, 17, 16, 15, 14, 13, 12, 20, -1, 23, -1}},   // S4
    {1, {-1, -1, -1, -1, 23, 22, 21, 20, -1, -1, -1, -1}},   // S5
    {1, {-1, -1, -1, -1, -1, -1, 23, 22, 21, -1, -1, 20}},   // S6
    {-1, {22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 23}},  // D1
    {-1, {-1, -1, -1, -1, -1, -1, -1, 23, 22, 21, 20, -1}},  // D2
    {-1, {-1, -1, -1, -1, -1, -1, -1, 23, 23, -1, -1, -1}},  // D3
};

// The terms transposed at compile time: for each result word (least significant first) the
// product words it sums, with their signs, zeros left out. Against a walk over the terms as
// written, a P-384 field product took 120 to 128 ns instead of 156 to 171 (P-256: 89 to 99
// against 91 to 99; three interleaved runs of bench/EcdsaBench.cpp, bench preset).
template <size_t Words, size_t Terms>
struct WordSumTable {
    // Only the first `count[word]` entries of a row are terms; the rest stay zero and are not
    // read.
    int8_t coefficient[Words][Terms];
    int8_t source[Words][Terms];
    uint8_t count[Words];
};

// For P-256, result word 0 takes the last entry of each tuple: 0, none, none, 8, 9, 11, 12, 13,
// 14. Its row is therefore c0 + c8 + c9 - c11 - c12 - c13 - c14, with a count of 7.
template <size_t Words, size_t Terms>
constexpr WordSumTable<Words, Terms> wordSumsOf(const FastReductionTerm<Words> (&terms)[Terms]) {
    WordSumTable<Words, Terms> table{};
    for (size_t word = 0; word < Words; ++word) {
        for (const FastReductionTerm<Words>& term : terms) {
            // The tuples start at the most significant word, so the index is mirrored to number
            // result words from the least significant.
            const int8_t source = term.words[Words - 1 - word];
            if (source >= 0) {
                const uint8_t at = table.count[word]++;
                table.coefficient[word][at] = static_cast<int8_t>(term.coefficient);
                table.source[word][at] = source;
            }
        }
    }
    return table;
}

constexpr auto kP256WordSums = wordSumsOf(kP256ReductionTerms);
constexpr auto kP384WordSums = wordSumsOf(kP384ReductionTerms);

constexpr uint32_t kP521Bits = 521;
constexpr uint32_t kP521Limbs = 9;

// Limbs past the product's count read as zero, so callers can index beyond a short product.
uint64_t productLimb(const MpInt* product, uint32_t index) {
    return index < product->count ? product->limbs[index] : 0;
}

// The signed word sums of a fast reduction, each with the running carry of the words below,
// into Words result words, a word holding the final carry and a word of its sign.
template <size_t Words, size_t Terms>
bool reduceByWordSums(MpInt* r, const MpInt* product, const WordSumTable<Words, Terms>& sums) {
    // Eight words need 5 limbs and twelve need 7, one more than the prime's own bits fill; the
    // extra limb holds the carry and sign.
    if (r == nullptr || product == nullptr || product->limbs == nullptr ||
        !mpSetLimbCount(r, (Words + 2) / 2)) {
        return false;
    }
    // The product's 2·Words words, read once.
    int64_t c[2 * Words];
    // The words are kept in signed 64-bit integers so that negative terms work. The coefficients'
    // sizes add up to 11 in either table, so a sum stays near 2^36 and cannot overflow.
    for (size_t i = 0; i < Words; ++i) {
        const uint64_t limb = productLimb(product, static_cast<uint32_t>(i));
        c[2 * i] = static_cast<uint32_t>(limb);
        c[2 * i + 1] = static_cast<uint32_t>(limb >> 32);
    }
    uint32_t words[Words + 2];
    int64_t carry = 0;
    for (size_t i = 0; i < Words; ++i) {
        int64_t sum = carry;
        for (size_t j = 0; j < sums.count[i]; ++j) {
            sum += sums.coefficient[i][j] * c[sums.source[i][j]];
        }
        words[i] = static_cast<uint32_t>(sum);
        // The shift must keep the sign, so that the carry rounds down: a sum of -1 leaves the word
        // 0xFFFFFFFF and the carry -1, and -2^32 + 0xFFFFFFFF is -1 again.
        carry = sum >> 32;
    }
    words[Words] = static_cast<uint32_t>(carry);
    // Extends the sign through the top limb, where `mpIsNegative` looks at bit 63.
    words[Words + 1] = carry < 0 ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < (Words + 2) / 2; ++i) {
        r->limbs[i] =
            static_cast<uint64_t>(words[2 * i]) | (static_cast<uint64_t>(words[2 * i + 1]) << 32);
    }
    return true;
}

}  // namespace

bool reduceP256(MpInt* r, const MpInt* product) noexcept {
    return reduceByWordSums(r, product, kP256WordSums);
}

bool reduceP384(MpInt* r, const MpInt* product) noexcept {
    return reduceByWordSums(r, product, kP384WordSums);
}

bool reduceP521(MpInt* r, const MpInt* product) noexcept {
    // r may not be the product: giving r nine limbs would free the product's limbs before they are
    // read.
    if (r == nullptr || product == nullptr || product->limbs == nullptr || r == product ||
        !mpSetLimbCount(r, kP521Limbs)) {
        return false;
    }
    // 2^521 ≡ 1: the bits from 521 up are added to the bits below.
    constexpr uint32_t highShift = kP521Bits % 64;
    constexpr uint32_t firstHighLimb = kP521Bits / 64;
    unsigned __int128 sum = 0;
    for (uint32_t i = 0; i < kP521Limbs; ++i) {
        // The shift is 521 - 512 = 9 and the first high limb is 8, so result limb 0 receives limb
        // 8 from bit 9 up, joined with the low 9 bits of limb 9 moved up by 55.
        const uint64_t high = (productLimb(product, firstHighLimb + i) >> highShift) |
                              (productLimb(product, firstHighLimb + i + 1) << (64 - highShift));
        uint64_t low = productLimb(product, i);
        if (i == firstHighLimb) {
            // Limb 8 is shared: its low 9 bits (512 to 520) belong to the low part, the others
            // were already taken into the high part.
            low &= (uint64_t{1} << highShift) - 1;
        } else if (i > firstHighLimb) {
            low = 0;
        }
        sum += static_cast<unsigned __int128>(high) + low;
        r->limbs[i] = static_cast<uint64_t>(sum);
        sum >>= 64;
    }
    // For two factors below p both parts are at most p, so the sum fits nine limbs and no carry is
    // left.
    return sum == 0;
}

ModularArithmetic::~ModularArithmetic() {
    mpFree(&product_);
    mpFree(&multiplier_);
}

bool ModularArithmetic::SetModulus(const MpInt* m) noexcept {
    // Cleared first and set again only at the end, so a failed call leaves the object refusing
    // work instead of using the previous modulus.
    ok_ = false;
    modulus_ = nullptr;
    if (m == nullptr || m->limbs == nullptr || mpIsZero(m)) {
        return false;
    }
    kind_ = kReductionDivision;
    static constexpr struct {
        int32_t curveId;
        ReductionKind kind;
    } kPrimeReductions[] = {
        {kCurveP256, kReductionP256},
        {kCurveP384, kReductionP384},
        {kCurveP521, kReductionP521},
    };
    for (const auto& candidate : kPrimeReductions) {
        ScopedMpInt prime;
        if (!LoadCurvePrime(candidate.curveId, prime.get())) {
            return false;
        }
        // `mpEquals` also compares limb counts, so a NIST prime stored at another count is reduced
        // by division.
        if (mpEquals(prime.get(), m)) {
            kind_ = candidate.kind;
            break;
        }
    }
    modulus_ = m;
    ok_ = true;
    return true;
}

// Checks the shape only; that the value lies in [0, m) is the caller's duty.
bool ModularArithmetic::HasModulusCount(const MpInt* x) const noexcept {
    return modulus_ != nullptr && x != nullptr && x->limbs != nullptr &&
           x->count == modulus_->count;
}

bool ModularArithmetic::ModAdd(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    if (r == nullptr || !HasModulusCount(x) || !HasModulusCount(y)) {
        return false;
    }
    int carry = 0;
    // Copying x into r first would overwrite y here, so x is added to r instead.
    if (r == y) {
        carry = mpAdd(r, x);
    } else {
        if (!mpAssign(r, x)) {
            return false;
        }
        carry = mpAdd(r, y);
    }
    // Catches both a carry (1) and the -1 that `mpAdd` answers for differing counts.
    if (carry != 0) {
        return false;
    }
    // x + y is below 2m, so one subtraction is enough: modulo 7, 5 + 4 = 9 becomes 2.
    return mpCompare(r, modulus_) < 0 || mpSub(r, modulus_) == 0;
}

bool ModularArithmetic::ModSub(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    if (r == nullptr || !HasModulusCount(x) || !HasModulusCount(y)) {
        return false;
    }
    // With m = 7, x = 3 and y = 5, y - x is 2, its negation -2, and adding m gives 5. A borrow of
    // 1 is normal in either branch; only -1, differing counts, is a failure.
    if (r == y) {
        // y - x, negated.
        if (mpSub(r, x) < 0 || !mpNegate(r)) {
            return false;
        }
    } else if (!mpAssign(r, x) || mpSub(r, y) < 0) {
        return false;
    }
    if (mpIsNegative(r)) {
        // The carry out is ignored: it cancels the borrow that made the difference negative.
        mpAdd(r, modulus_);
    }
    return true;
}

bool ModularArithmetic::ModNeg(MpInt* r, const MpInt* x) noexcept {
    if (r == nullptr || !HasModulusCount(x) || !mpAssign(r, x) || !mpNegate(r)) {
        return false;
    }
    // The carry out of -x + m is expected for any x other than 0.
    mpAdd(r, modulus_);
    return true;
}

// The word sums may lie several multiples of m away on either side, hence loops rather than one
// correction. Both numbers must have the same limb count: otherwise `mpAdd` changes nothing and
// the first loop would not end.
bool ModularArithmetic::Normalise(MpInt* r) noexcept {
    while (mpIsNegative(r)) {
        mpAdd(r, modulus_);
    }
    while (mpCompare(r, modulus_) >= 0) {
        if (mpSub(r, modulus_) != 0) {
            return false;
        }
    }
    return true;
}

bool ModularArithmetic::ModMul(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    if (r == nullptr || !HasModulusCount(x) || !HasModulusCount(y)) {
        return false;
    }
    if (kind_ == kReductionDivision) {
        return mpModMul(r, x, y, modulus_);
    }
    // The product is complete in `product_` before r is written, so r may be x or y.
    if (!mpMul(&product_, x, y)) {
        return false;
    }
    bool reduced = false;
    switch (kind_) {
        case kReductionP256:
            reduced = reduceP256(r, &product_);
            break;
        case kReductionP384:
            reduced = reduceP384(r, &product_);
            break;
        default:
            reduced = reduceP521(r, &product_);
            break;
    }
    // The count is compared before `Normalise` runs, which depends on it. The fast reductions
    // leave 5, 7 or 9 limbs, so the modulus must be held at that count too.
    return reduced && r->count == modulus_->count && Normalise(r);
}

bool ModularArithmetic::ModMulSmall(MpInt* r, int32_t k, const MpInt* x) noexcept {
    if (modulus_ == nullptr || !mpSetLimbCount(&multiplier_, modulus_->count)) {
        return false;
    }
    // Widened before negating, because -2^31 has no positive counterpart in 32 bits.
    const uint32_t magnitude =
        k < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(k)) : static_cast<uint32_t>(k);
    if (!mpSetSmall(&multiplier_, magnitude)) {
        return false;
    }
    // A negative factor becomes its residue: k = -3 turns into m - 3, and (m - 3)·x ≡ -3·x. This
    // needs |k| below m.
    if (k < 0) {
        // m - |k|
        if (!mpNegate(&multiplier_)) {
            return false;
        }
        mpAdd(&multiplier_, modulus_);
    }
    return ModMul(r, &multiplier_, x);
}

// The remainder is built in separate limbs, so x can be both input and output, and it keeps its
// old value on failure. `ok_` is not touched.
bool ModularArithmetic::ReduceModN(MpInt* x) noexcept {
    return modulus_ != nullptr && x != nullptr && mpDivMod(nullptr, x, x, modulus_);
}

// Can clear the flag but not set it, so one failure lasts until the next successful `SetModulus`.
bool ModularArithmetic::Settle(bool succeeded, const MpInt* r) noexcept {
    if (!succeeded || !HasModulusCount(r)) {
        ok_ = false;
    }
    return ok_;
}

// Answers the flag rather than this check alone, so after an earlier failure the && in the callers
// skips the operation and leaves the output as it was.
bool ModularArithmetic::BeginChecked(const MpInt* x, const MpInt* y) noexcept {
    if (!HasModulusCount(x) || (y != nullptr && !HasModulusCount(y))) {
        ok_ = false;
    }
    return ok_;
}

bool ModularArithmetic::CheckedCopy(MpInt* to, const MpInt* from) noexcept {
    return BeginChecked(from, nullptr) && Settle(mpAssign(to, from), to);
}

bool ModularArithmetic::CheckedModAdd(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    return BeginChecked(x, y) && Settle(ModAdd(r, x, y), r);
}

bool ModularArithmetic::CheckedModSub(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    return BeginChecked(x, y) && Settle(ModSub(r, x, y), r);
}

bool ModularArithmetic::CheckedModNeg(MpInt* r, const MpInt* x) noexcept {
    return BeginChecked(x, nullptr) && Settle(ModNeg(r, x), r);
}

bool ModularArithmetic::CheckedModMul(MpInt* r, const MpInt* x, const MpInt* y) noexcept {
    return BeginChecked(x, y) && Settle(ModMul(r, x, y), r);
}

bool ModularArithmetic::CheckedModMulSmall(MpInt* r, int32_t k, const MpInt* x) noexcept {
    return BeginChecked(x, nullptr) && Settle(ModMulSmall(r, k, x), r);
}

// Zero is refused here because `mpModInverse` would not run its loop for it and would report
// success with the result 0.
bool ModularArithmetic::CheckedModInverse(MpInt* r, const MpInt* x) noexcept {
    return BeginChecked(x, nullptr) && Settle(!mpIsZero(x) && mpModInverse(r, x, modulus_), r);
}
