#pragma once
// The SHA-2 family (FIPS 180-4) over caller-owned contexts: SHA-224 and SHA-256 share
// `sha256_context`; SHA-384, SHA-512 and SHA-512/256 share `sha512_context`. The init fixes
// the variant and the caller pairs it with the matching final. No allocation; one thread
// per context at a time; the context must be initialised again after a final.
//
// Results: 0 success, 1 a required pointer is null (the data pointer counts as required even
// when the length is 0), 2 the output buffer is shorter than the digest. A failed call
// changes neither the context nor the output; a longer output receives only the digest.

#include <cstdint>

struct sha256_context {
    uint64_t hashed;      // bytes hashed in whole blocks
    uint64_t buffered;    // bytes waiting in `buffer`
    uint8_t buffer[128];  // two blocks: room for the padding
    uint32_t state[8];
};

struct sha512_context {
    uint64_t hashed;
    uint64_t buffered;
    uint8_t buffer[256];
    uint64_t state[8];
};

int32_t sha224_init(sha256_context* ctx);
int32_t sha256_init(sha256_context* ctx);
int32_t sha256_update(sha256_context* ctx, const void* data, uint64_t length);
int32_t sha224_final(sha256_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha256_final(sha256_context* ctx, uint8_t* output, uint64_t outputLength);

int32_t sha384_init(sha512_context* ctx);
int32_t sha512_init(sha512_context* ctx);
int32_t sha512_256_init(sha512_context* ctx);
int32_t sha512_update(sha512_context* ctx, const void* data, uint64_t length);
int32_t sha384_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha512_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength);
int32_t sha512_256_final(sha512_context* ctx, uint8_t* output, uint64_t outputLength);

// One-shot forms.
int32_t sha224(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha384(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha512(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);
int32_t sha512_256(const void* data, uint64_t length, uint8_t* output, uint64_t outputLength);

// SHA-512's initial hash value (FIPS 180-4, 5.3.5), for a hash that keeps its own state.
inline constexpr uint64_t kSha512InitialHash[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The SHA-512 block function alone: `count` whole 128-byte blocks into the eight chaining words.
// It is always our own portable code, whatever `utils::hashPath()` says: for a hash that keeps
// its own state and is to be ours on every path, never libcrypto's (the Ed25519 module's,
// crypto/Ed25519Hash.h).
void sha512_blocks(uint64_t state[8], const uint8_t* blocks, uint64_t count);
