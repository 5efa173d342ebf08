#include "ETWMonitorCommon/Utility/Sha1.h"

#include <openssl/sha.h>

#include <utility>

#include "ETWMonitorCommon/Utility/HashDetail.h"
#include "ETWMonitorCommon/Utility/HashPath.h"

namespace {

using namespace utils::hash_detail;

constexpr size_t kSha1Block = 64;

// Message word I, expanded in a 16-word window as the rounds go. Expanding all 80 words up
// front lets the compiler vectorise the expansion two words at a time, and each pair then
// reads back across two earlier stores, which defeats store forwarding. With the round
// number known at compile time every index is a constant and the rounds unroll fully.
// BM_Sha1_Ours (bench/HashBench.cpp, 16 KiB buffers, -O2, g++ 12): 190 MB/s expanded up
// front, 290 MB/s with a run-time window, ~620 MB/s as here.
template <size_t I>
inline uint32_t word(uint32_t* w) {
    if constexpr (I < 16) {
        return w[I];
    } else {
        return w[I & 15] =
                   rotl32(w[(I - 3) & 15] ^ w[(I - 8) & 15] ^ w[(I - 14) & 15] ^ w[I & 15], 1);
    }
}

inline uint32_t choose(uint32_t b, uint32_t c, uint32_t d) {
    return d ^ (b & (c ^ d));
}
inline uint32_t parity(uint32_t b, uint32_t c, uint32_t d) {
    return b ^ c ^ d;
}
inline uint32_t majority(uint32_t b, uint32_t c, uint32_t d) {
    return (b & c) | (d & (b | c));
}

// Round I. The working variables rotate one place per round; instead of moving them, the
// caller passes them in rotated positions, so five rounds in a row need no register moves.
template <size_t I>
inline void roundStep(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t* w) {
    if constexpr (I < 20) {
        e += rotl32(a, 5) + choose(b, c, d) + 0x5a827999 + word<I>(w);
    } else if constexpr (I < 40) {
        e += rotl32(a, 5) + parity(b, c, d) + 0x6ed9eba1 + word<I>(w);
    } else if constexpr (I < 60) {
        e += rotl32(a, 5) + majority(b, c, d) + 0x8f1bbcdc + word<I>(w);
    } else {
        e += rotl32(a, 5) + parity(b, c, d) + 0xca62c1d6 + word<I>(w);
    }
    b = rotl32(b, 30);
}

template <size_t... J>
inline void allRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w,
                      std::index_sequence<J...>) {
    ((roundStep<5 * J>(a, b, c, d, e, w), roundStep<5 * J + 1>(e, a, b, c, d, w),
      roundStep<5 * J + 2>(d, e, a, b, c, w), roundStep<5 * J + 3>(c, d, e, a, b, w),
      roundStep<5 * J + 4>(b, c, d, e, a, w)),
     ...);
}

void sha1CompressPortable(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    for (; count > 0; --count, blocks += kSha1Block) {
        uint32_t w[16];
        for (size_t i = 0; i < 16; ++i) {
            w[i] = loadBe32(blocks + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        allRounds(a, b, c, d, e, w, std::make_index_sequence<16>{});
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// libcrypto's SHA-1 update, started from our chaining state with nothing buffered, runs its
// block function straight over all the whole blocks (with the SHA extensions where the
// processor has them). Only the chaining words are taken back; the length stays ours.
void sha1CompressLibcrypto(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    SHA_CTX c{};
    c.h0 = state[0];
    c.h1 = state[1];
    c.h2 = state[2];
    c.h3 = state[3];
    c.h4 = state[4];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA1_Update(&c, blocks, size_t(count * kSha1Block));
#pragma GCC diagnostic pop
    state[0] = c.h0;
    state[1] = c.h1;
    state[2] = c.h2;
    state[3] = c.h3;
    state[4] = c.h4;
}

void sha1Compress(uint32_t* state, const uint8_t* blocks, uint64_t count) {
    if (utils::hashPath() == utils::HashPath::Portable) {
        sha1CompressPortable(state, blocks, count);
    } else {
        sha1CompressLibcrypto(state, blocks, count);
    }
}

}  // namespace

void sha1_init(sha1_context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->buffered = 0;
    ctx->blocks = 0;
}

void sha1_update(sha1_context* ctx, const void* data, uint64_t length) {
    ctx->buffered = absorbBlocks<kSha1Block>(ctx->buffer, size_t(ctx->buffered), data, length,
                                             [ctx](const uint8_t* blocks, uint64_t count) {
                                                 sha1Compress(ctx->state, blocks, count);
                                                 ctx->blocks += count;
                                             });
}

void sha1_final(sha1_context* ctx) {
    const uint64_t bits = ctx->blocks * 512 + ctx->buffered * 8;
    const size_t buffered = size_t(ctx->buffered);
    uint8_t* buffer = ctx->buffer;
    padForLength64(buffer, buffered,
                   [ctx](const uint8_t* block) { sha1Compress(ctx->state, block, 1); });
    storeBe64(buffer + 56, bits);
    sha1Compress(ctx->state, buffer, 1);
    ctx->buffered = 0;
}

const uint8_t* sha1_digest(sha1_context* ctx) {
    for (size_t i = 0; i < 5; ++i) {
        storeBe32(ctx->buffer + 4 * i, ctx->state[i]);
    }
    return ctx->buffer;
}
