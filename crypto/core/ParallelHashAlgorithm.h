#pragma once
// `ParallelHashAlgorithm`: one stream of data fed to several hash algorithms at once (a
// signed message whose digest algorithm is known only once its signature has been read).
//
// Members are created from a list of algorithm ids, kept in that order (duplicates too) and
// shared through `CountedPtr`. `Initialize`, `HashCore` and `TransformFinalBlock` go to every
// member in order; after the final block, `findHash` and `copyHash` read the digest of the
// first member of an id. Like every algorithm object it belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"

class ParallelHashAlgorithm final : public IHashAlgorithm {
public:
    // Filled by `init`; empty when memory runs out or `init` fails.
    static CountedPtr<ParallelHashAlgorithm> create(std::span<const uint32_t> ids) noexcept;

    // Adds one member per id, in order. False for an empty list and at the first id that
    // gives no algorithm (unknown, or out of memory); members added before it stay.
    bool init(std::span<const uint32_t> ids) noexcept;

    void Initialize() override;
    void HashCore(const unsigned char* data, size_t offset, size_t count) override;
    void TransformFinalBlock(const unsigned char* data, size_t offset, size_t count) override;

    // The digest and its size from the first member of `id`; false when `hash` is null or no
    // member has that id. `size` may be null.
    bool findHash(uint32_t id, const unsigned char** hash, uint32_t* size) noexcept;
    // Copies the digest of the first member of `id` into `output`; false when there is none
    // or it cannot be stored.
    bool copyHash(uint32_t id, ByteArray& output) noexcept;

private:
    HashAlgorithm* member(uint32_t id) noexcept;

    CArrayNoThrow<CountedPtr<HashAlgorithm>, CountedPtr<HashAlgorithm> const&> members_;
};
