#pragma once
// The SHA-3 family and the SHAKE extendable-output functions (FIPS 202) over one
// caller-owned context. The init fixes rate and domain byte; the caller pairs it with the
// matching final. No allocation; one thread per context at a time.
//
// Life of a context: a fixed-size final (sha3_224_final ... sha3_512_final) returns the
// context to its freshly initialised state, so it can hash the next message at once. A SHAKE
// final leaves it squeezing: the next SHAKE final continues the same output stream, and the
// next update starts a new message of the same variant.
//
// Results: 0 success, 1 a required pointer is null (data may be null when the length is 0),
// 2 the output buffer is shorter than the digest (for SHAKE: an output length of 0). A failed
// call changes neither the context nor the output; a longer output receives only the digest.

#include <cstdint>

struct sha3_context {
    uint64_t lanes[25];  // Keccak state, 200 bytes, absorbed and squeezed little-endian
    uint32_t rate;       // bytes per block
    uint32_t position;   // bytes used of the current block
    uint8_t domain;      // 0x06 for SHA-3, 0x1F for SHAKE
    uint8_t squeezing;   // set by the first final after absorbing
};

int32_t sha3_224_init(sha3_context* ctx);
int32_t sha3_256_init(sha3_context* ctx);
int32_t sha3_384_init(sha3_context* ctx);
int32_t sha3_512_init(sha3_context* ctx);
int32_t shake128_init(sha3_context* ctx);
int32_t shake256_init(sha3_context* ctx);

int32_t sha3_update(sha3_context* ctx, const void* data, uint64_t length);
// The same absorb under each variant's name.
int32_t sha3_224_update(sha3_context* ctx, const void* data, uint64_t length);
int32_t sha3_256_update(sha3_context* ctx, const void* data, uint64_t length);
int32_t sha3_384_update(sha3_context* ctx, const void* data, uint64_t length);
int32_t sha3_512_update(sha3_context* ctx, const void* data, uint64_t length);
int32_t shake128_update(sha3_context* ctx, const void* data, uint64_t length);
int32_t shake256_update(sha3_context* ctx, const void* data, uint64_t length);

int32_t sha3_224_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha3_256_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha3_384_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha3_512_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);
// Writes the next `outputLength` bytes of the output stream.
int32_t shake128_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t shake256_final(sha3_context* ctx, uint8_t* output, uint64_t outputLength);

// One-shot forms on a context of their own.
int32_t sha3_224(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha3_256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha3_384(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha3_512(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t shake128(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t shake256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
