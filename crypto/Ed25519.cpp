#include "crypto/Ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace {

struct Ed25519KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Ed25519DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

int Ed25519Verify(const void* message, std::size_t length, const std::uint8_t* publicKey,
                  const std::uint8_t* signature) {
    if (publicKey == nullptr || signature == nullptr || (message == nullptr && length != 0)) {
        return -1;
    }
    if ((signature[kEd25519SignatureBytes - 1] & 0xE0) != 0) {
        return -1;
    }
    const std::unique_ptr<EVP_PKEY, Ed25519KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, kEd25519PublicKeyBytes));
    const std::unique_ptr<EVP_MD_CTX, Ed25519DigestFree> context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return -1;
    }
    // OpenSSL wants a non-null pointer even for the empty message.
    static const unsigned char kEmptyMessage = 0;
    const auto* bytes =
        message != nullptr ? static_cast<const unsigned char*>(message) : &kEmptyMessage;
    return EVP_DigestVerify(context.get(), signature, kEd25519SignatureBytes, bytes, length) == 1
               ? 0
               : -1;
}
