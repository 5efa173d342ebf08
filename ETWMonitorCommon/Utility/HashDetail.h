#pragma once
// Byte-order helpers and the block buffer shared by the digest implementations
// (Md2, Md5, Sha1, Sha2, Sha3). Internal to those files; nothing else includes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace utils::hash_detail {

inline uint32_t rotl32(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}
inline uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << n) | (x >> (64 - n));
}
inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << (64 - n));
}

inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t loadBe64(const uint8_t* p) {
    return (uint64_t(loadBe32(p)) << 32) | loadBe32(p + 4);
}
inline uint32_t loadLe32(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline uint64_t loadLe64(const uint8_t* p) {
    return (uint64_t(loadLe32(p + 4)) << 32) | loadLe32(p);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void storeBe64(uint8_t* p, uint64_t v) {
    storeBe32(p, uint32_t(v >> 32));
    storeBe32(p + 4, uint32_t(v));
}
inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Feeds `length` bytes through a block buffer holding `buffered` bytes: tops up the pending
// block and hashes it once full, then hands every further whole block to `compress` straight
// from the caller's memory (no copy), and keeps the tail. `compress(blocks, count)` hashes
// `count` consecutive blocks. Returns the new number of buffered bytes (< BlockSize).
template <size_t BlockSize, typename Compress>
size_t absorbBlocks(uint8_t* buffer, size_t buffered, const void* input, uint64_t length,
                    Compress&& compress) {
    if (length == 0) {
        return buffered;  // also keeps a null pointer away from memcpy
    }
    const auto* data = static_cast<const uint8_t*>(input);
    if (buffered > 0) {
        const size_t take = size_t(std::min<uint64_t>(BlockSize - buffered, length));
        std::memcpy(buffer + buffered, data, take);
        buffered += take;
        data += take;
        length -= take;
        if (buffered < BlockSize) {
            return buffered;
        }
        compress(buffer, uint64_t{1});
    }
    const uint64_t blocks = length / BlockSize;
    if (blocks > 0) {
        compress(data, blocks);
        data += blocks * BlockSize;
        length -= blocks * BlockSize;
    }
    if (length > 0) {
        std::memcpy(buffer, data, size_t(length));
    }
    return size_t(length);
}

// Pads a 64-byte block holding `buffered` bytes for an 8-byte length field (MD5, SHA-1):
// 0x80, then zeros. When the field no longer fits, the block is hashed with `compressOne` and
// a zeroed one follows. The caller then writes the length into bytes 56 to 63 and hashes it.
template <typename CompressOne>
void padForLength64(uint8_t* block, size_t buffered, CompressOne&& compressOne) {
    block[buffered] = 0x80;
    std::memset(block + buffered + 1, 0, 63 - buffered);
    if (buffered >= 56) {
        compressOne(block);
        std::memset(block, 0, 56);
    }
}

}  // namespace utils::hash_detail
