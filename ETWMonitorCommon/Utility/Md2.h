#pragma once
// MD2 (RFC 1319) over a caller-owned context. Kept for the older formats that still name it;
// nothing new should choose it. No allocation; one thread per context at a time.
//
// Usage: md2_init, any number of md2_update, md2_final. The context must be initialised
// again before it hashes another message. Results: 0 success, 1 a required pointer is null,
// 2 the output buffer is shorter than the 16-byte digest (nothing is written then).

#include <cstdint>

struct md2_context {
    uint8_t state[16];
    uint8_t checksum[16];
    uint8_t buffer[16];
    uint32_t buffered;  // 0 to 15
};

int32_t md2_init(md2_context* ctx);
// Trusts its arguments: `data` may be null only when `length` is 0.
void md2_update(md2_context* ctx, const void* data, uint64_t length);
int32_t md2_final(md2_context* ctx, uint8_t* output, uint64_t outputLength);
