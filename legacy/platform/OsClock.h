#pragma once
// The platform layer's clock: the wall clock in microseconds, deadlines, elapsed times and
// sleeping. Reentrant; no state. A clock the system cannot read ends the process: every
// time-out of the layer rests on it.

#include <cstdint>

// A point of the wall clock: seconds since 1970 and the nanoseconds into that second.
struct OsDeadline {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

// The wall clock that many milliseconds from now.
void OsDeadlineFromNow(OsDeadline* out, std::int64_t milliseconds);
// The same from a given wall-clock reading (seconds and microseconds since 1970), which
// OsDeadlineFromNow takes from the clock: a negative milliseconds count lies before it.
void OsDeadlineAfter(OsDeadline* out, std::int64_t seconds, std::int64_t microseconds,
                     std::int64_t milliseconds);

// Sleeps the whole time, also when signals interrupt it.
void OsSleep(std::uint32_t milliseconds);

// Now, in microseconds since 1970.
std::uint64_t OsGetTimeMicroseconds();

// later - earlier, or 0 when later is the smaller.
std::uint64_t OsElapsed(std::uint64_t earlier, std::uint64_t later);
