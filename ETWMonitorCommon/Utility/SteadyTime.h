#pragma once
// The monotonic clock behind an interface, so that code measuring intervals can be driven
// by a fake clock in tests. Steady time points are nanosecond counts from an unspecified
// start and never jump with the wall clock.

#include <chrono>

namespace utils::steady_time {

using TimePoint = std::chrono::steady_clock::time_point;

class ITimeProvider {
public:
    virtual ~ITimeProvider() = default;
    virtual TimePoint now() const = 0;
};

class RealTimeProvider final : public ITimeProvider {
public:
    constexpr RealTimeProvider() = default;
    TimePoint now() const override;
};

// `provider` when given, otherwise the process-wide real provider (usable at any point of
// static initialisation or destruction: it is constant-initialised and has no state).
const ITimeProvider& providerOrDefault(const ITimeProvider* provider);

}  // namespace utils::steady_time
