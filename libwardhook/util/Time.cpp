/*
 * Converts system times to 100-ns ticks and reads the wall clock through a swappable function
 * pointer. The pointer is the only shared state; it is atomic, so a replacement may happen while
 * other threads read the time. A replaced function may still be running in another thread when the
 * exchange returns.
 */
#include "libwardhook/util/Time.h"

#include <atomic>
#include <limits>

namespace macOS_hips {

namespace {

int systemRealtimeClock(timespec* now) {
    return clock_gettime(CLOCK_REALTIME, now);
}

std::atomic<RealtimeClock> realtimeClock{&systemRealtimeClock};

std::uint64_t unsignedField(std::int64_t value) {
    return static_cast<std::uint64_t>(value);
}

}  // namespace

HighResolutionTimestamp to_timestamp_hires(const timespec& time) {
    const std::uint64_t seconds = unsignedField(time.tv_sec);
    // One second and 250 ns give 10,000,000 + 2 ticks; the remaining 50 ns are lost in the integer
    // division.
    return {seconds, seconds * kTicksPerSecond + unsignedField(time.tv_nsec) / 100};
}

HighResolutionTimestamp to_timestamp_hires(const timeval& time) {
    const std::uint64_t seconds = unsignedField(time.tv_sec);
    return {seconds, seconds * kTicksPerSecond + unsignedField(time.tv_usec) * 10};
}

std::pair<std::int64_t, std::int64_t> get_current_time() {
    timespec now{};
    if (realtimeClock.load()(&now) != 0) {
        // The largest value cannot pass for a real time, unlike zero, which is a valid one.
        constexpr std::int64_t unknown = std::numeric_limits<std::int64_t>::max();
        return {unknown, unknown};
    }
    return {now.tv_sec, now.tv_nsec};
}

HighResolutionTimestamp get_current_time_hires() {
    timespec now{};
    if (realtimeClock.load()(&now) != 0) {
        return {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0};
    }
    return to_timestamp_hires(now);
}

RealtimeClock set_realtime_clock(RealtimeClock clock) {
    // Substituting the system clock for null keeps the stored pointer non-null, which the readers
    // rely on when they call it unchecked.
    return realtimeClock.exchange(clock != nullptr ? clock : &systemRealtimeClock);
}

}  // namespace macOS_hips
