/*
 * Runs SHA-1 and SHA-256 through OpenSSL's EVP digests. Both algorithms share three helpers and
 * differ only in the EVP_MD chosen at Init; the context's single pointer carries the EVP_MD_CTX
 * from Init through the Updates to Final, and null there means no digest is running.
 */
#include "platform/CommonCrypto/CommonDigest.h"

#include <openssl/evp.h>

namespace {

int digestInit(void** state, const EVP_MD* md) {
    if (state == nullptr) {
        return 0;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        *state = nullptr;
        return 0;
    }
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        *state = nullptr;
        return 0;
    }
    *state = ctx;
    return 1;
}

// Null data is accepted when the length is zero, which adds nothing to the digest.
int digestUpdate(void* state, const void* data, CC_LONG len) {
    if (state == nullptr || (data == nullptr && len != 0)) {
        return 0;
    }
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, len) == 1 ? 1 : 0;
}

int digestFinal(unsigned char* md, void** state) {
    if (state == nullptr || *state == nullptr) {
        return 0;
    }
    // The pointer is cleared before anything can fail, so a second Final finds null and returns 0
    // instead of freeing the state twice.
    auto* ctx = static_cast<EVP_MD_CTX*>(*state);
    *state = nullptr;
    int ok = 0;
    // A null `md` skips the digest but still frees the state, which lets a caller abandon a
    // computation; the result is then 0.
    if (md != nullptr) {
        ok = EVP_DigestFinal_ex(ctx, md, nullptr) == 1 ? 1 : 0;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" {

int CC_SHA1_Init(CC_SHA1_CTX* c) {
    return digestInit(c == nullptr ? nullptr : &c->state, EVP_sha1());
}

int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, CC_LONG len) {
    return c == nullptr ? 0 : digestUpdate(c->state, data, len);
}

int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c) {
    return digestFinal(md, c == nullptr ? nullptr : &c->state);
}

int CC_SHA256_Init(CC_SHA256_CTX* c) {
    return digestInit(c == nullptr ? nullptr : &c->state, EVP_sha256());
}

int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len) {
    return c == nullptr ? 0 : digestUpdate(c->state, data, len);
}

int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c) {
    return digestFinal(md, c == nullptr ? nullptr : &c->state);
}

}  // extern "C"
