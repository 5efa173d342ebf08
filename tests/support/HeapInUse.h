#pragma once
// The bytes the process's allocations hold now, from whichever allocator the test binary
// runs on: the sanitizers' own (which replace malloc and leave glibc's figures at 0) or
// glibc's main arena. For comparing the heap before and after a step of one thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVS_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVS_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef NORVS_TEST_SANITIZER_HEAP
// The sanitizer runtime's own; declared here, as gcc installs no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace test_support {

inline std::size_t heapInUse() {
#ifdef NORVS_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The most the heap held above its level at the start, sampled by a thread of its own every
// 100 microseconds from construction to `stop`: for a step that allocates and frees again
// before it returns, when the step has no seam of its own to report what it held.
class HeapPeakSampler {
public:
    HeapPeakSampler() : before_(heapInUse()), thread_([this] { sample(); }) {}
    ~HeapPeakSampler() { stop(); }
    HeapPeakSampler(const HeapPeakSampler&) = delete;
    HeapPeakSampler& operator=(const HeapPeakSampler&) = delete;

    std::size_t stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        return peak_;
    }

private:
    void sample() {
        while (!stopping_) {
            const std::size_t held = heapInUse();
            peak_ = std::max(peak_, held > before_ ? held - before_ : 0);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    const std::size_t before_;
    std::size_t peak_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace test_support
