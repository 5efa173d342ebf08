#include "crypto/pubkey/MpInt.h"

#include <cpuid.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using WideLimb = unsigned __int128;

constexpr uint32_t kLimbBits = 64;

// The exponent's lowest limb from which exponentiation multiplies in Montgomery form (with a
// short exponent's top limb): e = 3 and 257 multiply by division, e = 65537 in Montgomery
// form. Callers rely on the rule.
constexpr uint64_t kMontgomeryMinimumExponent = 258;

size_t limbBytes(uint32_t count) {
    return static_cast<size_t>(count) * sizeof(uint64_t);
}

uint32_t significantLimbs(const uint64_t* limbs, uint32_t count) {
    while (count > 0 && limbs[count - 1] == 0) {
        --count;
    }
    return count;
}

bool isEmptyNumber(const MpInt* x) {
    return x == nullptr || x->count == 0 || x->limbs == nullptr;
}

// Replaces the number's limbs with `limbs` (owned, `count` of them).
void adoptLimbs(MpInt* x, uint64_t* limbs, uint32_t count) {
    std::free(x->limbs);
    x->limbs = count > 0 ? limbs : nullptr;
    x->count = count;
    if (count == 0) {
        std::free(limbs);
    }
}

// A C-heap limb vector freed at the end of its scope.
class ScratchLimbs {
public:
    explicit ScratchLimbs(uint32_t count) noexcept : limbs_(mpAllocate(count)) {}
    ScratchLimbs(const ScratchLimbs&) = delete;
    ScratchLimbs& operator=(const ScratchLimbs&) = delete;
    ~ScratchLimbs() { std::free(limbs_); }

    uint64_t* get() const noexcept { return limbs_; }
    // Hands the limbs over to a number.
    uint64_t* release() noexcept {
        uint64_t* limbs = limbs_;
        limbs_ = nullptr;
        return limbs;
    }

private:
    uint64_t* limbs_;
};

// t[0, n) += a[0, n) · u; answers the carry limb. Unrolled by four, the loop's count,
// compare and register moves leave the carry chain: pinned to one core and alternated three
// times (bench/RsaBench.cpp), s^65537 mod n for 2048 bits took 51.7-54.0 µs against
// 59.5-59.9 plain; unrolled by eight it took as long as by four. (An earlier run on a loaded
// machine, spreads of 30-60 µs, had shown no gain.)
uint64_t mulAddRowPortable(uint64_t* t, const uint64_t* a, uint32_t n, uint64_t u) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < n; ++i) {
        const WideLimb p = static_cast<WideLimb>(a[i]) * u + t[i] + carry;
        t[i] = static_cast<uint64_t>(p);
        carry = static_cast<uint64_t>(p >> 64);
    }
    return carry;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NORVS_MPINT_ADX_ROW 1

// The same row on processors with BMI2 and ADX: mulx leaves the flags alone, so the low
// halves are added along the carry flag (adcx) and the high halves along the overflow flag
// (adox), two carry chains that run side by side where the portable loop has one. Nothing
// between the steps may touch either flag, which is why the counts step with lea and jrcxz.
// The final carry is the last high half plus both flags: the row's true sum t + a·u is below
// 2^(64(n + 1)), so it fits one limb. In the blocks the steps go in pairs that hand the high
// half over in alternate registers, four instructions a step instead of five, and the row is
// inlined into the loops over rows (the assembly needs no target flags of the compiler and
// runs only where the processor has both extensions). Pinned to one core, the fastest of five
// runs, alternated three times: a PKITS chain build (bench/X509ChainBench.cpp) took 3.98-4.07
// ms before the pairs, 3.91-3.94 after them and 3.84-3.94 inlined as well.
__attribute__((always_inline)) inline uint64_t mulAddRowAdx(uint64_t* t, const uint64_t* a,
                                                            uint32_t n, uint64_t u) {
    // Single steps, then one block of four, then blocks of eight: on a 32-limb row the loop's
    // own instructions are an eighth of the block's instead of a quarter.
    uint64_t single = n % 4;
    const uint64_t oddQuad = (n / 4) % 2;
    const uint64_t octs = n / 8;
    uint64_t carry;
    uint64_t low;
    uint64_t high;
#define NORVS_ADX_STEP(offset)    \
    "mulx " #offset               \
    "(%[a]), %[low], %[high]\n\t" \
    "adcx " #offset               \
    "(%[t]), %[low]\n\t"          \
    "adox %[carry], %[low]\n\t"   \
    "movq %[low], " #offset       \
    "(%[t])\n\t"                  \
    "movq %[high], %[carry]\n\t"
// A pair of steps without the move: the first leaves its high half in `high`, the second,
// adding it, leaves its own in `carry` again.
#define NORVS_ADX_PAIR(first, second) \
    "mulx " #first                    \
    "(%[a]), %[low], %[high]\n\t"     \
    "adcx " #first                    \
    "(%[t]), %[low]\n\t"              \
    "adox %[carry], %[low]\n\t"       \
    "movq %[low], " #first            \
    "(%[t])\n\t"                      \
    "mulx " #second                   \
    "(%[a]), %[low], %[carry]\n\t"    \
    "adcx " #second                   \
    "(%[t]), %[low]\n\t"              \
    "adox %[high], %[low]\n\t"        \
    "movq %[low], " #second "(%[t])\n\t"
    // Volatile: inlined where the carry is not wanted (`mpMulLow`), the statement's outputs go
    // unused, and the compiler would otherwise drop the writes to t with it.
    __asm__ volatile(
        "xorl %k[carry], %k[carry]\n\t"
        "jrcxz 2f\n"
        "1:\n\t" NORVS_ADX_STEP(0)
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "movq %[oddQuad], %%rcx\n\t"
        "jrcxz 5f\n\t" NORVS_ADX_PAIR(0, 8) NORVS_ADX_PAIR(16, 24)
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[t]), %[t]\n"
        "5:\n\t"
        "movq %[octs], %%rcx\n\t"
        "jmp 6f\n"
        "3:\n\t" NORVS_ADX_PAIR(0, 8) NORVS_ADX_PAIR(16, 24) NORVS_ADX_PAIR(32, 40)
            NORVS_ADX_PAIR(48, 56)
        "leaq 64(%[a]), %[a]\n\t"
        "leaq 64(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n"
        "6:\n\t"
        "jrcxz 4f\n\t"
        "jmp 3b\n"
        "4:\n\t"
        "movl $0, %k[low]\n\t"
        "adcx %[low], %[carry]\n\t"
        "adox %[low], %[carry]\n\t"
        : [t] "+r"(t), [a] "+r"(a), "+c"(single), [carry] "=&r"(carry), [low] "=&r"(low),
          [high] "=&r"(high)
        : [oddQuad] "r"(oddQuad), [octs] "r"(octs), "d"(u)
        : "cc", "memory");
#undef NORVS_ADX_STEP
#undef NORVS_ADX_PAIR
    return carry;
}

// Read once: the processor does not change under a running process. Leaf 7, sub-leaf 0 of
// cpuid names both in EBX (clang's __builtin_cpu_supports knows no "adx").
const bool kHasAdxRow = [] {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_BMI2) != 0 &&
           (ebx & bit_ADX) != 0;
}();

// The squaring's last pass on the same two carry chains: out[0, 2n) doubled along the carry
// flag (adcx of a limb with itself) while the squares of x's limbs go onto the diagonal along
// the overflow flag. Both sums are exact modulo 2^(128n), which x² does not reach, so the
// flags left at the end are zero.
void doubleAndAddSquaresAdx(uint64_t* out, const uint64_t* x, uint32_t n) {
    uint64_t count = n;
    uint64_t low;
    uint64_t high;
    uint64_t limb;
    __asm__ volatile(
        "xorl %k[limb], %k[limb]\n\t"
        "jrcxz 2f\n"
        "1:\n\t"
        "movq (%[x]), %%rdx\n\t"
        "mulx %%rdx, %[low], %[high]\n\t"
        "movq (%[out]), %[limb]\n\t"
        "adcx %[limb], %[limb]\n\t"
        "adox %[low], %[limb]\n\t"
        "movq %[limb], (%[out])\n\t"
        "movq 8(%[out]), %[limb]\n\t"
        "adcx %[limb], %[limb]\n\t"
        "adox %[high], %[limb]\n\t"
        "movq %[limb], 8(%[out])\n\t"
        "leaq 8(%[x]), %[x]\n\t"
        "leaq 16(%[out]), %[out]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n"
        "2:\n\t"
        : [out] "+r"(out), [x] "+r"(x),
          "+c"(count), [low] "=&r"(low), [high] "=&r"(high), [limb] "=&r"(limb)
        :
        : "rdx", "cc", "memory");
}
#endif

#ifdef NORVS_MPINT_ADX_ROW
// Kept out of line beside the assembly row: inlined into `mulAddRow`, its registers were saved
// and restored around every assembly row as well, 6 % of a PKITS chain build (perf).
__attribute__((noinline)) uint64_t mulAddRowPortableCall(uint64_t* t, const uint64_t* a, uint32_t n,
                                                         uint64_t u) {
    return mulAddRowPortable(t, a, n, u);
}
#endif

__attribute__((always_inline)) inline uint64_t mulAddRow(uint64_t* t, const uint64_t* a, uint32_t n,
                                                         uint64_t u) {
#ifdef NORVS_MPINT_ADX_ROW
    if (kHasAdxRow) {
        return mulAddRowAdx(t, a, n, u);
    }
    return mulAddRowPortableCall(t, a, n, u);
#else
    return mulAddRowPortable(t, a, n, u);
#endif
}

// x[0, n) += y[0, n); answers the carry.
uint64_t addLimbs(uint64_t* x, const uint64_t* y, uint32_t n) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const WideLimb s = static_cast<WideLimb>(x[i]) + y[i] + carry;
        x[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    return carry;
}

// x[0, n) -= y[0, n); answers the borrow.
uint64_t subLimbs(uint64_t* x, const uint64_t* y, uint32_t n) {
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t before = x[i];
        const uint64_t difference = before - y[i];
        const uint64_t borrowOut = (before < y[i]) ? 1 : 0;
        x[i] = difference - borrow;
        borrow = borrowOut | ((difference < borrow) ? 1 : 0);
    }
    return borrow;
}

int compareLimbs(const uint64_t* a, const uint64_t* b, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// out[0, xn + yn) = x · y; `out` is cleared first and must not overlap either operand.
void mulLimbs(uint64_t* out, const uint64_t* x, uint32_t xn, const uint64_t* y, uint32_t yn) {
    std::memset(out, 0, limbBytes(xn + yn));
    const uint32_t xs = significantLimbs(x, xn);
    const uint32_t ys = significantLimbs(y, yn);
    for (uint32_t i = 0; i < xs; ++i) {
        if (x[i] != 0) {
            out[i + ys] = mulAddRow(out + i, y, ys, x[i]);
        }
    }
}

// out[0, 2n) = x²: every cross product once, doubled by a one-bit shift, then the squares of
// the limbs added on the diagonal. `out` must not overlap x.
void squareLimbs(uint64_t* out, const uint64_t* x, uint32_t n) {
    std::memset(out, 0, limbBytes(2 * n));
    const uint32_t xs = significantLimbs(x, n);
    for (uint32_t i = 0; i + 1 < xs; ++i) {
        out[i + xs] = mulAddRow(out + 2 * i + 1, x + i + 1, xs - i - 1, x[i]);
    }
#ifdef NORVS_MPINT_ADX_ROW
    if (kHasAdxRow) {
        doubleAndAddSquaresAdx(out, x, xs);
        return;
    }
#endif
    // The cross products sum to less than x² / 2, so nothing leaves the top limb.
    uint64_t shifted = 0;
    for (uint32_t i = 0; i < 2 * xs; ++i) {
        const uint64_t limb = out[i];
        out[i] = (limb << 1) | shifted;
        shifted = limb >> 63;
    }
    uint64_t carry = 0;
    for (uint32_t i = 0; i < xs; ++i) {
        const WideLimb square = static_cast<WideLimb>(x[i]) * x[i];
        const WideLimb low =
            static_cast<WideLimb>(out[2 * i]) + static_cast<uint64_t>(square) + carry;
        out[2 * i] = static_cast<uint64_t>(low);
        const WideLimb high = static_cast<WideLimb>(out[2 * i + 1]) +
                              static_cast<uint64_t>(square >> 64) +
                              static_cast<uint64_t>(low >> 64);
        out[2 * i + 1] = static_cast<uint64_t>(high);
        carry = static_cast<uint64_t>(high >> 64);
    }
}

// Knuth's Algorithm D (TAOCP volume 2, 4.3.1) on 64-bit digits. r receives x mod d in
// `rCount` limbs (at least the divisor's significant limbs) and, with `wantQuotient`, q
// receives x / d in `qCount` limbs (q may be null for none); false for d = 0, for a quotient
// digit beyond `qCount` and when memory runs out. Outputs must not overlap the inputs.
bool divideLimbs(bool wantQuotient, uint64_t* q, uint32_t qCount, uint64_t* r, uint32_t rCount,
                 const uint64_t* x, uint32_t xCount, const uint64_t* d, uint32_t dCount) {
    const uint32_t xs = significantLimbs(x, xCount);
    const uint32_t ds = significantLimbs(d, dCount);
    if (ds == 0 || rCount < ds) {
        return false;
    }
    if (wantQuotient && qCount > 0) {
        std::memset(q, 0, limbBytes(qCount));
    }
    std::memset(r, 0, limbBytes(rCount));
    if (xs < ds || (xs == ds && compareLimbs(x, d, ds) < 0)) {
        if (xs > 0) {
            std::memcpy(r, x, limbBytes(xs));
        }
        return true;
    }
    // A quotient digit at `position` must fit the quotient's limbs.
    auto storeDigit = [wantQuotient, q, qCount](uint32_t position, uint64_t digit) {
        if (!wantQuotient) {
            return true;
        }
        if (position >= qCount) {
            return digit == 0;
        }
        q[position] = digit;
        return true;
    };

    if (ds == 1) {
        const uint64_t divisor = d[0];
        uint64_t remainder = 0;
        for (uint32_t i = xs; i-- > 0;) {
            const WideLimb numerator = (static_cast<WideLimb>(remainder) << 64) | x[i];
            if (!storeDigit(i, static_cast<uint64_t>(numerator / divisor))) {
                return false;
            }
            remainder = static_cast<uint64_t>(numerator % divisor);
        }
        r[0] = remainder;
        return true;
    }

    // Normalise: the divisor's top bit set, the numerator shifted alike into one more limb.
    ScratchLimbs scratch(xs + 1 + ds + 1);
    if (scratch.get() == nullptr) {
        return false;
    }
    uint64_t* un = scratch.get();
    uint64_t* vn = un + xs + 1;
    const unsigned shift = static_cast<unsigned>(__builtin_clzll(d[ds - 1]));
    mpShiftLimbsLeft(vn, d, ds, shift);
    mpShiftLimbsLeft(un, x, xs, shift);

    const uint64_t vTop = vn[ds - 1];
    const uint64_t vNext = vn[ds - 2];
    for (uint32_t j = xs - ds + 1; j-- > 0;) {
        const WideLimb numerator = (static_cast<WideLimb>(un[j + ds]) << 64) | un[j + ds - 1];
        WideLimb qHat = numerator / vTop;
        WideLimb rHat = numerator - qHat * vTop;
        // Test the estimate on the next divisor digit; the multiplication runs only once q̂
        // fits a limb, so it never overflows.
        while ((qHat >> 64) != 0 || qHat * vNext > ((rHat << 64) | un[j + ds - 2])) {
            --qHat;
            rHat += vTop;
            if ((rHat >> 64) != 0) {
                break;
            }
        }
        const uint64_t digitEstimate = static_cast<uint64_t>(qHat);

        // Multiply and subtract.
        uint64_t productCarry = 0;
        uint64_t borrow = 0;
        for (uint32_t i = 0; i < ds; ++i) {
            const WideLimb product = static_cast<WideLimb>(digitEstimate) * vn[i] + productCarry;
            productCarry = static_cast<uint64_t>(product >> 64);
            const uint64_t low = static_cast<uint64_t>(product);
            const uint64_t before = un[i + j];
            const uint64_t difference = before - low;
            const uint64_t borrowOut = before < low ? 1 : 0;
            un[i + j] = difference - borrow;
            borrow = borrowOut | (difference < borrow ? 1 : 0);
        }
        const WideLimb owed = static_cast<WideLimb>(productCarry) + borrow;
        const uint64_t top = un[j + ds];
        un[j + ds] = top - static_cast<uint64_t>(owed);
        uint64_t digit = digitEstimate;
        if (static_cast<WideLimb>(top) < owed) {
            // q̂ was one too large: add the divisor back once.
            --digit;
            const uint64_t carry = addLimbs(un + j, vn, ds);
            un[j + ds] += carry;
        }
        if (!storeDigit(j, digit)) {
            return false;
        }
    }
    // The remainder is below the normalised divisor: un[ds] is zero.
    mpShiftLimbsRight(r, un, ds, shift);
    return true;
}

// Division into a number r of d's limb count and, when q is given, a quotient of `qCount`
// limbs; r and q may be the same numbers as x or d.
bool divideNumbers(MpInt* q, uint32_t qCount, MpInt* r, const MpInt* x, const MpInt* d) {
    if (r == nullptr || x == nullptr || d == nullptr || r == q || isEmptyNumber(d)) {
        return false;
    }
    const uint32_t rCount = d->count;
    const uint32_t quotientCount = q != nullptr ? qCount : 0;
    ScratchLimbs remainder(rCount);
    ScratchLimbs quotient(quotientCount);
    if (remainder.get() == nullptr || (quotientCount > 0 && quotient.get() == nullptr)) {
        return false;
    }
    if (!divideLimbs(q != nullptr, quotient.get(), quotientCount, remainder.get(), rCount, x->limbs,
                     x->count, d->limbs, d->count)) {
        return false;
    }
    if (q != nullptr) {
        adoptLimbs(q, quotient.release(), quotientCount);
    }
    adoptLimbs(r, remainder.release(), rCount);
    return true;
}

#ifdef NORVS_MPINT_ADX_ROW
// Eight rows of the Montgomery reduction at once, for moduli of a multiple of eight limbs:
// t[0, 8) are the rows' low limbs (cleared by u_k = t[k]·mu), and u_k·m goes into t in blocks
// of eight modulus limbs while the eight limbs of t that a block's rows touch, and the one
// above, stay in registers (r8 to r15 and rbx, renamed back after each block). Each product
// is one mulx, adcx and adox with only the modulus limb read from memory, where the row
// kernel reads and writes a limb of t for every product as well. A row's carry out of the
// block's top limb (at most one, the segment's sum being below 2^577) waits on the stack for
// the next row, whose top limb that is. The eight u's, mu, that carry and the count of blocks
// left sit in a frame below the red zone, so that the kernel needs no register of the
// compiler's. Answers the carry into t[n + 8], which the caller adds.
uint64_t reduceEightRowsAdx(uint64_t* t, const uint64_t* m, uint64_t mu,
                            uint64_t blocksAfterFirst) {
    // Product j of a row: W_j += lo(u·m_j) on the carry flag, W_(j+1) += hi on the overflow flag.
    // clang-format off
#define NORVS_REDC_STEP(offset, low, high)          \
    "mulx " #offset "(%%rdi), %%rax, %%rcx\n\t"     \
    "adcx %%rax, %%" #low "\n\t"                    \
    "adox %%rcx, %%" #high "\n\t"
#define NORVS_REDC_PRODUCTS(w0, w1, w2, w3, w4, w5, w6, w7, top) \
    "xorl %%eax, %%eax\n\t"                                      \
    NORVS_REDC_STEP(0, w0, w1) NORVS_REDC_STEP(8, w1, w2)        \
    NORVS_REDC_STEP(16, w2, w3) NORVS_REDC_STEP(24, w3, w4)      \
    NORVS_REDC_STEP(32, w4, w5) NORVS_REDC_STEP(40, w5, w6)      \
    NORVS_REDC_STEP(48, w6, w7) NORVS_REDC_STEP(56, w7, top)     \
    "adcx 64(%%rsp), %%" #top "\n\t"                             \
    "movl $0, %%eax\n\t"                                         \
    "adcx %%rax, %%rax\n\t"                                      \
    "movl $0, %%ecx\n\t"                                         \
    "adox %%rcx, %%rax\n\t"                                      \
    "movq %%rax, 64(%%rsp)\n\t"
// The first block: u_k from the row's low limb, kept in the frame; the low limb, now zero, is
// dropped.
#define NORVS_REDC_FIRST_ROW(k, w0, w1, w2, w3, w4, w5, w6, w7, top) \
    "movq %%" #w0 ", %%rdx\n\t"                                      \
    "imulq 72(%%rsp), %%rdx\n\t"                                     \
    "movq %%rdx, 8*" #k "(%%rsp)\n\t"                                \
    "movq 64+8*" #k "(%%rsi), %%" #top "\n\t"                        \
    NORVS_REDC_PRODUCTS(w0, w1, w2, w3, w4, w5, w6, w7, top)
// A later block: the row's u from the frame; the low limb is final and goes back to t.
#define NORVS_REDC_ROW(k, w0, w1, w2, w3, w4, w5, w6, w7, top) \
    "movq 8*" #k "(%%rsp), %%rdx\n\t"                          \
    "movq 64+8*" #k "(%%rsi), %%" #top "\n\t"                  \
    NORVS_REDC_PRODUCTS(w0, w1, w2, w3, w4, w5, w6, w7, top)   \
    "movq %%" #w0 ", 8*" #k "(%%rsi)\n\t"
// Eight rows, each a register further, then the window renamed back to r8 (its low limb) to
// r15, rbx free.
#define NORVS_REDC_BLOCK(ROW)                         \
    ROW(0, r8, r9, r10, r11, r12, r13, r14, r15, rbx) \
    ROW(1, r9, r10, r11, r12, r13, r14, r15, rbx, r8) \
    ROW(2, r10, r11, r12, r13, r14, r15, rbx, r8, r9) \
    ROW(3, r11, r12, r13, r14, r15, rbx, r8, r9, r10) \
    ROW(4, r12, r13, r14, r15, rbx, r8, r9, r10, r11) \
    ROW(5, r13, r14, r15, rbx, r8, r9, r10, r11, r12) \
    ROW(6, r14, r15, rbx, r8, r9, r10, r11, r12, r13) \
    ROW(7, r15, rbx, r8, r9, r10, r11, r12, r13, r14) \
    "movq %%r14, %%r15\n\t"                           \
    "movq %%r13, %%r14\n\t"                           \
    "movq %%r12, %%r13\n\t"                           \
    "movq %%r11, %%r12\n\t"                           \
    "movq %%r10, %%r11\n\t"                           \
    "movq %%r9, %%r10\n\t"                            \
    "movq %%r8, %%r9\n\t"                             \
    "movq %%rbx, %%r8\n\t"
    // clang-format on
    uint64_t carry = blocksAfterFirst;
    __asm__ volatile(
        "leaq -256(%%rsp), %%rsp\n\t"
        "movq %%rdx, 72(%%rsp)\n\t"
        "movq %%rax, 80(%%rsp)\n\t"
        "movq $0, 64(%%rsp)\n\t"
        "movq 0(%%rsi), %%r8\n\t"
        "movq 8(%%rsi), %%r9\n\t"
        "movq 16(%%rsi), %%r10\n\t"
        "movq 24(%%rsi), %%r11\n\t"
        "movq 32(%%rsi), %%r12\n\t"
        "movq 40(%%rsi), %%r13\n\t"
        "movq 48(%%rsi), %%r14\n\t"
        "movq 56(%%rsi), %%r15\n\t"
        NORVS_REDC_BLOCK(NORVS_REDC_FIRST_ROW)
        "1:\n\t"
        "cmpq $0, 80(%%rsp)\n\t"
        "je 2f\n\t"
        "subq $1, 80(%%rsp)\n\t"
        "addq $64, %%rsi\n\t"
        "addq $64, %%rdi\n\t"
        NORVS_REDC_BLOCK(NORVS_REDC_ROW)
        "jmp 1b\n"
        "2:\n\t"
        "movq %%r8, 64(%%rsi)\n\t"
        "movq %%r9, 72(%%rsi)\n\t"
        "movq %%r10, 80(%%rsi)\n\t"
        "movq %%r11, 88(%%rsi)\n\t"
        "movq %%r12, 96(%%rsi)\n\t"
        "movq %%r13, 104(%%rsi)\n\t"
        "movq %%r14, 112(%%rsi)\n\t"
        "movq %%r15, 120(%%rsi)\n\t"
        "movq 64(%%rsp), %%rax\n\t"
        "leaq 256(%%rsp), %%rsp\n\t"
        : "+S"(t), "+D"(m), "+d"(mu), "+a"(carry)
        :
        : "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
#undef NORVS_REDC_STEP
#undef NORVS_REDC_PRODUCTS
#undef NORVS_REDC_FIRST_ROW
#undef NORVS_REDC_ROW
#undef NORVS_REDC_BLOCK
    return carry;
}
#endif

// Montgomery reduction of t (2n + 1 limbs, value below R·m) into t[n, 2n): t·R^-1 mod m.
void montgomeryReduce(const MontgomeryContext* context, uint64_t* t) {
    const uint32_t n = context->limbCount;
    const uint64_t* m = context->modulus;
    const uint64_t mu = context->mu;
    uint64_t over = 0;
    if (n == 3) {
        // The three-limb modulus unrolled whole.
        for (uint32_t i = 0; i < 3; ++i) {
            const uint64_t u = t[i] * mu;
            WideLimb p = static_cast<WideLimb>(m[0]) * u + t[i];
            t[i] = static_cast<uint64_t>(p);
            p = static_cast<WideLimb>(m[1]) * u + t[i + 1] + static_cast<uint64_t>(p >> 64);
            t[i + 1] = static_cast<uint64_t>(p);
            p = static_cast<WideLimb>(m[2]) * u + t[i + 2] + static_cast<uint64_t>(p >> 64);
            t[i + 2] = static_cast<uint64_t>(p);
            const WideLimb s =
                static_cast<WideLimb>(t[i + 3]) + static_cast<uint64_t>(p >> 64) + over;
            t[i + 3] = static_cast<uint64_t>(s);
            over = static_cast<uint64_t>(s >> 64);
        }
    }
#ifdef NORVS_MPINT_ADX_ROW
    else if (kHasAdxRow && n % 8 == 0) {
        // t[2n] takes the top carries itself here. The carries' loop stops where they stop,
        // which depends on t: fine for the public values of verification, as everything here.
        for (uint32_t i = 0; i < n; i += 8) {
            uint64_t carry = reduceEightRowsAdx(t + i, m, mu, n / 8 - 1);
            for (uint32_t p = i + n + 8; carry != 0 && p <= 2 * n; ++p) {
                t[p] += carry;
                carry = t[p] == 0 ? 1 : 0;
            }
        }
        over = t[2 * n];
    }
#endif
    else {
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t carry = mulAddRow(t + i, m, n, t[i] * mu);
            const WideLimb s = static_cast<WideLimb>(t[i + n]) + carry + over;
            t[i + n] = static_cast<uint64_t>(s);
            over = static_cast<uint64_t>(s >> 64);
        }
    }
    // The sum is below 2m: one subtraction brings it below m, and its borrow cancels `over`.
    if (over != 0 || compareLimbs(t + n, m, n) >= 0) {
        subLimbs(t + n, m, n);
    }
}

// out (n limbs, may be a or b) = a·b·R^-1 mod m, through the context's scratch area.
void montgomeryMultiplyLimbs(MontgomeryContext* context, uint64_t* out, const uint64_t* a,
                             const uint64_t* b) {
    const uint32_t n = context->limbCount;
    uint64_t* t = context->scratch;
    context->scratch += 2 * n + 1;
    if (a == b) {
        squareLimbs(t, a, n);
    } else {
        mulLimbs(t, a, n, b, n);
    }
    t[2 * n] = 0;
    montgomeryReduce(context, t);
    std::memcpy(out, t + n, limbBytes(n));
    context->scratch = t;
}

bool sameCounts(const MpInt* a, const MpInt* b) {
    return a != nullptr && b != nullptr && a->count == b->count;
}

// The index of the most significant non-zero limb; false for zero.
bool topLimbIndex(const MpInt* x, uint32_t& index) {
    const uint32_t significant = significantLimbs(x->limbs, x->count);
    if (significant == 0) {
        return false;
    }
    index = significant - 1;
    return true;
}

// Binary exponentiation from the lowest exponent bit: `multiply` (out = a·b) for each set bit
// and for squaring the base; false at the first failing product. With `copyFirst` (a base
// already below m) the first set bit copies the base instead of multiplying the accumulator's
// 1 by it, so the accumulator's value on entry is never read and the Montgomery path need not
// convert it: for e = 65537 two of the twenty-one products of 32 limbs.
template <typename Multiply>
bool exponentiateBits(const MpInt* e, uint32_t top, MpInt* accumulator, MpInt* base,
                      Multiply multiply, bool copyFirst) {
    bool unset = copyFirst;
    for (uint32_t i = 0; i <= top; ++i) {
        const uint64_t limb = e->limbs[i];
        const uint32_t bits =
            i == top ? kLimbBits - static_cast<uint32_t>(__builtin_clzll(limb)) : kLimbBits;
        for (uint32_t bit = 0; bit < bits; ++bit) {
            if (((limb >> bit) & 1) != 0) {
                if (unset) {
                    if (accumulator->count != base->count) {
                        return false;
                    }
                    std::memcpy(accumulator->limbs, base->limbs, limbBytes(base->count));
                    unset = false;
                } else if (!multiply(accumulator, accumulator, base)) {
                    return false;
                }
            }
            const bool last = i == top && bit + 1 == bits;
            if (!last && !multiply(base, base, base)) {
                return false;
            }
        }
    }
    return true;
}

// b^e mod m in Montgomery form through `context` (its R² present): the base is entered, the
// exponent's bits multiplied in and the accumulator left; `base` and `accumulator` have the
// context's limb count.
bool montgomeryExponentiate(MontgomeryContext* context, const MpInt* e, uint32_t top,
                            MpInt* accumulator, MpInt* base) {
    auto montgomeryProduct = [context](MpInt* result, const MpInt* x, const MpInt* y) {
        montgomeryMultiplyLimbs(context, result->limbs, x->limbs, y->limbs);
        return true;
    };
    return mpMontEnter(context, base) &&
           exponentiateBits(e, top, accumulator, base, montgomeryProduct, true) &&
           mpMontLeave(context, accumulator);
}

}  // namespace

void mpInit(MpInt* x) noexcept {
    x->limbs = nullptr;
    x->count = 0;
}

void mpFree(MpInt* x) noexcept {
    if (x == nullptr) {
        return;
    }
    std::free(x->limbs);
    mpInit(x);
}

ScopedMpInt::~ScopedMpInt() {
    mpFree(&value_);
}

uint64_t* mpAllocate(uint32_t count) noexcept {
    if (count == 0) {
        return nullptr;
    }
    return static_cast<uint64_t*>(std::malloc(limbBytes(count)));
}

bool mpSetLimbCount(MpInt* x, uint32_t count) noexcept {
    if (x == nullptr) {
        return false;
    }
    if (x->count == count && (count == 0 || x->limbs != nullptr)) {
        return true;
    }
    uint64_t* limbs = mpAllocate(count);
    if (count > 0 && limbs == nullptr) {
        return false;
    }
    adoptLimbs(x, limbs, count);
    return true;
}

bool mpSetBitSize(MpInt* x, uint32_t bits) noexcept {
    return mpSetLimbCount(x, static_cast<uint32_t>((static_cast<uint64_t>(bits) + 63) / 64));
}

bool mpResize(MpInt* x, uint32_t count, bool keepHigh) noexcept {
    if (x == nullptr) {
        return false;
    }
    if (x->count == count) {
        return true;
    }
    uint64_t* limbs = mpAllocate(count);
    if (count > 0 && limbs == nullptr) {
        return false;
    }
    if (count > 0) {
        std::memset(limbs, 0, limbBytes(count));
        const uint32_t kept = x->count < count ? x->count : count;
        const uint32_t from = (keepHigh && count < x->count) ? x->count - count : 0;
        if (kept > 0) {
            std::memcpy(limbs, x->limbs + from, limbBytes(kept));
        }
    }
    adoptLimbs(x, limbs, count);
    return true;
}

bool mpLoadBigEndian(MpInt* x, const unsigned char* bytes, size_t length) noexcept {
    if (x == nullptr || bytes == nullptr || length == 0) {
        return false;
    }
    const uint64_t needed = (static_cast<uint64_t>(length) + 7) / 8;
    if (needed > UINT32_MAX) {
        return false;
    }
    if (static_cast<uint64_t>(x->count) * 8 < length || x->limbs == nullptr) {
        if (!mpSetLimbCount(x, static_cast<uint32_t>(needed))) {
            return false;
        }
    }
    std::memset(x->limbs, 0, limbBytes(x->count));
    // Whole limbs from the last eight bytes backwards, then the few bytes of the top one:
    // byte by byte, loading and storing a 2048-bit signature and its power cost an eighth as
    // much as the chain logic of a PKITS build (callgrind).
    const size_t whole = length / 8;
    for (size_t limb = 0; limb < whole; ++limb) {
        uint64_t bigEndian;
        std::memcpy(&bigEndian, bytes + length - 8 * (limb + 1), sizeof bigEndian);
        x->limbs[limb] = __builtin_bswap64(bigEndian);
    }
    for (size_t i = 0; i < length % 8; ++i) {
        x->limbs[whole] = (x->limbs[whole] << 8) | bytes[i];
    }
    return true;
}

bool mpStoreBigEndian(const MpInt* x, unsigned char* out, size_t length) noexcept {
    if (isEmptyNumber(x) || out == nullptr || mpBitLength(x) > static_cast<uint64_t>(length) * 8) {
        return false;
    }
    // Whole limbs into the last eight bytes backwards, then the top limb's low bytes and the
    // leading zeros (see `mpLoadBigEndian`).
    const size_t whole = std::min<size_t>(length / 8, x->count);
    for (size_t limb = 0; limb < whole; ++limb) {
        const uint64_t bigEndian = __builtin_bswap64(x->limbs[limb]);
        std::memcpy(out + length - 8 * (limb + 1), &bigEndian, sizeof bigEndian);
    }
    const size_t rest = length - 8 * whole;
    const uint64_t top = whole < x->count ? x->limbs[whole] : 0;
    for (size_t i = 0; i < rest; ++i) {
        const size_t position = rest - 1 - i;
        out[i] = position < 8 ? static_cast<unsigned char>(top >> (8 * position)) : 0;
    }
    return true;
}

bool mpSetSmall(MpInt* x, uint32_t v) noexcept {
    if (isEmptyNumber(x)) {
        return false;
    }
    mpWipe(x);
    x->limbs[0] = v;
    return true;
}

void mpWipe(MpInt* x) noexcept {
    if (!isEmptyNumber(x)) {
        // Through a volatile pointer, so that a wipe before freeing is not optimised away.
        volatile uint64_t* limbs = x->limbs;
        for (uint32_t i = 0; i < x->count; ++i) {
            limbs[i] = 0;
        }
    }
}

bool mpAssign(MpInt* to, const MpInt* from) noexcept {
    if (to == nullptr || from == nullptr) {
        return false;
    }
    if (to == from) {
        return true;
    }
    if (!mpSetLimbCount(to, from->count)) {
        return false;
    }
    if (from->count > 0) {
        std::memcpy(to->limbs, from->limbs, limbBytes(from->count));
    }
    return true;
}

bool mpWiden(MpInt* out, const MpInt* x) noexcept {
    if (out == nullptr || isEmptyNumber(x) || x->count > UINT32_MAX / 2) {
        return false;
    }
    const uint32_t n = x->count;
    ScratchLimbs wide(2 * n);
    if (wide.get() == nullptr) {
        return false;
    }
    std::memcpy(wide.get(), x->limbs, limbBytes(n));
    std::memset(wide.get() + n, 0, limbBytes(n));
    adoptLimbs(out, wide.release(), 2 * n);
    return true;
}

bool mpLowHalf(MpInt* out, const MpInt* x) noexcept {
    if (out == nullptr || isEmptyNumber(x) || x->count % 2 != 0) {
        return false;
    }
    const uint32_t n = x->count / 2;
    ScratchLimbs low(n);
    if (low.get() == nullptr) {
        return false;
    }
    std::memcpy(low.get(), x->limbs, limbBytes(n));
    adoptLimbs(out, low.release(), n);
    return true;
}

void mpSwap(MpInt* a, MpInt* b) noexcept {
    const MpInt held = *a;
    *a = *b;
    *b = held;
}

bool mpSwapValues(MpInt* a, MpInt* b) noexcept {
    if (!sameCounts(a, b)) {
        return false;
    }
    if (a == b || a->count == 0) {
        return true;
    }
    ScratchLimbs held(a->count);
    if (held.get() == nullptr) {
        return false;
    }
    std::memcpy(held.get(), a->limbs, limbBytes(a->count));
    std::memcpy(a->limbs, b->limbs, limbBytes(a->count));
    std::memcpy(b->limbs, held.get(), limbBytes(a->count));
    return true;
}

uint32_t mpByteSize(const MpInt* x) noexcept {
    return x != nullptr ? 8 * x->count : 0;
}

uint32_t mpBitLength(const MpInt* x) noexcept {
    if (isEmptyNumber(x)) {
        return 0;
    }
    uint32_t top = 0;
    if (!topLimbIndex(x, top)) {
        return 0;
    }
    return top * kLimbBits + kLimbBits - static_cast<uint32_t>(__builtin_clzll(x->limbs[top]));
}

bool mpTestBit(const MpInt* x, uint32_t bit) noexcept {
    if (isEmptyNumber(x) || bit / kLimbBits >= x->count) {
        return false;
    }
    return ((x->limbs[bit / kLimbBits] >> (bit % kLimbBits)) & 1) != 0;
}

bool mpIsZero(const MpInt* x) noexcept {
    return isEmptyNumber(x) || significantLimbs(x->limbs, x->count) == 0;
}

bool mpIsOne(const MpInt* x) noexcept {
    return !isEmptyNumber(x) && x->limbs[0] == 1 && significantLimbs(x->limbs, x->count) == 1;
}

bool mpIsNegative(const MpInt* x) noexcept {
    return !isEmptyNumber(x) && (x->limbs[x->count - 1] >> 63) != 0;
}

bool mpIsOdd(const MpInt* x) noexcept {
    return !isEmptyNumber(x) && (x->limbs[0] & 1) != 0;
}

bool mpEquals(const MpInt* a, const MpInt* b) noexcept {
    return !isEmptyNumber(a) && !isEmptyNumber(b) && a->count == b->count &&
           std::memcmp(a->limbs, b->limbs, limbBytes(a->count)) == 0;
}

bool mpSameValue(const MpInt* a, const MpInt* b) noexcept {
    return !isEmptyNumber(a) && !isEmptyNumber(b) && mpCompare(a, b) == 0;
}

int mpCompare(const MpInt* a, const MpInt* b) noexcept {
    if (isEmptyNumber(a) || isEmptyNumber(b)) {
        return -1;
    }
    const uint32_t as = significantLimbs(a->limbs, a->count);
    const uint32_t bs = significantLimbs(b->limbs, b->count);
    if (as != bs) {
        return as < bs ? -1 : 1;
    }
    return compareLimbs(a->limbs, b->limbs, as);
}

int mpAdd(MpInt* x, const MpInt* y) noexcept {
    if (!sameCounts(x, y)) {
        return -1;
    }
    return static_cast<int>(addLimbs(x->limbs, y->limbs, x->count));
}

int mpSub(MpInt* x, const MpInt* y) noexcept {
    if (!sameCounts(x, y)) {
        return -1;
    }
    return static_cast<int>(subLimbs(x->limbs, y->limbs, x->count));
}

bool mpNegate(MpInt* x) noexcept {
    if (x == nullptr) {
        return false;
    }
    uint64_t carry = 1;
    for (uint32_t i = 0; i < x->count; ++i) {
        const uint64_t inverted = ~x->limbs[i];
        x->limbs[i] = inverted + carry;
        carry = (carry != 0 && x->limbs[i] == 0) ? 1 : 0;
    }
    return true;
}

bool mpMul(MpInt* out, const MpInt* x, const MpInt* y) noexcept {
    if (out == nullptr || x == nullptr || y == nullptr ||
        static_cast<uint64_t>(x->count) + y->count > UINT32_MAX) {
        return false;
    }
    const uint32_t count = x->count + y->count;
    // An output of the product's size that is neither operand takes the product in place: the
    // curve arithmetic multiplies into one scratch number thousands of times per verification.
    const bool inPlace = out != x && out != y && out->count == count && out->limbs != nullptr;
    ScratchLimbs product(inPlace ? 0 : count);
    if (!inPlace && count > 0 && product.get() == nullptr) {
        return false;
    }
    uint64_t* target = inPlace ? out->limbs : product.get();
    if (count > 0) {
        if (x == y) {
            squareLimbs(target, x->limbs, x->count);
        } else {
            mulLimbs(target, x->limbs, x->count, y->limbs, y->count);
        }
    }
    if (!inPlace) {
        adoptLimbs(out, product.release(), count);
    }
    return true;
}

bool mpMulLow(MpInt* out, const MpInt* x, const MpInt* y) noexcept {
    if (out == nullptr || !sameCounts(x, y) || isEmptyNumber(x)) {
        return false;
    }
    const uint32_t n = x->count;
    ScratchLimbs product(n);
    if (product.get() == nullptr) {
        return false;
    }
    std::memset(product.get(), 0, limbBytes(n));
    for (uint32_t i = 0; i < n; ++i) {
        if (x->limbs[i] != 0) {
            mulAddRow(product.get() + i, y->limbs, n - i, x->limbs[i]);
        }
    }
    adoptLimbs(out, product.release(), n);
    return true;
}

bool mpDivMod(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept {
    return divideNumbers(q, q != nullptr ? q->count : 0, r, x, d);
}

bool mpDivModWide(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept {
    if (x == nullptr || d == nullptr || static_cast<uint64_t>(x->count) != 2ULL * d->count) {
        return false;
    }
    return divideNumbers(q, d->count, r, x, d);
}

bool mpDivModNarrow(MpInt* q, MpInt* r, const MpInt* x, const MpInt* d) noexcept {
    if (!sameCounts(x, d)) {
        return false;
    }
    ScopedMpInt wide;
    return mpWiden(wide.get(), x) && mpDivModWide(q, r, wide.get(), d);
}

bool mpModMul(MpInt* out, const MpInt* x, const MpInt* y, const MpInt* m) noexcept {
    if (out == nullptr || !sameCounts(x, y) || !sameCounts(x, m) || isEmptyNumber(m)) {
        return false;
    }
    const uint32_t n = m->count;
    ScopedMpInt product;
    if (!mpSetLimbCount(product.get(), 2 * n)) {
        return false;
    }
    if (x == y) {
        squareLimbs(product.get()->limbs, x->limbs, n);
    } else {
        mulLimbs(product.get()->limbs, x->limbs, n, y->limbs, n);
    }
    return divideNumbers(nullptr, 0, out, product.get(), m);
}

bool mpShiftRight(MpInt* out, const MpInt* x, uint32_t k) noexcept {
    if (out == nullptr || x == nullptr) {
        return false;
    }
    const uint32_t outCount = out->count == 0 ? x->count : out->count;
    if (outCount == 0) {
        return true;
    }
    ScratchLimbs shifted(outCount);
    if (shifted.get() == nullptr) {
        return false;
    }
    std::memset(shifted.get(), 0, limbBytes(outCount));
    const uint32_t limbShift = k / kLimbBits;
    const unsigned bitShift = k % kLimbBits;
    for (uint64_t i = 0; i + limbShift < x->count; ++i) {
        const uint64_t from = i + limbShift;
        uint64_t limb = x->limbs[from] >> bitShift;
        if (bitShift != 0 && from + 1 < x->count) {
            limb |= x->limbs[from + 1] << (kLimbBits - bitShift);
        }
        if (i >= outCount) {
            if (limb != 0) {
                return false;
            }
            continue;
        }
        shifted.get()[i] = limb;
    }
    adoptLimbs(out, shifted.release(), outCount);
    return true;
}

bool mpTruncateBits(MpInt* out, const MpInt* x, uint32_t k) noexcept {
    if (out == nullptr || x == nullptr) {
        return false;
    }
    const uint32_t needed = static_cast<uint32_t>((static_cast<uint64_t>(k) + 63) / 64);
    if (out->count < needed || x->count < needed) {
        return false;
    }
    if (needed > 0 && out != x) {
        std::memcpy(out->limbs, x->limbs, limbBytes(needed));
    }
    if (k % kLimbBits != 0) {
        out->limbs[needed - 1] &= (uint64_t{1} << (k % kLimbBits)) - 1;
    }
    if (out->count > needed) {
        std::memset(out->limbs + needed, 0, limbBytes(out->count - needed));
    }
    return true;
}

bool mpShiftLimbsLeft(uint64_t* out, const uint64_t* in, uint32_t count, unsigned bits) noexcept {
    if (out == nullptr || (in == nullptr && count > 0) || bits >= kLimbBits) {
        return false;
    }
    if (bits == 0) {
        if (count > 0) {
            std::memmove(out, in, limbBytes(count));
        }
        out[count] = 0;
        return true;
    }
    // From the top down, so that `out` may be `in`.
    out[count] = count > 0 ? in[count - 1] >> (kLimbBits - bits) : 0;
    for (uint32_t i = count; i-- > 1;) {
        out[i] = (in[i] << bits) | (in[i - 1] >> (kLimbBits - bits));
    }
    if (count > 0) {
        out[0] = in[0] << bits;
    }
    return true;
}

bool mpShiftLimbsRight(uint64_t* out, const uint64_t* in, uint32_t count, unsigned bits) noexcept {
    if (out == nullptr || in == nullptr || bits >= kLimbBits) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = bits == 0 ? in[i] : (in[i] >> bits) | (in[i + 1] << (kLimbBits - bits));
    }
    return true;
}

bool mpModExpUsesMontgomery(const MpInt* e, const MpInt* m) noexcept {
    uint32_t top = 0;
    if (!mpIsOdd(m) || isEmptyNumber(e) || !topLimbIndex(e, top)) {
        return false;
    }
    return top >= 2 || e->limbs[0] >= kMontgomeryMinimumExponent;
}

bool mpModExp(MpInt* out, const MpInt* b, const MpInt* e, const MpInt* m) noexcept {
    if (out == nullptr || !sameCounts(b, e) || !sameCounts(b, m) || mpIsZero(m)) {
        return false;
    }
    const uint32_t n = m->count;
    ScopedMpInt accumulator;
    ScopedMpInt base;
    if (!mpSetLimbCount(accumulator.get(), n) || !mpSetSmall(accumulator.get(), 1) ||
        !mpAssign(base.get(), b)) {
        return false;
    }
    uint32_t top = 0;
    if (!topLimbIndex(e, top)) {
        // b^0 = 1, which modulo 1 is 0.
        if (mpIsOne(m)) {
            mpWipe(accumulator.get());
        }
        return mpAssign(out, accumulator.get());
    }

    bool done = false;
    if (mpModExpUsesMontgomery(e, m)) {
        MontgomeryContext context;
        if (mpMontInit(&context, m) && context.rSquared != nullptr) {
            done = montgomeryExponentiate(&context, e, top, accumulator.get(), base.get());
            if (!done) {
                mpMontFree(&context);
                return false;
            }
        }
        mpMontFree(&context);
    }
    if (!done) {
        auto divisionProduct = [m](MpInt* result, const MpInt* x, const MpInt* y) {
            return mpModMul(result, x, y, m);
        };
        if (!exponentiateBits(e, top, accumulator.get(), base.get(), divisionProduct, false)) {
            return false;
        }
    }
    mpWipe(base.get());
    mpSwap(out, accumulator.get());
    return true;
}

bool mpModExpShared(MpInt* out, const MpInt* b, const MpInt* e,
                    const MontgomeryContext* context) noexcept {
    if (out == nullptr || context == nullptr || context->block == nullptr ||
        context->rSquared == nullptr || !sameCounts(b, e) || b->count != context->limbCount) {
        return false;
    }
    const uint32_t n = context->limbCount;
    uint32_t top = 0;
    if (!topLimbIndex(e, top)) {
        return false;
    }
    // The products' scratch (2n + 1 limbs at a time) is this call's own, so the shared context
    // is only read; up to 4096-bit moduli it stays on the stack.
    constexpr uint32_t kStackScratchLimbs = 2 * 64 + 1;
    uint64_t stackScratch[kStackScratchLimbs];
    ScratchLimbs heapScratch(n > 64 ? 2 * n + 1 : 0);
    MontgomeryContext local = *context;
    local.scratch = n > 64 ? heapScratch.get() : stackScratch;
    ScopedMpInt accumulator;
    ScopedMpInt base;
    if (local.scratch == nullptr || !mpSetLimbCount(accumulator.get(), n) ||
        !mpAssign(base.get(), b) ||
        !montgomeryExponentiate(&local, e, top, accumulator.get(), base.get())) {
        return false;
    }
    mpWipe(base.get());
    mpSwap(out, accumulator.get());
    return true;
}

bool mpModInverse(MpInt* out, const MpInt* a, const MpInt* m) noexcept {
    if (out == nullptr || !sameCounts(a, m) || mpIsZero(m)) {
        return false;
    }
    const uint32_t n = m->count;
    // Invariant: r0 ≡ t0·a and r1 ≡ t1·a (mod m), the t in two's complement over n limbs.
    ScopedMpInt r0, r1, t0, t1, quotient, remainder, product;
    if (!mpAssign(r0.get(), m) || !mpAssign(r1.get(), a) || !mpSetLimbCount(t0.get(), n) ||
        !mpSetSmall(t0.get(), 0) || !mpSetLimbCount(t1.get(), n) || !mpSetSmall(t1.get(), 1) ||
        !mpSetLimbCount(quotient.get(), n)) {
        return false;
    }
    if (mpIsOne(m)) {
        // Modulo 1 every residue is 0.
        mpWipe(t0.get());
        mpSwap(out, t0.get());
        return true;
    }
    while (!mpIsZero(r1.get())) {
        if (!mpDivMod(quotient.get(), remainder.get(), r0.get(), r1.get()) ||
            !mpMulLow(product.get(), quotient.get(), t1.get())) {
            return false;
        }
        mpSwap(r0.get(), r1.get());
        mpSwap(r1.get(), remainder.get());
        // t0 - q·t1 becomes the new t1; the old t1 the new t0.
        mpSub(t0.get(), product.get());
        mpSwap(t0.get(), t1.get());
    }
    // The coefficient is at most m / 2 in size, so its sign bit is exact.
    if (mpIsNegative(t0.get())) {
        mpAdd(t0.get(), m);
    }
    mpSwap(out, t0.get());
    return true;
}

bool mpMontInit(MontgomeryContext* context, const MpInt* m) noexcept {
    if (context == nullptr) {
        return false;
    }
    *context = MontgomeryContext{};
    if (!mpIsOdd(m) || m->count > (UINT32_MAX - 5) / 5) {
        return false;
    }
    const uint32_t n = m->count;
    uint64_t* block = mpAllocate(5 * n + 5);
    if (block == nullptr) {
        return false;
    }
    context->limbCount = n;
    context->block = block;
    context->modulus = block;
    std::memcpy(context->modulus, m->limbs, limbBytes(n));
    context->modulus[n] = 0;
    uint64_t* rSquared = block + n + 1;
    context->scratch = rSquared + n;

    // -m0^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits, from the
    // three that m0 · m0 ≡ 1 (mod 8) gives.
    const uint64_t m0 = m->limbs[0];
    uint64_t inverse = m0;
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - m0 * inverse;
    }
    context->mu = 0 - inverse;

    // R² mod m: 2^(128n), a single 1 at limb 2n, divided by m. The numerator sits in the
    // scratch area (2n + 2 of its 3n + 4 limbs) until the context's first multiplication.
    uint64_t* numerator = context->scratch;
    std::memset(numerator, 0, limbBytes(2 * n + 2));
    numerator[2 * n] = 1;
    if (divideLimbs(false, nullptr, 0, rSquared, n, numerator, 2 * n + 2, m->limbs, n)) {
        context->rSquared = rSquared;
    }
    return true;
}

void mpMontFree(MontgomeryContext* context) noexcept {
    if (context != nullptr) {
        std::free(context->block);
        *context = MontgomeryContext{};
    }
}

bool mpMontMul(MontgomeryContext* context, MpInt* out, const MpInt* a, const MpInt* b) noexcept {
    if (context == nullptr || context->block == nullptr || out == nullptr || !sameCounts(a, b) ||
        a->count != context->limbCount) {
        return false;
    }
    const uint32_t n = context->limbCount;
    if (out != a && out != b && !mpSetLimbCount(out, n)) {
        return false;
    }
    montgomeryMultiplyLimbs(context, out->limbs, a->limbs, b->limbs);
    return true;
}

bool mpMontEnter(MontgomeryContext* context, MpInt* x) noexcept {
    if (context == nullptr || context->rSquared == nullptr || isEmptyNumber(x) ||
        x->count != context->limbCount) {
        return false;
    }
    montgomeryMultiplyLimbs(context, x->limbs, x->limbs, context->rSquared);
    return true;
}

bool mpMontLeave(MontgomeryContext* context, MpInt* x) noexcept {
    if (context == nullptr || context->block == nullptr || isEmptyNumber(x) ||
        x->count != context->limbCount) {
        return false;
    }
    const uint32_t n = context->limbCount;
    uint64_t* t = context->scratch;
    std::memcpy(t, x->limbs, limbBytes(n));
    std::memset(t + n, 0, limbBytes(n + 1));
    montgomeryReduce(context, t);
    std::memcpy(x->limbs, t + n, limbBytes(n));
    return true;
}
