#pragma once
// The library's clock: event times and the wall clock in whole seconds.
//
// Event times count from 1970-01-01 00:00:00 UTC in two forms at once: whole seconds and
// 100-ns ticks. The packet builders turn the ticks into the packets' 1601-based form.
//
// The wall clock is read through one replaceable function so that tests can set the time
// the event buffer and the flush pass see; production never replaces it. Any thread may
// call anything here.

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <utility>

namespace macOS_hips {

struct HighResolutionTimestamp {
    std::uint64_t seconds = 0;  // whole seconds since 1970
    std::uint64_t ticks = 0;    // 100-ns intervals since 1970

    friend bool operator==(const HighResolutionTimestamp&,
                           const HighResolutionTimestamp&) = default;
};

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Sub-second parts are cut to whole 100-ns units.
HighResolutionTimestamp to_timestamp_hires(const timespec& time);
HighResolutionTimestamp to_timestamp_hires(const timeval& time);

// The real-time clock as (seconds, nanoseconds); both INT64_MAX when it cannot be read.
std::pair<std::int64_t, std::int64_t> get_current_time();
// The real-time clock; `seconds` is INT64_MAX (and `ticks` meaningless) when it cannot be
// read.
HighResolutionTimestamp get_current_time_hires();

// Reads the real-time clock as clock_gettime(CLOCK_REALTIME, ...) does: 0 and the time, or
// non-zero when it cannot be read.
using RealtimeClock = int (*)(timespec* now);
// Replaces the clock that get_current_time and get_current_time_hires read and returns
// the one it replaces; null puts the system clock back.
RealtimeClock set_realtime_clock(RealtimeClock clock);

}  // namespace macOS_hips
