/*
 * Computes the SHA-2 digests from one set of templates, so each exported hash function only
 * supplies a traits type, a starting state or a digest size. Data goes from update through
 * absorbBlocks, which hands whole blocks to compress and keeps the rest in the context's buffer;
 * finish pads that rest, compresses it and writes the leading state words. compress picks the
 * portable rounds or libcrypto, and both work on the context's own chaining words, so neither
 * keeps anything between calls. Each message needs init, then its updates, then one final, because
 * finish leaves the context's count unusable for more data.
 */
#include "ETWMonitorCommon/Utility/Sha2.h"

#include <openssl/sha.h>

#include <cstring>
#include <type_traits>

#include "ETWMonitorCommon/Utility/HashDetail.h"
#include "ETWMonitorCommon/Utility/HashPath.h"

namespace {

using namespace utils::hash_detail;

// Each entry equals the upper 32 bits of the kK512 entry at the same index: 0x428a2f98 here,
// 0x428a2f98d728ae22 there. Round i adds entry i, so the order matters too.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// What differs between the two halves of the family: word type, rotation amounts, round
// constants and the block-level byte order helpers.
struct Traits256 {
    using Word = uint32_t;
    static constexpr size_t kBlock = 64;
    // Must be a multiple of 8, since compressPortable does eight rounds per loop pass: 8 passes
    // here, 10 for Traits512.
    static constexpr size_t kRounds = 64;
    static constexpr const uint32_t* kK = kK256;
    static Word load(const uint8_t* p) { return loadBe32(p); }
    static void store(uint8_t* p, Word v) { storeBe32(p, v); }
    static Word bigSigma0(Word x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
    static Word bigSigma1(Word x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
    static Word smallSigma0(Word x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
    static Word smallSigma1(Word x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }
};

// The templates reach these members only through T, so both traits need the same names.
// compressLibcrypto treats every type other than Traits256 as this one; a third traits type would
// need its own branch there.
struct Traits512 {
    using Word = uint64_t;
    static constexpr size_t kBlock = 128;
    static constexpr size_t kRounds = 80;
    static constexpr const uint64_t* kK = kK512;
    static Word load(const uint8_t* p) { return loadBe64(p); }
    static void store(uint8_t* p, Word v) { storeBe64(p, v); }
    static Word bigSigma0(Word x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
    static Word bigSigma1(Word x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
    static Word smallSigma0(Word x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
    static Word smallSigma1(Word x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }
};

// One round with the working variables passed in rotated positions, so that eight calls
// in a row need no register shuffling.
template <typename T, typename W = typename T::Word>
inline void roundStep(W a, W b, W c, W& d, W e, W f, W g, W& h, W k, W w) {
    // The term g ^ (e & (f ^ g)) takes a bit from f where e has a 1 and from g where it has a 0: e
    // = 1100, f = 1010, g = 0110 gives 1010.
    const W t1 = h + T::bigSigma1(e) + (g ^ (e & (f ^ g))) + k + w;
    const W t2 = T::bigSigma0(a) + ((a & b) | (c & (a | b)));
    // Only d and h change. In the next call they arrive as e and a, because the caller shifts the
    // argument list by one.
    d += t1;
    h = t1 + t2;
}

template <typename T>
void compressPortable(typename T::Word* state, const uint8_t* blocks, uint64_t count) {
    using W = typename T::Word;
    for (; count > 0; --count, blocks += T::kBlock) {
        W w[T::kRounds];
        for (size_t i = 0; i < 16; ++i) {
            w[i] = T::load(blocks + sizeof(W) * i);
        }
        // Starts at 16 because each word reaches back sixteen places: w[16] is built from w[14],
        // w[9], w[1] and w[0].
        for (size_t i = 16; i < T::kRounds; ++i) {
            w[i] = T::smallSigma1(w[i - 2]) + w[i - 7] + T::smallSigma0(w[i - 15]) + w[i - 16];
        }
        W a = state[0], b = state[1], c = state[2], d = state[3];
        W e = state[4], f = state[5], g = state[6], h = state[7];
        // After eight calls every variable is back in its first role, so the loop can repeat and
        // the sums below can pair a with state[0].
        for (size_t i = 0; i < T::kRounds; i += 8) {
            roundStep<T>(a, b, c, d, e, f, g, h, T::kK[i + 0], w[i + 0]);
            roundStep<T>(h, a, b, c, d, e, f, g, T::kK[i + 1], w[i + 1]);
            roundStep<T>(g, h, a, b, c, d, e, f, T::kK[i + 2], w[i + 2]);
            roundStep<T>(f, g, h, a, b, c, d, e, T::kK[i + 3], w[i + 3]);
            roundStep<T>(e, f, g, h, a, b, c, d, T::kK[i + 4], w[i + 4]);
            roundStep<T>(d, e, f, g, h, a, b, c, T::kK[i + 5], w[i + 5]);
            roundStep<T>(c, d, e, f, g, h, a, b, T::kK[i + 6], w[i + 6]);
            roundStep<T>(b, c, d, e, f, g, h, a, T::kK[i + 7], w[i + 7]);
        }
        // The result is added to the old state, not stored over it, which chains this block to the
        // ones before.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// libcrypto's SHA-256 and SHA-512 updates, started from our chaining state with nothing
// buffered, run their block functions straight over all the whole blocks (with the SHA
// extensions or vector code the processor offers). Only the eight chaining words are taken
// back; the length and the variant stay ours, so SHA-224, SHA-384 and SHA-512/256 come along.
template <typename T>
void compressLibcrypto(typename T::Word* state, const uint8_t* blocks, uint64_t count) {
    const size_t bytes = size_t(count * T::kBlock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if constexpr (std::is_same_v<T, Traits256>) {
        // Zero-initialising sets libcrypto's count of buffered bytes to 0; any other value would
        // make the update try to complete a partial block first. Its length fields are not carried
        // over, as its final is never called.
        SHA256_CTX c{};
        std::memcpy(c.h, state, sizeof(c.h));
        SHA256_Update(&c, blocks, bytes);
        std::memcpy(state, c.h, sizeof(c.h));
    } else {
        // The digest length in this context also stays 0; only libcrypto's final reads it, so the
        // chaining words are unaffected.
        SHA512_CTX c{};
        std::memcpy(c.h, state, sizeof(c.h));
        SHA512_Update(&c, blocks, bytes);
        std::memcpy(state, c.h, sizeof(c.h));
    }
#pragma GCC diagnostic pop
}

// The path is looked up on each call, not once per message. Both branches read and leave the state
// as native words, so a message whose blocks took different paths would still get the same digest.
template <typename T>
void compress(typename T::Word* state, const uint8_t* blocks, uint64_t count) {
    if (utils::hashPath() == utils::HashPath::Portable) {
        compressPortable<T>(state, blocks, count);
    } else {
        compressLibcrypto<T>(state, blocks, count);
    }
}

// The array reference fixes `initial` at eight words, so the copy fills the state exactly: 32 or
// 64 bytes. The buffer is not cleared, because buffered = 0 already marks its content as unused.
template <typename T, typename Context>
int32_t init(Context* ctx, const typename T::Word (&initial)[8]) {
    if (ctx == nullptr) {
        return 1;
    }
    ctx->hashed = 0;
    ctx->buffered = 0;
    std::memcpy(ctx->state, initial, sizeof(ctx->state));
    return 0;
}

// `hashed` grows only by whole blocks, so hashed + buffered is the message length so far. After
// 100 bytes into a fresh SHA-256 context, hashed is 64 and buffered 36.
template <typename T, typename Context>
int32_t update(Context* ctx, const void* data, uint64_t length) {
    if (ctx == nullptr || data == nullptr) {
        return 1;
    }
    ctx->buffered = absorbBlocks<T::kBlock>(ctx->buffer, size_t(ctx->buffered), data, length,
                                            [ctx](const uint8_t* blocks, uint64_t count) {
                                                compress<T>(ctx->state, blocks, count);
                                                ctx->hashed += count * T::kBlock;
                                            });
    return 0;
}

// Both checks come before the first write to the context, so after a result of 2 the caller can
// try again with a larger output.
template <typename T, typename Context>
int32_t finish(Context* ctx, uint8_t* output, uint64_t outputLength, size_t digestSize) {
    if (ctx == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength < digestSize) {
        return 2;
    }
    using W = typename T::Word;
    constexpr size_t kLengthField = 2 * sizeof(W);  // 64 or 128 bits, big-endian
    const size_t buffered = size_t(ctx->buffered);
    // From here `hashed` counts bits, not bytes: a 3-byte message gives 24. Continuing without a
    // new init would mix the two units.
    ctx->hashed = (ctx->hashed + buffered) * 8;
    // The 0x80 byte and the length field must fit behind the data. In SHA-256, 55 waiting bytes
    // give 55 + 1 + 8 = 64, one block; 56 give 65 and need a second. With 128-byte blocks the
    // limit is 111.
    const size_t blocks = buffered + 1 + kLengthField > T::kBlock ? 2 : 1;
    const size_t padded = blocks * T::kBlock;
    ctx->buffer[buffered] = 0x80;
    // The buffer may still hold old message bytes, so all of it up to the end of the last block is
    // cleared, and the length is written afterwards. With 3 waiting bytes in SHA-256, 60 bytes are
    // zeroed.
    std::memset(ctx->buffer + buffered + 1, 0, padded - buffered - 1);
    storeBe64(ctx->buffer + padded - 8, ctx->hashed);  // upper bits of a 128-bit field stay 0
    compress<T>(ctx->state, ctx->buffer, blocks);
    ctx->buffered = 0;

    // Every digest size is a whole number of state words.
    for (size_t i = 0; i < digestSize / sizeof(W); ++i) {
        // SHA-224 writes 7 of its 8 words, SHA-384 writes 6 and SHA-512/256 writes 4; the
        // remaining words are dropped.
        T::store(output + sizeof(W) * i, ctx->state[i]);
    }
    return 0;
}

// Runs a whole hash on a stack context. Checking first means a short output is refused before any
// data is hashed, and lets the results of init and update be ignored: they fail only on null
// pointers.
template <typename T, typename Context>
int32_t oneShot(int32_t (*initFn)(Context*), size_t digestSize, const void* data, uint64_t length,
                uint8_t* output, uint64_t outputLength) {
    if (data == nullptr || output == nullptr) {
        return 1;
    }
    if (outputLength < digestSize) {
        return 2;
    }
    Context ctx;
    initFn(&ctx);
    update<T>(&ctx, data, length);
    return finish<T>(&ctx, output, outputLength, digestSize);
}

// These are the lower halves of the kInit384 words, such as 0xc1059ed8 from 0xcbbb9d5dc1059ed8.
// Starting elsewhere than kInit256 keeps a SHA-224 digest from being a shortened SHA-256 digest.
constexpr uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                  0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                  0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                  0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t kInit512_256[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                      0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                      0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};

}  // namespace

int32_t sha224_init(sha256_context* ctx) {
    return init<Traits256>(ctx, kInit224);
}
int32_t sha256_init(sha256_context* ctx) {
    return init<Traits256>(ctx, kInit256);
}
int32_t sha256_update(sha256_context* ctx, const void* data, uint64_t length) {
    return update<Traits256>(ctx, data, length);
}
// The context does not record its variant. After sha256_init this would still return 0, with the
// first 28 bytes of the SHA-256 digest.
int32_t sha224_final(sha256_context* ctx, uint8_t* output, uint64_t outputLength) {
    return finish<Traits256>(ctx, output, outputLength, 28);
}
int32_t sha256_final(sha256_context* ctx, uint8_t* output, uint64_t outputLength) {
    return finish<Traits256>(ctx, output, outputLength, 32);
}

int32_t sha384_init(sha512_context* ctx) {
    return init<Traits512>(ctx, kInit384);
}
int32_t sha512_init(sha512_context* ctx) {
    return init<Traits512>(ctx, kSha512InitialHash);
}
int32_t sha512_256_init(sha512_context* ctx) {
    return init<Traits512>(ctx, kInit512_256);
}
int32_t sha512_update(sha512_context* ctx, const void* data, uint64_t length) {
    return update<Traits512>(ctx, data, length);
}
int32_t sha384_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength) {
    return finish<Traits512>(ctx, output, outputLength, 48);
}
int32_t sha512_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength) {
    return finish<Traits512>(ctx, output, outputLength, 64);
}
int32_t sha512_256_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength) {
    return finish<Traits512>(ctx, output, outputLength, 32);
}

int32_t sha224(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot<Traits256>(sha224_init, 28, data, length, output, outputLength);
}
int32_t sha256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot<Traits256>(sha256_init, 32, data, length, output, outputLength);
}
int32_t sha384(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot<Traits512>(sha384_init, 48, data, length, output, outputLength);
}
int32_t sha512(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot<Traits512>(sha512_init, 64, data, length, output, outputLength);
}
int32_t sha512_256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength) {
    return oneShot<Traits512>(sha512_256_init, 32, data, length, output, outputLength);
}

// Calls compressPortable directly, since compress could pick libcrypto. Padding, length counting
// and the byte order of the output are left to the caller; a count of 0 leaves the state as it
// was.
void sha512_blocks(uint64_t state[8], const uint8_t* blocks, uint64_t count) {
    compressPortable<Traits512>(state, blocks, count);
}
