#pragma once
// Signed 64-bit arithmetic on clock readings and delays that stops at the type's ends
// instead of wrapping, so that a huge configured delay means "never" rather than "long
// ago". Pure functions.

#include <cstdint>
#include <limits>

namespace utils {

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace utils
