#include "ETWMonitorCommon/transport/OneShotEvent.h"

#include <algorithm>
#include <chrono>

namespace {

// About 31 years: longer waits are waits for the event alone, and the steady clock's
// nanosecond count must not overflow.
constexpr std::int64_t kLongestOneShotWait = 1'000'000'000'000'000;

}  // namespace

OneShotEvent& OneShotEvent::instance() {
    static OneShotEvent event;
    return event;
}

bool OneShotEvent::waitFor(std::int64_t microseconds) {
    std::unique_lock lock(mutex_);
    const auto wait = std::clamp<std::int64_t>(microseconds, 0, kLongestOneShotWait);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait * 1000);
    while (!set_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        changed_.wait_until(lock, deadline);
    }
    return set_;
}

void OneShotEvent::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
}
