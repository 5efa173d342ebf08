#pragma once
// A product version of four 16-bit parts, as the endpoint product states its own. All
// zeros means that no version is known.

#include <cstdint>

namespace utils {

struct NorvProductVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    std::uint16_t build = 0;
    friend bool operator==(const NorvProductVersion&, const NorvProductVersion&) = default;
};

}  // namespace utils
