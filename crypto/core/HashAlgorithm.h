#pragma once
// The hash algorithms of the cryptography library: one interface (initialise, absorb,
// finish), a class per family over the utility library's hash primitives, the numeric
// algorithm ids that records and look-ups across the library use, and a factory by id.
//
// Ids and digest sizes: 1 MD2 (16), 2 MD5 (16), 3 SHA-1 (20), 4 SHA-224 (28), 5 SHA-256
// (32), 6 SHA-384 (48), 7 SHA-512 (64), 8 SHA-512/256 (32), 9 SHA3-224 (28), 10 SHA3-256 (32),
// 11 SHA3-384 (48), 12 SHA3-512 (64); 0 is no algorithm.
//
// Life of an object: constructed ready to absorb; `HashCore` any number of times;
// `TransformFinalBlock` finishes and makes the digest readable through `GetHash` (the bytes
// stay owned by the object until its next use); `Initialize` starts the next message.
// Nothing reports errors: a null data pointer absorbs nothing, an unknown SHA-2 or SHA-3
// variant makes an inert object of id 0 and size 0, and the factory answers an empty pointer
// for an unknown id or when memory runs out. An object holds one message's running state and
// belongs to one thread at a time; `CountedPtr` shares only its ownership.

#include <cstddef>
#include <cstdint>

#include "ETWMonitorCommon/Utility/Md2.h"
#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/Sha2.h"
#include "ETWMonitorCommon/Utility/Sha3.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"

class IHashAlgorithm {
public:
    virtual ~IHashAlgorithm() = default;
    // Back to the starting state, for the next message.
    virtual void Initialize() = 0;
    // Absorbs the `count` bytes at data + offset.
    virtual void HashCore(const unsigned char* data, size_t offset, size_t count) = 0;
    // Absorbs the bytes (only when `count` is not 0), then finishes the message.
    virtual void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) = 0;
};

class HashAlgorithm : public IHashAlgorithm {
public:
    // The digest after `TransformFinalBlock`; before it, zeros or the previous digest (for
    // SHA-1, the running state words).
    virtual const unsigned char* GetHash() = 0;
    virtual uint32_t GetHashSize() const = 0;
    virtual uint32_t GetAlgorithmId() const = 0;
};

// MD2 and MD5: primitives whose final writes the 16-byte digest into the object's buffer.
template <typename Context, int32_t (*Init)(Context*),
          void (*Update)(Context*, const void*, uint64_t),
          int32_t (*Final)(Context*, uint8_t*, uint64_t), uint32_t Id>
class Digest16HashAlgorithm : public HashAlgorithm {
public:
    Digest16HashAlgorithm() noexcept { Init(&context_); }

    void Initialize() override { Init(&context_); }
    void HashCore(const unsigned char* data, size_t offset, size_t count) override {
        if (data != nullptr) {
            Update(&context_, data + offset, count);
        }
    }
    void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) override {
        if (count > 0) {
            HashCore(data, offset, count);
        }
        Final(&context_, digest_, sizeof(digest_));
    }
    const unsigned char* GetHash() override { return digest_; }
    uint32_t GetHashSize() const override { return sizeof(digest_); }
    uint32_t GetAlgorithmId() const override { return Id; }

protected:
    Context context_;
    unsigned char digest_[16] = {};
};

class HashAlgorithmMD2 final
    : public Digest16HashAlgorithm<md2_context, md2_init, md2_update, md2_final, 1> {
public:
    // Leaves no message state behind.
    ~HashAlgorithmMD2() override { md2_init(&context_); }
};

class HashAlgorithmMD5 final
    : public Digest16HashAlgorithm<md5_context, md5_init, md5_update, md5_final, 2> {};

// The digest lives in the context, which writes it from its state words on `GetHash`.
class HashAlgorithmSHA1 final : public HashAlgorithm {
public:
    HashAlgorithmSHA1() noexcept;

    void Initialize() override;
    void HashCore(const unsigned char* data, size_t offset, size_t count) override;
    void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) override;
    const unsigned char* GetHash() override;
    uint32_t GetHashSize() const override { return 20; }
    uint32_t GetAlgorithmId() const override { return 3; }

private:
    sha1_context context_;
};

// Variants 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512, 5 SHA-512/256 (ids 4 to 8).
class HashAlgorithmSHA2 final : public HashAlgorithm {
public:
    explicit HashAlgorithmSHA2(uint32_t variant) noexcept;

    void Initialize() override;
    void HashCore(const unsigned char* data, size_t offset, size_t count) override;
    void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) override;
    const unsigned char* GetHash() override { return digest_; }
    uint32_t GetHashSize() const override;
    uint32_t GetAlgorithmId() const override { return algorithmId_; }

private:
    void Absorb256(const unsigned char* bytes, size_t count);
    void Absorb512(const unsigned char* bytes, size_t count);

    // Chosen once per message rather than switched on the variant for every block of data.
    void (HashAlgorithmSHA2::*absorb_)(const unsigned char*, size_t) = nullptr;
    uint8_t algorithmId_ = 0;
    sha256_context context256_;
    sha512_context context512_;
    uint32_t variant_;
    unsigned char digest_[64] = {};
};

// Variants 1 SHA3-224, 2 SHA3-256, 3 SHA3-384, 4 SHA3-512 (ids 9 to 12).
class HashAlgorithmSHA3 final : public HashAlgorithm {
public:
    explicit HashAlgorithmSHA3(uint32_t variant) noexcept;

    void Initialize() override;
    void HashCore(const unsigned char* data, size_t offset, size_t count) override;
    void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) override;
    const unsigned char* GetHash() override { return digest_; }
    uint32_t GetHashSize() const override;
    uint32_t GetAlgorithmId() const override { return algorithmId_; }

private:
    void Absorb(const unsigned char* bytes, size_t count);

    sha3_context context_;
    unsigned char digest_[64] = {};
    void (HashAlgorithmSHA3::*absorb_)(const unsigned char*, size_t) = nullptr;
    uint8_t algorithmId_ = 0;
    uint32_t variant_;
};

// A new algorithm of id 1 to 12, ready to absorb; empty for any other id or when memory runs
// out.
CountedPtr<HashAlgorithm> createHashAlgorithm(uint32_t id) noexcept;
// The digest size of id 1 to 12, else 0.
uint32_t getHashSizeForId(uint32_t id) noexcept;
// Initialises, hashes the `count` bytes at data + offset as one message and answers the
// digest (owned by the algorithm, valid until its next use). Null, without touching the
// algorithm, for null data or a null algorithm.
const unsigned char* computeHash(HashAlgorithm* algorithm, const unsigned char* data, size_t offset,
                                 size_t count) noexcept;
// Hashes the input's whole view as one message into `output`; false when the input has no
// storage (nothing is hashed then) or the digest cannot be stored.
bool hashByteArray(HashAlgorithm& algorithm, const ByteArray& input, ByteArray& output) noexcept;
// Copies the current digest into `output` (after `TransformFinalBlock`).
bool copyHashTo(HashAlgorithm& algorithm, ByteArray& output) noexcept;
