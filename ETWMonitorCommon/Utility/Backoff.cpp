#include "ETWMonitorCommon/Utility/Backoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "ETWMonitorCommon/Utility/SaturatingArithmetic.h"

namespace utils {

namespace {

std::uint32_t readRandomDevice() {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "Backoff: cannot open /dev/urandom");
    }
    std::uint32_t value = 0;
    ssize_t got = 0;
    do {
        got = ::read(fd, &value, sizeof(value));
    } while (got < 0 && errno == EINTR);
    const int readError = got < 0 ? errno : EIO;
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof(value))) {
        throw std::system_error(readError, std::system_category(),
                                "Backoff: cannot read /dev/urandom");
    }
    return value;
}

// The engine's seed range is [1, 2^31 - 2].
std::minstd_rand::result_type engineSeed(std::uint32_t value) {
    const std::uint32_t seed = value % 2147483647U;
    return seed == 0 ? 1 : seed;
}

// Single-precision product truncated toward zero. A NaN gives 0 and values beyond the
// 64-bit range saturate, where a plain cast would be undefined (a NaN jitter or a huge
// maximum delay times the multiplier).
std::int64_t truncatedProduct(std::int64_t value, float factor) {
    const float product = static_cast<float>(value) * factor;
    if (std::isnan(product)) {
        return 0;
    }
    // 2^63 is exactly representable as a float; everything below it converts safely.
    constexpr float kLimit = 9223372036854775808.0F;
    if (product >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (product <= -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace

Backoff::Backoff(Duration initialDelay, Duration maxDelay, float jitter, float multiplier)
    : initialDelay_(initialDelay),
      maxDelay_(maxDelay),
      jitter_(jitter),
      multiplier_(multiplier),
      currentDelay_(initialDelay),
      engine_(engineSeed(readRandomDevice())) {}

Backoff::Backoff(Duration initialDelay, Duration maxDelay, float jitter, float multiplier,
                 std::uint32_t seed)
    : initialDelay_(initialDelay),
      maxDelay_(maxDelay),
      jitter_(jitter),
      multiplier_(multiplier),
      currentDelay_(initialDelay),
      engine_(engineSeed(seed)) {}

Duration Backoff::next() {
    const std::int64_t d = std::min(currentDelay_, maxDelay_).count();
    std::int64_t result = d;
    if (jitter_ != 0.0F) {
        // The half-width is taken as a magnitude (a negative jitter or delay would otherwise
        // make an empty range, and drawing from one is undefined).
        std::int64_t r = truncatedProduct(d, jitter_);
        if (r < 0) {
            r = r == std::numeric_limits<std::int64_t>::min()
                    ? std::numeric_limits<std::int64_t>::max()
                    : -r;
        }
        const std::int64_t low = saturatingAdd(d, -r);
        const std::int64_t high = saturatingAdd(d, r);
        result = std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }
    currentDelay_ = Duration(truncatedProduct(d, multiplier_));
    return Duration(result);
}

}  // namespace utils
