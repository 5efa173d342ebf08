/*
 * Computes several digests over a single pass of the data by forwarding each call to a list of
 * hash objects. `create` hands out an object only once `init` has filled the list for the whole id
 * list. From then on the three message calls walk the list in order, and both digest look-ups go
 * through `member`. A digest is meaningful only after `TransformFinalBlock`, and `Initialize` must
 * come before the next message.
 */
#include "crypto/core/ParallelHashAlgorithm.h"

CountedPtr<ParallelHashAlgorithm> ParallelHashAlgorithm::create(
    std::span<const uint32_t> ids) noexcept {
    CountedPtr<ParallelHashAlgorithm> algorithm = RefCountObj<ParallelHashAlgorithm>::create();
    if (!algorithm || !algorithm->init(ids)) {
        return {};
    }
    return algorithm;
}

bool ParallelHashAlgorithm::init(std::span<const uint32_t> ids) noexcept {
    if (ids.empty()) {
        return false;
    }
    for (const uint32_t id : ids) {
        const CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(id);
        if (!algorithm || !members_.add(algorithm)) {
            return false;
        }
    }
    return true;
}

void ParallelHashAlgorithm::Initialize() {
    for (CountedPtr<HashAlgorithm>& algorithm : members_) {
        algorithm->Initialize();
    }
}

void ParallelHashAlgorithm::HashCore(const unsigned char* data, size_t offset, size_t count) {
    for (CountedPtr<HashAlgorithm>& algorithm : members_) {
        algorithm->HashCore(data, offset, count);
    }
}

void ParallelHashAlgorithm::TransformFinalBlock(const unsigned char* data, size_t offset,
                                                size_t count) {
    for (CountedPtr<HashAlgorithm>& algorithm : members_) {
        algorithm->TransformFinalBlock(data, offset, count);
    }
}

bool ParallelHashAlgorithm::findHash(uint32_t id, const unsigned char** hash,
                                     uint32_t* size) noexcept {
    // A null `hash` skips the look-up, so the write below has a valid target; on false, neither
    // output is touched.
    HashAlgorithm* algorithm = hash != nullptr ? member(id) : nullptr;
    if (algorithm == nullptr) {
        return false;
    }
    *hash = algorithm->GetHash();
    if (size != nullptr) {
        *size = algorithm->GetHashSize();
    }
    return true;
}

bool ParallelHashAlgorithm::copyHash(uint32_t id, ByteArray& output) noexcept {
    HashAlgorithm* algorithm = member(id);
    return algorithm != nullptr && copyHashTo(*algorithm, output);
}

HashAlgorithm* ParallelHashAlgorithm::member(uint32_t id) noexcept {
    // With ids 5, 3, 5 a look-up of 5 stops at the first; both absorbed the same bytes, so the
    // duplicate's digest is equal.
    for (CountedPtr<HashAlgorithm>& algorithm : members_) {
        if (algorithm->GetAlgorithmId() == id) {
            return algorithm.get();
        }
    }
    return nullptr;
}
