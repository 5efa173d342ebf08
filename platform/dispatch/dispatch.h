#pragma once
// The dispatch library's counting semaphores and the time values their waits take: what the
// platform layer's semaphores and its thread-start handshake use of it.
//
// A semaphore is an object of its own, made by dispatch_semaphore_create and released once
// with dispatch_release; any thread may wait on it or signal it. Times are nanoseconds of the
// monotonic clock, as dispatch_time makes them from DISPATCH_TIME_NOW, so that setting the wall
// clock neither cuts a wait short nor stretches it. A wait is not cut short by a signal.

#include <cstdint>

using dispatch_semaphore_t = struct dispatch_semaphore_s*;
using dispatch_time_t = std::uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t{0};
inline constexpr std::uint64_t NSEC_PER_MSEC = 1'000'000;

// `when` (DISPATCH_TIME_NOW for now) moved by `delta` nanoseconds; DISPATCH_TIME_FOREVER stays
// so, and a time past the clock's range becomes DISPATCH_TIME_FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

// A semaphore with `value` units free, or null when `value` is negative or memory ran out.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Takes a unit: waits for one until `timeout` (DISPATCH_TIME_NOW: only when one is free at once;
// DISPATCH_TIME_FOREVER: as long as needed). 0 when taken, non-zero when the time ran out.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
// Frees a unit, waking one waiter; non-zero when a waiter was woken, else 0.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
// Ends the caller's hold of the semaphore; no thread may wait on it any more.
void dispatch_release(dispatch_semaphore_t semaphore);
