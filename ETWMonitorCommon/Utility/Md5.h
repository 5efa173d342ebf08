#pragma once
// MD5 (RFC 1321) over a caller-owned context, for the older formats that still use it.
// No allocation; one thread per context at a time.
//
// Usage: md5_init (or md5_init_from_state), any number of md5_update, md5_final. The context
// must be initialised again before it hashes another message. Results: 0 success, 1 a
// required pointer is null, 2 the output buffer is shorter than the 16-byte digest (nothing
// is written then).

#include <cstdint>

struct md5_context {
    uint32_t state[4];  // A, B, C, D
    uint32_t bitsLow;   // message length in bits, low word
    uint32_t bitsHigh;  // ... and high word
    uint8_t buffer[64];
};

int32_t md5_init(md5_context* ctx);
// Starts from a chaining state given as the four 32-bit words A, B, C, D in memory order;
// the length counts from zero.
int32_t md5_init_from_state(md5_context* ctx, const void* state);
// Trusts its arguments: `data` may be null only when `length` is 0.
void md5_update(md5_context* ctx, const void* data, uint64_t length);
int32_t md5_final(md5_context* ctx, uint8_t* output, uint64_t outputLength);
