#pragma once
// SHA-1 and SHA-256 digests in the streaming form: Init, any number of Updates, Final.
//
// A context holds a digest state from Init until Final, which writes the digest and
// releases the state; every successful Init must therefore be followed by a Final, even
// when the caller no longer wants the result. Update and Final on a context whose Init
// failed, or after its Final, return 0 and write nothing. The functions return 1 on
// success and 0 on failure. A context belongs to one thread at a time.

#include <cstdint>

extern "C" {

typedef std::uint32_t CC_LONG;

enum : unsigned {
    CC_SHA1_DIGEST_LENGTH = 20,
    CC_SHA256_DIGEST_LENGTH = 32,
};

typedef struct CC_SHA1state_st {
    void* state;
} CC_SHA1_CTX;

typedef struct CC_SHA256state_st {
    void* state;
} CC_SHA256_CTX;

int CC_SHA1_Init(CC_SHA1_CTX* c);
int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, CC_LONG len);
int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c);

int CC_SHA256_Init(CC_SHA256_CTX* c);
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len);
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c);

}  // extern "C"
