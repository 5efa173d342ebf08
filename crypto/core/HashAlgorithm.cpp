/*
 * Runs SHA-1, SHA-2 and SHA-3 behind one hashing interface and maps numeric ids to algorithm
 * objects and digest sizes. A message goes through Initialize, any number of HashCore calls, then
 * TransformFinalBlock, which absorbs a last piece and closes the digest that GetHash reads. SHA-2
 * and SHA-3 objects find their set-up, finishing step and digest size in a variant table. Ids
 * follow the order of those tables, so tables, factory switch and size list must change together.
 */
#include "crypto/core/HashAlgorithm.h"

#include <iterator>

namespace {

// Each final writes its digest at the start of the object's 64-byte buffer.
constexpr uint64_t kDigestCapacity = 64;

// A row must set init and final of the same family: Initialize tests init256, TransformFinalBlock
// tests final256, and each calls the 512 side unchecked when its test finds null.
struct Sha2AlgorithmVariant {
    uint32_t digestSize;
    // One of the two families is set: SHA-224 and SHA-256 run on 32-bit words, the others
    // on 64-bit words.
    int32_t (*init256)(sha256_context*);
    int32_t (*final256)(sha256_context*, uint8_t*, uint64_t);
    int32_t (*init512)(sha512_context*);
    int32_t (*final512)(sha512_context*, uint8_t*, uint64_t);
};

// Position fixes the variant and so the id: the first row is variant 1, id 4, and the last is
// variant 5, id 8. Moving a row changes which algorithm an id selects.
constexpr Sha2AlgorithmVariant kSha2AlgorithmVariants[] = {
    {28, sha224_init, sha224_final, nullptr, nullptr},
    {32, sha256_init, sha256_final, nullptr, nullptr},
    {48, nullptr, nullptr, sha384_init, sha384_final},
    {64, nullptr, nullptr, sha512_init, sha512_final},
    {32, nullptr, nullptr, sha512_256_init, sha512_256_final},
};

struct Sha3AlgorithmVariant {
    uint32_t digestSize;
    int32_t (*init)(sha3_context*);
    int32_t (*final)(sha3_context*, uint8_t*, uint64_t);
};

// Rows are variants 1 to 4, ids 9 to 12.
constexpr Sha3AlgorithmVariant kSha3AlgorithmVariants[] = {
    {28, sha3_224_init, sha3_224_final},
    {32, sha3_256_init, sha3_256_final},
    {48, sha3_384_init, sha3_384_final},
    {64, sha3_512_init, sha3_512_final},
};

// Variants count from 1; anything else has no entry.
template <typename Variant, size_t N>
const Variant* variantEntry(const Variant (&table)[N], uint32_t variant) {
    // Testing for 0 first keeps `variant - 1` from wrapping. With five rows, variant 5 gives
    // table[4] and variant 6 gives null.
    return variant >= 1 && variant <= N ? &table[variant - 1] : nullptr;
}

// By id; 0 and ids past the table have no algorithm.
constexpr uint32_t kHashSizeById[] = {0, 16, 16, 20, 28, 32, 48, 64, 32, 28, 32, 48, 64};

}  // namespace

HashAlgorithmSHA1::HashAlgorithmSHA1() noexcept {
    sha1_init(&context_);
}

void HashAlgorithmSHA1::Initialize() {
    sha1_init(&context_);
}

void HashAlgorithmSHA1::HashCore(const unsigned char* data, size_t offset, size_t count) {
    if (data != nullptr) {
        sha1_update(&context_, data + offset, count);
    }
}

void HashAlgorithmSHA1::TransformFinalBlock(const unsigned char* data, size_t offset,
                                            size_t count) {
    if (count > 0) {
        HashCore(data, offset, count);
    }
    // Runs also for count 0, so a message fed wholly through HashCore can be closed with an empty
    // last piece.
    sha1_final(&context_);
}

const unsigned char* HashAlgorithmSHA1::GetHash() {
    return sha1_digest(&context_);
}

// An unknown variant does not make construction fail: the object exists with algorithm id 0 and
// digest size 0.
HashAlgorithmSHA2::HashAlgorithmSHA2(uint32_t variant) noexcept : variant_(variant) {
    Initialize();
}

void HashAlgorithmSHA2::Initialize() {
    const Sha2AlgorithmVariant* entry = variantEntry(kSha2AlgorithmVariants, variant_);
    if (entry == nullptr) {
        // A null `absorb_` makes HashCore ignore its input, so an unknown variant never reaches a
        // context that was not set up.
        absorb_ = nullptr;
        algorithmId_ = 0;
        return;
    }
    if (entry->init256 != nullptr) {
        entry->init256(&context256_);
        absorb_ = &HashAlgorithmSHA2::Absorb256;
    } else {
        entry->init512(&context512_);
        absorb_ = &HashAlgorithmSHA2::Absorb512;
    }
    // The inverse of the factory's `id - 3`: variant 2 (SHA-256) gives id 5.
    algorithmId_ = static_cast<uint8_t>(3 + variant_);
}

void HashAlgorithmSHA2::HashCore(const unsigned char* data, size_t offset, size_t count) {
    if (data != nullptr && absorb_ != nullptr) {
        (this->*absorb_)(data + offset, count);
    }
}

void HashAlgorithmSHA2::TransformFinalBlock(const unsigned char* data, size_t offset,
                                            size_t count) {
    const Sha2AlgorithmVariant* entry = variantEntry(kSha2AlgorithmVariants, variant_);
    if (entry == nullptr) {
        return;
    }
    if (count > 0) {
        HashCore(data, offset, count);
    }
    if (entry->final256 != nullptr) {
        entry->final256(&context256_, digest_, kDigestCapacity);
    } else {
        entry->final512(&context512_, digest_, kDigestCapacity);
    }
}

uint32_t HashAlgorithmSHA2::GetHashSize() const {
    const Sha2AlgorithmVariant* entry = variantEntry(kSha2AlgorithmVariants, variant_);
    return entry != nullptr ? entry->digestSize : 0;
}

void HashAlgorithmSHA2::Absorb256(const unsigned char* bytes, size_t count) {
    sha256_update(&context256_, bytes, count);
}

void HashAlgorithmSHA2::Absorb512(const unsigned char* bytes, size_t count) {
    sha512_update(&context512_, bytes, count);
}

HashAlgorithmSHA3::HashAlgorithmSHA3(uint32_t variant) noexcept : variant_(variant) {
    Initialize();
}

void HashAlgorithmSHA3::Initialize() {
    const Sha3AlgorithmVariant* entry = variantEntry(kSha3AlgorithmVariants, variant_);
    if (entry == nullptr) {
        absorb_ = nullptr;
        algorithmId_ = 0;
        return;
    }
    entry->init(&context_);
    absorb_ = &HashAlgorithmSHA3::Absorb;
    // SHA-3 ids continue after the last SHA-2 id, 8, so variant 1 gives 9.
    algorithmId_ = static_cast<uint8_t>(8 + variant_);
}

void HashAlgorithmSHA3::HashCore(const unsigned char* data, size_t offset, size_t count) {
    if (data != nullptr && absorb_ != nullptr) {
        (this->*absorb_)(data + offset, count);
    }
}

void HashAlgorithmSHA3::TransformFinalBlock(const unsigned char* data, size_t offset,
                                            size_t count) {
    const Sha3AlgorithmVariant* entry = variantEntry(kSha3AlgorithmVariants, variant_);
    if (entry == nullptr) {
        return;
    }
    if (count > 0) {
        HashCore(data, offset, count);
    }
    entry->final(&context_, digest_, kDigestCapacity);
}

uint32_t HashAlgorithmSHA3::GetHashSize() const {
    const Sha3AlgorithmVariant* entry = variantEntry(kSha3AlgorithmVariants, variant_);
    return entry != nullptr ? entry->digestSize : 0;
}

void HashAlgorithmSHA3::Absorb(const unsigned char* bytes, size_t count) {
    sha3_update(&context_, bytes, count);
}

// The pointer is empty for an unknown id and also when memory runs out; getHashSizeForId tells the
// two apart, as it answers 0 just for ids without an algorithm.
CountedPtr<HashAlgorithm> createHashAlgorithm(uint32_t id) noexcept {
    switch (id) {
        case 1:
            return RefCountObj<HashAlgorithmMD2>::create();
        case 2:
            return RefCountObj<HashAlgorithmMD5>::create();
        case 3:
            return RefCountObj<HashAlgorithmSHA1>::create();
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            // Id 8 becomes variant 5, the SHA-512 form with a 32-byte digest.
            return RefCountObj<HashAlgorithmSHA2>::create(id - 3);
        case 9:
        case 10:
        case 11:
        case 12:
            return RefCountObj<HashAlgorithmSHA3>::create(id - 8);
        default:
            return {};
    }
}

// Needs no algorithm object. The list has 13 entries, so id 12 gives 64 and id 13 gives 0.
uint32_t getHashSizeForId(uint32_t id) noexcept {
    return id < std::size(kHashSizeById) ? kHashSizeById[id] : 0;
}

// Null data is refused even with count 0, so hashing an empty message takes a non-null pointer.
// Nothing is copied here: the answer is the algorithm's own pointer, to be read before the
// algorithm is used again or released.
const unsigned char* computeHash(HashAlgorithm* algorithm, const unsigned char* data, size_t offset,
                                 size_t count) noexcept {
    if (algorithm == nullptr || data == nullptr) {
        return nullptr;
    }
    algorithm->Initialize();
    algorithm->TransformFinalBlock(data, offset, count);
    return algorithm->GetHash();
}

// Fails for an array without storage, but an empty view that has storage is hashed as the empty
// message. The digest is complete before `output` is written, so both arguments may be one array;
// if they share storage, the write changes the input's bytes too.
bool hashByteArray(HashAlgorithm& algorithm, const ByteArray& input, ByteArray& output) noexcept {
    if (input.isNull()) {
        return false;
    }
    algorithm.Initialize();
    algorithm.TransformFinalBlock(input.data(), 0, static_cast<size_t>(input.length()));
    return copyHashTo(algorithm, output);
}

// Call after TransformFinalBlock. An unknown variant reports size 0, which `assignBytes` refuses,
// so the result is false and `output` keeps its view.
bool copyHashTo(HashAlgorithm& algorithm, ByteArray& output) noexcept {
    return output.assignBytes(algorithm.GetHashSize(), algorithm.GetHash());
}
