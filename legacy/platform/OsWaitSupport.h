#pragma once
// What the layer's locks and waits share; not for callers of the layer.
//
// Time-outs are measured on the monotonic clock, so that setting the wall clock neither
// cuts a wait short nor stretches it.

#include <cstdlib>
#include <ctime>

// A lock, unlock, wait or destroy call that fails leaves the process in a state that can no
// longer be trusted: end it.
inline void OsRequireLockCall(int result) {
    if (result != 0) {
        std::abort();
    }
}

// The monotonic clock that many milliseconds from now.
inline timespec OsMonotonicDeadline(long milliseconds) {
    timespec now{};
    OsRequireLockCall(::clock_gettime(CLOCK_MONOTONIC, &now));
    now.tv_sec += milliseconds / 1000;
    now.tv_nsec += milliseconds % 1000 * 1'000'000;
    if (now.tv_nsec >= 1'000'000'000) {
        ++now.tv_sec;
        now.tv_nsec -= 1'000'000'000;
    }
    return now;
}
