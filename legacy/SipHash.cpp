#include "legacy/SipHash.h"

#include <stdlib.h>

namespace {

std::uint64_t sipRotate(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = sipRotate(v1, 13);
    v1 ^= v0;
    v0 = sipRotate(v0, 32);
    v2 += v3;
    v3 = sipRotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sipRotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sipRotate(v1, 17);
    v1 ^= v2;
    v2 = sipRotate(v2, 32);
}

SipHashKey sipDrawKey() {
    SipHashKey key{};
    // arc4random_buf does not fail: it ends the process when the system has no entropy.
    arc4random_buf(&key, sizeof key);
    return key;
}

}  // namespace

const SipHashKey& ProcessSipHashKey() {
    static const SipHashKey key = sipDrawKey();
    return key;
}

SipHasher::SipHasher(const SipHashKey& key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher::add(const void* bytes, std::size_t length) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        add(at[i]);
    }
}

void SipHasher::compress(std::uint64_t word) {
    v3_ ^= word;
    sipRound(v0_, v1_, v2_, v3_);
    sipRound(v0_, v1_, v2_, v3_);
    v0_ ^= word;
}

std::uint64_t SipHasher::finish() const {
    SipHasher last = *this;
    const std::uint64_t word = pending_ | (length_ << 56);
    last.compress(word);
    last.v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        sipRound(last.v0_, last.v1_, last.v2_, last.v3_);
    }
    return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
}
