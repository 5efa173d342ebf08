/*
 * Computes the SHA-3 and SHAKE hashes with one sponge over 25 64-bit lanes; the variants differ
 * only in rate, domain byte and output length. sha3_update XORs input into the first `rate` bytes
 * of the lanes and runs keccakF1600 whenever they are full, so no separate input buffer exists.
 * The first squeeze pads the message and switches the context to output, and `position` then
 * counts bytes read instead of bytes absorbed. Fixed-size finals reset the context for a new
 * message, while SHAKE finals leave it squeezing so that further calls continue the output.
 */
#include "ETWMonitorCommon/Utility/Sha3.h"

#include <array>
#include <cstring>

#include "ETWMonitorCommon/Utility/HashDetail.h"

namespace {

using namespace utils::hash_detail;

// First padding byte after the message. SHA3-256 and SHAKE256 share the rate 136, so this byte
// alone separates their outputs.
constexpr uint8_t kSha3Domain = 0x06;
constexpr uint8_t kShakeDomain = 0x1F;

// Round constants from the degree-8 LFSR of the iota step (x^8 + x^6 + x^5 + x^4 + 1).
constexpr std::array<uint64_t, 24> makeRoundConstants() {
    std::array<uint64_t, 24> constants{};
    uint8_t lfsr = 1;
    for (auto& rc : constants) {
        for (unsigned j = 0; j < 7; ++j) {
            if (lfsr & 1) {
                // The seven steps can set bits 0, 1, 3, 7, 15, 31 and 63. In the first round only
                // j = 0 finds a 1, giving the constant 1; in the second j = 1, 3 and 4 do, giving
                // 0x8082.
                rc ^= uint64_t{1} << ((1u << j) - 1);
            }
            lfsr = (lfsr & 0x80) ? uint8_t((lfsr << 1) ^ 0x71) : uint8_t(lfsr << 1);
        }
    }
    return constants;
}

// Rotation of lane x + 5y in the rho step: walk (x, y) from (1, 0) by (y, 2x + 3y).
constexpr std::array<unsigned, 25> makeRotations() {
    std::array<unsigned, 25> rotations{};
    unsigned x = 1, y = 0;
    // The 24 steps visit every lane but (0, 0), which keeps rotation 0. The first ones set lane 1
    // to 1, lane 10 to 3 and lane 7 to 6.
    for (unsigned t = 0; t < 24; ++t) {
        rotations[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const unsigned nextY = (2 * x + 3 * y) % 5;
        x = y;
        y = nextY;
    }
    return rotations;
}

constexpr auto kRoundConstants = makeRoundConstants();
constexpr auto kRotations = makeRotations();

void keccakF1600(uint64_t* a) {
    for (const uint64_t rc : kRoundConstants) {
        // theta
        uint64_t c[5];
        for (size_t x = 0; x < 5; ++x) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
        for (size_t x = 0; x < 5; ++x) {
            // All column parities were taken before this loop, so changing the lanes in place
            // cannot disturb a later column.
            const uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (size_t y = 0; y < 25; y += 5) {
                a[x + y] ^= d;
            }
        }
        // rho and pi: lane (x, y) moves to (y, 2x + 3y)
        uint64_t b[25];
        for (size_t x = 0; x < 5; ++x) {
            for (size_t y = 0; y < 5; ++y) {
                const uint64_t lane = a[x + 5 * y];
                const unsigned r = kRotations[x + 5 * y];
                // Only lane 0 has rotation 0 and is copied as it is, so rotl64 is never asked for
                // a zero count here. Writing to b keeps lanes that are still to be moved intact.
                b[y + 5 * ((2 * x + 3 * y) % 5)] = r == 0 ? lane : rotl64(lane, r);
            }
        }
        // chi
        for (size_t y = 0; y < 25; y += 5) {
            for (size_t x = 0; x < 5; ++x) {
                // Reads only b, because each output lane needs the old values of its two
                // right-hand neighbours, wrapping round within the row.
                a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
            }
        }
        // iota
        a[0] ^= rc;
    }
}

// Byte 0 is the lowest byte of lane 0, whatever the host's byte order; position 135 is the top
// byte of lane 16. laneByte and loadLe64 use the same order.
inline void xorByte(sha3_context* ctx, uint32_t position, uint8_t value) {
    ctx->lanes[position / 8] ^= uint64_t(value) << (8 * (position % 8));
}

inline uint8_t laneByte(const sha3_context* ctx, uint32_t position) {
    return uint8_t(ctx->lanes[position / 8] >> (8 * (position % 8)));
}

// Keeps rate and domain, so the context can start another message of the same variant without an
// init.
void restart(sha3_context* ctx) {
    std::memset(ctx->lanes, 0, sizeof(ctx->lanes));
    ctx->position = 0;
    ctx->squeezing = 0;
}

int32_t init(sha3_context* ctx, uint32_t rate, uint8_t domain) {
    if (ctx == nullptr) {
        return 1;
    }
    ctx->rate = rate;
    ctx->domain = domain;
    restart(ctx);
    return 0;
}

void squeeze(sha3_context* ctx, uint8_t* output, uint64_t length) {
    if (!ctx->squeezing) {
        // Absorbing leaves position below the rate, so there is always room for the padding. XOR
        // lets both marks share a byte: at position rate - 1, SHA-3 gets 0x06 ^ 0x80 = 0x86.
        xorByte(ctx, ctx->position, ctx->domain);
        xorByte(ctx, ctx->rate - 1, 0x80);
        keccakF1600(ctx->lanes);
        ctx->position = 0;
        ctx->squeezing = 1;
    }
    for (uint64_t i = 0; i < length; ++i) {
        // The next permutation waits until another byte is wanted, so a call may end with position
        // equal to the rate.
        if (ctx->position == ctx->rate) {
            keccakF1600(ctx->lanes);
            ctx->position = 0;
        }
        output[i] = laneByte(ctx, ctx->position++);
    }
}

int32_t fixedFinal(sha3_context* ctx, uint8_t* output, uint64_t outputLength, size_t digestSize) {
    if (ctx == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength < digestSize) {
        return 2;
    }
    squeeze(ctx, output, digestSize);
    restart(ctx);
    return 0;
}

// Repeated calls continue one stream: 10 bytes and then 20 give the same 30 bytes as a single
// call.
int32_t shakeFinal(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    if (ctx == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength == 0) {
        return 2;
    }
    squeeze(ctx, output, outputLength);
    return 0;
}

using InitFn = int32_t (*)(sha3_context*);
using FinalFn = int32_t (*)(sha3_context*, uint8_t*, uint64_t);

// Null data is refused by sha3_update, and only when the length is not 0. A short output is
// noticed by finalFn, after the data has been absorbed.
int32_t oneShot(InitFn initFn, FinalFn finalFn, const void* data, uint64_t length, uint8_t* output,
                uint64_t outputLength) {
    sha3_context ctx;
    initFn(&ctx);
    if (sha3_update(&ctx, data, length) != 0 || output == nullptr) {
        return 1;
    }
    return finalFn(&ctx, output, outputLength);
}

}  // namespace

// The rates here are 200 state bytes less twice the digest size: 200 - 2 * 28 = 144, and 72 for
// SHA3-512.
int32_t sha3_224_init(sha3_context* ctx) {
    return init(ctx, 144, kSha3Domain);
}
int32_t sha3_256_init(sha3_context* ctx) {
    return init(ctx, 136, kSha3Domain);
}
int32_t sha3_384_init(sha3_context* ctx) {
    return init(ctx, 104, kSha3Domain);
}
int32_t sha3_512_init(sha3_context* ctx) {
    return init(ctx, 72, kSha3Domain);
}
int32_t shake128_init(sha3_context* ctx) {
    return init(ctx, 168, kShakeDomain);
}
int32_t shake256_init(sha3_context* ctx) {
    return init(ctx, 136, kShakeDomain);
}

int32_t sha3_update(sha3_context* ctx, const void* data, uint64_t length) {
    if (ctx == nullptr || (data == nullptr && length != 0)) {
        return 1;
    }
    // Data after a SHAKE output begins a new message, and so does an empty update. The reset also
    // matters because position may equal the rate by then.
    if (ctx->squeezing) {
        restart(ctx);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t position = ctx->position;
    const uint32_t rate = ctx->rate;
    // Every rate is a whole number of lanes, so once aligned the position stays aligned.
    for (; length > 0 && position % 8 != 0; --length) {
        xorByte(ctx, position++, *p++);
        if (position == rate) {
            keccakF1600(ctx->lanes);
            position = 0;
        }
    }
    // XORs whole lanes, which needs the alignment reached above; if the data ran out before that,
    // neither remaining loop runs.
    for (; length >= 8; length -= 8, p += 8) {
        ctx->lanes[position / 8] ^= loadLe64(p);
        position += 8;
        if (position == rate) {
            keccakF1600(ctx->lanes);
            position = 0;
        }
    }
    // At most 7 bytes are left and position is a multiple of 8 below the rate, so this loop cannot
    // fill the block and needs no permutation.
    for (; length > 0; --length) {
        xorByte(ctx, position++, *p++);
    }
    ctx->position = position;
    return 0;
}

int32_t sha3_224_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}
int32_t sha3_256_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}
int32_t sha3_384_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}
int32_t sha3_512_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}
int32_t shake128_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}
int32_t shake256_update(sha3_context* ctx, const void* data, uint64_t length) {
    return sha3_update(ctx, data, length);
}

int32_t sha3_224_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return fixedFinal(ctx, output, outputLength, 28);
}
int32_t sha3_256_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return fixedFinal(ctx, output, outputLength, 32);
}
int32_t sha3_384_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return fixedFinal(ctx, output, outputLength, 48);
}
int32_t sha3_512_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return fixedFinal(ctx, output, outputLength, 64);
}
// Any non-zero length is accepted and filled completely; unlike the fixed-size finals, there is no
// digest size to compare it with.
int32_t shake128_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return shakeFinal(ctx, output, outputLength);
}
int32_t shake256_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength) {
    return shakeFinal(ctx, output, outputLength);
}

int32_t sha3_224(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(sha3_224_init, sha3_224_final, data, length, output, outputLength);
}
int32_t sha3_256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(sha3_256_init, sha3_256_final, data, length, output, outputLength);
}
int32_t sha3_384(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(sha3_384_init, sha3_384_final, data, length, output, outputLength);
}
int32_t sha3_512(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(sha3_512_init, sha3_512_final, data, length, output, outputLength);
}
int32_t shake128(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(shake128_init, shake128_final, data, length, output, outputLength);
}
int32_t shake256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot(shake256_init, shake256_final, data, length, output, outputLength);
}
