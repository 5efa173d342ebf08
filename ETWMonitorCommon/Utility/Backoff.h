#pragma once
// Randomised exponential back-off for retry loops: each `next` returns the delay to wait
// before the next attempt, grows the delay by the multiplier and caps it at the maximum.
//
// A plain value owned by one retry loop on one thread; not locked.

#include <cstdint>
#include <random>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils {

class Backoff {
public:
    // `jitter` is the fraction of the delay by which a result may deviate either way
    // (0: none). Seeds the engine from /dev/urandom; throws std::system_error when the
    // device cannot be opened or read.
    Backoff(Duration initialDelay, Duration maxDelay, float jitter, float multiplier);
    // The same with the engine seeded from `seed`, so that a test can replay the draws.
    Backoff(Duration initialDelay, Duration maxDelay, float jitter, float multiplier,
            std::uint32_t seed);

    void reset() { currentDelay_ = initialDelay_; }
    Duration next();

private:
    Duration initialDelay_;
    Duration maxDelay_;
    float jitter_;
    float multiplier_;
    Duration currentDelay_;
    std::minstd_rand engine_;
};

}  // namespace utils
