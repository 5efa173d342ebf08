/*
 * Computes MD2 digests block by block in a context the caller owns. md2_update hands its input to
 * absorbBlocks, which passes whole 16-byte blocks to md2Compress and leaves the rest in the
 * context's buffer. Each block changes both the state and a running checksum. md2_final pads the
 * last block, then hashes the checksum as one more block, so the state is the digest only after
 * that step.
 */
#include "ETWMonitorCommon/Utility/Md2.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/HashDetail.h"

namespace {

constexpr size_t kMd2Block = 16;
constexpr size_t kMd2Digest = 16;

// The permutation of 0..255 derived from the digits of pi (RFC 1319).
constexpr uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// The 48 working bytes are the state, the block and the XOR of the two. Eighteen rounds run over
// all of them.
void hashBlock(uint8_t* state, const uint8_t* block) {
    uint8_t x[48];
    std::memcpy(x, state, 16);
    std::memcpy(x + 16, block, 16);
    for (size_t i = 0; i < 16; ++i) {
        x[32 + i] = state[i] ^ block[i];
    }
    uint8_t t = 0;
    for (uint8_t round = 0; round < 18; ++round) {
        for (uint8_t& b : x) {
            // Each new byte selects the table entry for the next one, so the bytes must be handled
            // in order. The first byte of the first round is XORed with kPiSubst[0], which is 41.
            t = b ^= kPiSubst[t];
        }
        // The cast keeps the sum modulo 256, so it remains a valid index into the 256-entry table.
        t = uint8_t(t + round);
    }
    std::memcpy(state, x, 16);
}

// The corrected rule: each checksum byte is XORed with the S-box value. The original text of
// RFC 1319 said "set", which gives different digests from every published MD2.
void updateChecksum(uint8_t* checksum, const uint8_t* block) {
    // The chain starts from the last checksum byte of the previous block, which makes the checksum
    // depend on block order.
    uint8_t last = checksum[15];
    for (size_t i = 0; i < 16; ++i) {
        last = checksum[i] ^= kPiSubst[block[i] ^ last];
    }
}

void md2Compress(md2_context* ctx, const uint8_t* blocks, uint64_t count) {
    for (; count > 0; --count, blocks += kMd2Block) {
        hashBlock(ctx->state, blocks);
        updateChecksum(ctx->checksum, blocks);
    }
}

}  // namespace

int32_t md2_init(md2_context* ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    // All zeros is MD2's starting state and checksum, and also marks the buffer as empty.
    std::memset(ctx, 0, sizeof(*ctx));
    return 0;
}

void md2_update(md2_context* ctx, const void* data, uint64_t length) {
    ctx->buffered = uint32_t(utils::hash_detail::absorbBlocks<kMd2Block>(
        ctx->buffer, ctx->buffered, data, length,
        [ctx](const uint8_t* blocks, uint64_t count) { md2Compress(ctx, blocks, count); }));
}

int32_t md2_final(md2_context* ctx, uint8_t* output, uint64_t outputLength) {
    if (ctx == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength < kMd2Digest) {
        return 2;
    }
    // `buffered` is 0 to 15, so the padding is 1 to 16 bytes, each holding the padding's length: 3
    // buffered bytes get 13 bytes of value 13. A message that fills its last block gets a whole
    // block of 16s.
    const auto pad = uint8_t(kMd2Block - ctx->buffered);
    std::memset(ctx->buffer + ctx->buffered, pad, pad);
    md2Compress(ctx, ctx->buffer, 1);
    // The checksum must already cover the padded block, and it goes through hashBlock alone
    // because it isn't added to itself.
    hashBlock(ctx->state, ctx->checksum);
    std::memcpy(output, ctx->state, kMd2Digest);
    return 0;
}
