#pragma once
// The management server's alerts as the data layer stores them (each text by its translation
// resource id), and the window of a paged listing.

#include <array>
#include <chrono>
#include <cstdint>

namespace zoa {

struct Alert {
    std::int64_t id = 0;
    // Not stored by the data layer.
    std::array<std::uint8_t, 16> source{};
    std::int32_t kind = 0;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time{};
    std::int64_t resource1 = 0;
    std::int64_t resource2 = 0;
    std::int64_t resource3 = 0;
    std::int64_t resource4 = 0;
    std::int64_t resource5 = 0;
};

}  // namespace zoa

namespace da {

// Rows `offset` to `offset + count`; the statements take the low 32 bits of each.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

}  // namespace da
