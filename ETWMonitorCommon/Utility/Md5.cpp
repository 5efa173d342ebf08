/*
 * Computes MD5 digests in a context the caller owns, starting from the standard state or from one
 * supplied. The bit count in the context serves twice: it is the length written into the final
 * block, and its low bits tell how many bytes wait in the buffer. md5_update and md5_final pass
 * whole blocks to md5Compress, which picks the portable loop or libcrypto by utils::hashPath on
 * each call. Both work on the same four state words.
 */
#include "ETWMonitorCommon/Utility/Md5.h"

#include <openssl/md5.h>

#include <cstring>

#include "ETWMonitorCommon/Utility/HashDetail.h"
#include "ETWMonitorCommon/Utility/HashPath.h"

namespace {

using namespace utils::hash_detail;

constexpr size_t kMd5Block = 64;
constexpr size_t kMd5Digest = 16;

// K[i] = floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row for each group of 16 steps; the column is the step number modulo 4.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5CompressPortable(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    for (; count > 0; --count, blocks += kMd5Block) {
        uint32_t m[16];
        for (size_t i = 0; i < 16; ++i) {
            // MD5 reads message words in little-endian order, whatever the byte order of the
            // machine.
            m[i] = loadLe32(blocks + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (unsigned i = 0; i < 64; ++i) {
            uint32_t f;
            unsigned g;
            // Each group of 16 steps has its own mixing function and its own order of message
            // words. Step 16 takes word (5 * 16 + 1) % 16 = 1, step 32 takes word 5 and step 48
            // takes word 0.
            switch (i / 16) {
                case 0:
                    f = (b & c) | (~b & d);
                    g = i;
                    break;
                case 1:
                    f = (d & b) | (~d & c);
                    g = (5 * i + 1) % 16;
                    break;
                case 2:
                    f = b ^ c ^ d;
                    g = (3 * i + 5) % 16;
                    break;
                default:
                    f = c ^ (b | ~d);
                    g = (7 * i) % 16;
                    break;
            }
            // Uses the old a and must come before the shift of the four words below, which
            // overwrites it.
            const uint32_t rotated = rotl32(a + f + kK[i] + m[g], kShift[i / 16][i % 4]);
            a = d;
            d = c;
            c = b;
            b += rotated;
        }
        // The words are added to the state the block started from, not stored over it; the next
        // block continues from the sums.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

// As for SHA-1: libcrypto's update from our chaining state with nothing buffered runs its
// block function over every whole block; only A to D are taken back.
void md5CompressLibcrypto(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    MD5_CTX c{};
    c.A = state[0];
    c.B = state[1];
    c.C = state[2];
    c.D = state[3];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The length is a multiple of 64, so nothing stays behind in the local context's buffer when
    // it is dropped.
    MD5_Update(&c, blocks, size_t(count * kMd5Block));
#pragma GCC diagnostic pop
    state[0] = c.A;
    state[1] = c.B;
    state[2] = c.C;
    state[3] = c.D;
}

void md5Compress(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    if (utils::hashPath() == utils::HashPath::Portable) {
        md5CompressPortable(state, blocks, count);
    } else {
        md5CompressLibcrypto(state, blocks, count);
    }
}

}  // namespace

int32_t md5_init(md5_context* ctx) {
    static constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    return md5_init_from_state(ctx, kInitial);
}

int32_t md5_init_from_state(md5_context* ctx, const void* state) {
    if (ctx == nullptr || state == nullptr) {
        return 1;
    }
    // Copied as bytes, so `state` needs no particular alignment. The buffer isn't cleared, since a
    // zero bit count already marks it as empty.
    std::memcpy(ctx->state, state, sizeof(ctx->state));
    ctx->bitsLow = 0;
    ctx->bitsHigh = 0;
    return 0;
}

void md5_update(md5_context* ctx, const void* data, uint64_t length) {
    // Must be read before the count is advanced. A count of 560 bits is 70 bytes, of which 64 are
    // already hashed and 6 are waiting.
    const size_t buffered = (ctx->bitsLow >> 3) & (kMd5Block - 1);
    // The two halves are joined so that the carry reaches the high word; the count wraps modulo
    // 2^64, as MD5 defines it.
    const uint64_t bits = ((uint64_t(ctx->bitsHigh) << 32) | ctx->bitsLow) + (length << 3);
    ctx->bitsLow = uint32_t(bits);
    ctx->bitsHigh = uint32_t(bits >> 32);
    absorbBlocks<kMd5Block>(
        ctx->buffer, buffered, data, length,
        [ctx](const uint8_t* blocks, uint64_t count) { md5Compress(ctx->state, blocks, count); });
}

int32_t md5_final(md5_context* ctx, uint8_t* output, uint64_t outputLength) {
    if (ctx == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength < kMd5Digest) {
        return 2;
    }
    const size_t buffered = (ctx->bitsLow >> 3) & (kMd5Block - 1);
    uint8_t* buffer = ctx->buffer;
    // The padding must leave bytes 56 to 63 free for the length. With 56 or more bytes buffered
    // there is no room for both, so the callback hashes that block first and the length goes into
    // another.
    padForLength64(buffer, buffered,
                   [ctx](const uint8_t* block) { md5Compress(ctx->state, block, 1); });
    // The stored count covers the message alone, because padding doesn't advance it. MD5 puts the
    // low word first.
    storeLe32(buffer + 56, ctx->bitsLow);
    storeLe32(buffer + 60, ctx->bitsHigh);
    md5Compress(ctx->state, buffer, 1);
    for (size_t i = 0; i < 4; ++i) {
        storeLe32(output + 4 * i, ctx->state[i]);
    }
    return 0;
}
