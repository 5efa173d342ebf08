/*
 * Builds counting semaphores from a mutex, a condition variable and a count of free units.
 * dispatch_time turns a start time and an offset into an absolute steady-clock deadline in
 * nanoseconds, which dispatch_semaphore_wait hands to the condition variable. Wait and signal
 * change the count under the semaphore's mutex, and the number of waiters tells signal whether a
 * wake-up is needed.
 */
#include "platform/dispatch/dispatch.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

struct dispatch_semaphore_s {
    std::mutex mutex;
    std::condition_variable freed;
    // Free units; never negative, since creation refuses a negative start and a wait takes a unit
    // only after seeing one.
    long value;
    long waiters = 0;
};

namespace {

using DispatchClock = std::chrono::steady_clock;
// The latest time a clock of signed nanoseconds can name; anything later waits for ever.
constexpr std::uint64_t kDispatchLatest = static_cast<std::uint64_t>(INT64_MAX);

std::uint64_t dispatchNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          DispatchClock::now().time_since_epoch())
                                          .count());
}

}  // namespace

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    if (when > kDispatchLatest) {
        return DISPATCH_TIME_FOREVER;
    }
    const std::uint64_t base = when == DISPATCH_TIME_NOW ? dispatchNow() : when;
    if (delta >= 0) {
        const auto forward = static_cast<std::uint64_t>(delta);
        // Comparing with the room left avoids wrap-around and keeps the sum within the clock's
        // signed range.
        return forward > kDispatchLatest - base ? DISPATCH_TIME_FOREVER : base + forward;
    }
    // Negating after the cast gives the right magnitude even for INT64_MIN. With base 100 and
    // delta -30, back is 30 and the result 70.
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(delta);
    // 0 would read as DISPATCH_TIME_NOW; the clock's first nanosecond is as far back as it goes.
    return back >= base ? 1 : base - back;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    if (value < 0) {
        return nullptr;
    }
    auto* semaphore = new (std::nothrow) dispatch_semaphore_s;
    if (semaphore != nullptr) {
        semaphore->value = value;
    }
    return semaphore;
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
    std::unique_lock lock(semaphore->mutex);
    if (semaphore->value == 0 && timeout != DISPATCH_TIME_NOW) {
        ++semaphore->waiters;
        const auto free = [semaphore] { return semaphore->value > 0; };
        // Such a value would not fit the signed nanoseconds of a deadline, so it takes the wait
        // without one.
        if (timeout > kDispatchLatest) {
            semaphore->freed.wait(lock, free);
        } else {
            const DispatchClock::time_point deadline{
                std::chrono::duration_cast<DispatchClock::duration>(
                    std::chrono::nanoseconds(timeout))};
            semaphore->freed.wait_until(lock, deadline, free);
        }
        --semaphore->waiters;
    }
    // The count decides, not how the wait ended, so a unit freed just at the deadline is still
    // taken.
    if (semaphore->value == 0) {
        return 1;
    }
    --semaphore->value;
    return 0;
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
    bool woke = false;
    {
        std::lock_guard lock(semaphore->mutex);
        ++semaphore->value;
        woke = semaphore->waiters > 0;
    }
    if (woke) {
        semaphore->freed.notify_one();
    }
    return woke ? 1 : 0;
}

void dispatch_release(dispatch_semaphore_t semaphore) {
    delete semaphore;
}
