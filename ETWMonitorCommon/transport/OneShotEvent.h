#pragma once
// A process-wide signal that cuts timed waits short (retry pauses, database waits), typically
// at shutdown. Once set it stays set: every later wait returns at once. Any number of threads
// may wait and set.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class OneShotEvent {
public:
    static OneShotEvent& instance();

    // True when the event is set, at the latest after `microseconds` of steady-clock time.
    bool waitFor(std::int64_t microseconds);
    void set();

    // For owners of an event of their own; most callers use instance().
    OneShotEvent() = default;
    OneShotEvent(const OneShotEvent&) = delete;
    OneShotEvent& operator=(const OneShotEvent&) = delete;

private:
    std::mutex mutex_;
    bool set_ = false;
    std::condition_variable changed_;
};
