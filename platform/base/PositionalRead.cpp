#include "platform/base/PositionalRead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/base/FileCounts.h"
#include "platform/base/PositionalRead_control.h"

namespace {

#ifdef NORVS_TEST_CONTROL
// The test controls of PositionalRead_control.h.
std::atomic<std::int64_t> readDelayMicroseconds{0};
platform_base::FileCounts<platform_control::PositionalReads> positionalReads;

void countPositionalRead(int fd, ssize_t n) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return;
    }
    positionalReads.add(info, [n](platform_control::PositionalReads& reads) {
        ++reads.calls;
        reads.bytes += n > 0 ? static_cast<std::uint64_t>(n) : 0;
    });
}
#endif

}  // namespace

namespace platform_base {

std::int64_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
#ifdef NORVS_TEST_CONTROL
    if (const auto delay = readDelayMicroseconds.load(std::memory_order_acquire); delay > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
#endif
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
#ifdef NORVS_TEST_CONTROL
            if (positionalReads.counting()) {
                const int saved = errno;
                countPositionalRead(fd, n);
                errno = saved;
            }
#endif
            return n >= 0 ? static_cast<std::int64_t>(n) : -1;
        }
    }
}

}  // namespace platform_base

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setPositionalReadDelay(std::chrono::microseconds delay) {
    readDelayMicroseconds.store(delay.count(), std::memory_order_release);
}

void startCountingPositionalReads() {
    positionalReads.start();
}

std::map<OpenedFile, PositionalReads> positionalReadsSoFar() {
    return positionalReads.soFar();
}

std::map<OpenedFile, PositionalReads> stopCountingPositionalReads() {
    return positionalReads.stop();
}

}  // namespace platform_control
#endif
