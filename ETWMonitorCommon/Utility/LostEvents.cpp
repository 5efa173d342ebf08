/*
 * Keeps one process-wide count of lost events, which threads add to and take atomically.
 */
#include "ETWMonitorCommon/Utility/LostEvents.h"

#include <atomic>

namespace utils {

namespace {

std::atomic<std::uint64_t> lostSinceTaken{0};

}  // namespace

void addLostEvents(std::uint64_t count) {
    lostSinceTaken.fetch_add(count, std::memory_order_relaxed);
}

std::uint64_t takeLostEvents() {
    // Reading and zeroing are one step, so no concurrent add is dropped.
    return lostSinceTaken.exchange(0, std::memory_order_relaxed);
}

}  // namespace utils
