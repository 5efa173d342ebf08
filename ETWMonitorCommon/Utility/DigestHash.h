#pragma once
// The 64-bit hash steps shared by module identities and process start keys. Both are
// stored (start keys in event logs) and compared across builds, so the arithmetic is
// spelled out here instead of borrowed from a library whose version may change it.
// All arithmetic is on unsigned 64-bit integers modulo 2^64.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace utils::digest_hash {

inline constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kRangeMultiplier = 0xdf442d22ce4859b9ULL;
inline constexpr std::uint64_t kMixMultiplier = 0xe9846af9b1a615dULL;
inline constexpr std::uint64_t kCombineOffset = 0x9e3779b9ULL;

// High and low halves of the 128-bit product, folded together.
constexpr std::uint64_t mulx(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= kMixMultiplier;
    x ^= x >> 32;
    x *= kMixMultiplier;
    x ^= x >> 28;
    return x;
}

constexpr std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
    return mix(seed + kCombineOffset + value);
}

// Hash of a byte range (seed 0): every whole 8-byte group, then one step with the
// remaining bytes (0 when none), each read little-endian.
constexpr std::uint64_t rangeHash(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t w = mulx(kGolden, kRangeMultiplier);
    std::uint64_t h = w ^ length;
    std::size_t offset = 0;
    const auto readLittleEndian = [&](std::size_t count) {
        std::uint64_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // One load where the host's order is the one read: the same value as the bytes
            // put together one by one, which took 220 instructions for a SHA-1, one for each of
            // the module cache's lookups (those of the event path went from 4.4 M to 3.0 M
            // instructions, callgrind, BM_AgentEventPath/ecs:1 over 400 processes).
            if (!std::is_constant_evaluated()) {
                std::memcpy(&v, bytes + offset, count);
                return v;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            v |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
        }
        return v;
    };
    for (; length - offset >= 8; offset += 8) {
        w += kGolden;
        h ^= mulx(readLittleEndian(8) + w, kRangeMultiplier);
    }
    w += kGolden;
    h ^= mulx(readLittleEndian(length - offset) + w, kRangeMultiplier);
    return mulx(h + w, kRangeMultiplier);
}

}  // namespace utils::digest_hash
