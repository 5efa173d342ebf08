#include "ETWMonitorCommon/Utility/Crc.h"

#include <zlib.h>

#include <array>
#include <cstddef>

#include "ETWMonitorCommon/Utility/HashPath.h"

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        }
        table[i] = uint16_t(c);
    }
    return table;
}

// Slicing-by-8: table k gives the CRC contribution of a byte followed by k zero bytes, so
// eight input bytes are folded with eight independent lookups instead of a chain of eight
// dependent ones. It costs 8 KiB of tables instead of 1 KiB and lifts BM_Crc32_Ours
// (bench/HashBench.cpp, 16 KiB buffers, -O2, g++ 12) from ~380 MB/s byte by byte to
// ~1.75 GB/s; zlib's crc32 does ~3.1 GB/s there.
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrc32Tables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        tables[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr auto kCrc16Table = makeCrc16Table();
constexpr auto kCrc32 = makeCrc32Tables();

}  // namespace

uint16_t crc16_update(const void* data, uint64_t length, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = crc & 0xFFFF;
    for (uint64_t i = 0; i < length; ++i) {
        c = ((c << 8) ^ kCrc16Table[((c >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    }
    return uint16_t(c);
}

namespace {

uint32_t crc32UpdatePortable(const void* data, uint64_t length, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t low = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                  uint32_t(p[3]) << 24);
        c = kCrc32[7][low & 0xFF] ^ kCrc32[6][(low >> 8) & 0xFF] ^ kCrc32[5][(low >> 16) & 0xFF] ^
            kCrc32[4][low >> 24] ^ kCrc32[3][p[4]] ^ kCrc32[2][p[5]] ^ kCrc32[1][p[6]] ^
            kCrc32[0][p[7]];
    }
    for (; length > 0; --length, ++p) {
        c = (c >> 8) ^ kCrc32[0][(c ^ *p) & 0xFF];
    }
    return ~c;
}

}  // namespace

// zlib's crc32 takes the same running value (inverted on entry and exit) and uses its own
// wider folding. It answers a null buffer with the initial value instead of the running one,
// so an empty piece never reaches it.
uint32_t crc32_update(const void* data, uint64_t length, uint32_t crc) {
    if (length == 0) {
        return crc;
    }
    if (utils::hashPath() == utils::HashPath::Portable) {
        return crc32UpdatePortable(data, length, crc);
    }
    return uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), z_size_t(length)));
}

uint64_t crc32_split(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t half = length / 2;
    const uint32_t upper = crc32_update(p, half, 0);
    const uint32_t lower = length == 0 ? 0 : crc32_update(p + half, length - half, 0);
    return (uint64_t(upper) << 32) | lower;
}
