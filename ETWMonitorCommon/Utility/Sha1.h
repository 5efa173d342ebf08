#pragma once
// SHA-1 (FIPS 180-4) over a caller-owned context. SHA-1 is how executables, modules and
// rule hashes are identified throughout the agent, so this is a hot path; it never
// allocates and makes no argument checks. One thread per context at a time.
//
// A complete hash: sha1_init, any number of sha1_update, sha1_final, then sha1_digest and
// a copy of its 20 bytes. The context must be initialised again before another message.

#include <cstdint>

struct sha1_context {
    uint32_t state[5];   // h0 to h4
    uint64_t buffered;   // bytes waiting in `buffer`
    uint64_t blocks;     // 64-byte blocks hashed so far
    uint8_t buffer[64];  // after sha1_digest its first 20 bytes hold the digest
};

void sha1_init(sha1_context* ctx);
// `data` may be null only when `length` is 0.
void sha1_update(sha1_context* ctx, const void* data, uint64_t length);
// Appends the padding and the bit length and hashes the last one or two blocks.
void sha1_final(sha1_context* ctx);
// Writes h0 to h4 big-endian into the first 20 bytes of the context's buffer and returns
// them; valid until the context is used again.
const uint8_t* sha1_digest(sha1_context* ctx);
