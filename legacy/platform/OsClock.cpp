#include "legacy/platform/OsClock.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

timeval readWallClock() {
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0) {
        std::abort();
    }
    return now;
}

}  // namespace

void OsDeadlineFromNow(OsDeadline* out, std::int64_t milliseconds) {
    const timeval now = readWallClock();
    OsDeadlineAfter(out, now.tv_sec, now.tv_usec, milliseconds);
}

void OsDeadlineAfter(OsDeadline* out, std::int64_t seconds, std::int64_t microseconds,
                     std::int64_t milliseconds) {
    std::int64_t wholeSeconds = seconds + milliseconds / 1000;
    std::int64_t partMicroseconds = milliseconds % 1000 * 1000 + microseconds;
    if (partMicroseconds >= kMicrosecondsPerSecond) {
        ++wholeSeconds;
        partMicroseconds -= kMicrosecondsPerSecond;
    } else if (partMicroseconds < 0) {
        --wholeSeconds;
        partMicroseconds += kMicrosecondsPerSecond;
    }
    out->seconds = wholeSeconds;
    out->nanoseconds = partMicroseconds * 1000;
}

void OsSleep(std::uint32_t milliseconds) {
    timespec left{static_cast<std::time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            std::abort();
        }
    }
}

std::uint64_t OsGetTimeMicroseconds() {
    const timeval now = readWallClock();
    return static_cast<std::uint64_t>(now.tv_sec) * kMicrosecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_usec);
}

std::uint64_t OsElapsed(std::uint64_t earlier, std::uint64_t later) {
    return later < earlier ? 0 : later - earlier;
}
