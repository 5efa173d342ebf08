#include "platform/base/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/FileCounts.h"
#include "platform/base/RegularFile_control.h"

namespace {

// Reads of 64 KiB: with 1 KiB reads the system calls, not the consumer, bound the
// throughput (FileDigestBench measures it for the library's digests).
constexpr std::size_t kWholeFileReadSize = 64 * 1024;
// The most a whole-file read reserves up front from the size the file claims (a sparse
// file may claim any size).
constexpr std::uint64_t kMostReservedBytes = 16 * 1024 * 1024;

#ifdef NORVS_TEST_CONTROL
// The test override of RegularFile_control.h; the flag spares the lock while none is set.
std::atomic<bool> readFaultSet{false};
std::mutex readFaultMutex;
std::optional<platform_control::RegularFileReadFault> readFault;
// The open count of RegularFile_control.h.
platform_base::FileCounts<int> regularFileOpens;

void countOpen(const struct stat& info) {
    if (regularFileOpens.counting()) {
        regularFileOpens.add(info, [](int& count) { ++count; });
    }
}
#endif

// read(2), or (test builds) the fault a test set once `delivered` bytes of this file have
// been read.
ssize_t readOrFault(int fd, unsigned char* buffer, std::size_t wanted,
                    [[maybe_unused]] std::uint64_t delivered) {
#ifdef NORVS_TEST_CONTROL
    if (readFaultSet.load(std::memory_order_acquire)) {
        std::optional<platform_control::RegularFileReadFault> fault;
        {
            const std::lock_guard<std::mutex> lock(readFaultMutex);
            fault = readFault;
        }
        if (fault) {
            if (delivered >= fault->afterBytes) {
                if (fault->error == 0) {
                    return 0;
                }
                errno = fault->error;
                return -1;
            }
            wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(wanted, fault->afterBytes - delivered));
        }
    }
#endif
    return ::read(fd, buffer, wanted);
}

// open(2) with O_NONBLOCK and O_CLOEXEC added, kept when fstat shows a regular file, whose
// status `info` receives.
int openRegularWithStatus(const std::string& path, int flags, mode_t mode, struct stat& info) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return -1;
    }
#ifdef NORVS_TEST_CONTROL
    countOpen(info);
#endif
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <typename Sink>
platform_base::ReadSummary readOpenFile(const std::string& path, std::uint64_t maxSize,
                                        std::size_t blockSize, Sink&& sink) {
    using platform_base::ReadStatus;
    platform_base::ReadSummary summary;
    struct stat info {};
    const int fd = openRegularWithStatus(path, O_RDONLY | O_NOCTTY, 0, info);
    if (fd < 0) {
        return summary;
    }
    summary.sizeAtOpen = static_cast<std::uint64_t>(info.st_size);
    if (summary.sizeAtOpen > maxSize) {
        ::close(fd);
        summary.status = ReadStatus::tooLarge;
        return summary;
    }
    sink.begin(summary.sizeAtOpen);
    blockSize = std::max<std::size_t>(blockSize, 1);
    std::vector<unsigned char> buffer(blockSize);
    for (;;) {
        // One byte past the cap is asked for, to tell a file that grew beyond it.
        const std::uint64_t allowed = maxSize - summary.bytesRead;
        const std::size_t wanted =
            allowed >= blockSize ? blockSize : static_cast<std::size_t>(allowed) + 1;
        const ssize_t n = readOrFault(fd, buffer.data(), wanted, summary.bytesRead);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            summary.status = ReadStatus::readFailed;
            break;
        }
        if (n == 0) {
            summary.status = ReadStatus::complete;
            break;
        }
        if (static_cast<std::uint64_t>(n) > allowed) {
            summary.status = ReadStatus::tooLarge;
            break;
        }
        summary.bytesRead += static_cast<std::uint64_t>(n);
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return summary;
}

}  // namespace

namespace platform_base {

int openRegularFile(const std::string& path) {
    return openRegularFile(path, O_RDONLY | O_NOCTTY, 0);
}

int openRegularFile(const std::string& path, int flags, mode_t mode) {
    struct stat info {};
    return openRegularWithStatus(path, flags, mode, info);
}

ReadSummary readRegularFile(const std::string& path, std::uint64_t maxSize, std::size_t blockSize,
                            const std::function<void(const unsigned char*, std::size_t)>& sink) {
    struct {
        const std::function<void(const unsigned char*, std::size_t)>& to;
        void begin(std::uint64_t) {}
        void operator()(const unsigned char* data, std::size_t length) { to(data, length); }
    } forward{sink};
    return readOpenFile(path, maxSize, blockSize, forward);
}

WholeFile readWholeRegularFile(const std::string& path, std::uint64_t maxSize) {
    WholeFile file;
    struct {
        std::string& content;
        std::uint64_t maxSize;
        void begin(std::uint64_t size) {
            content.reserve(
                static_cast<std::size_t>(std::min({size, maxSize, kMostReservedBytes})));
        }
        void operator()(const unsigned char* data, std::size_t length) {
            content.append(reinterpret_cast<const char*>(data), length);
        }
    } append{file.content, maxSize};
    file.status = readOpenFile(path, maxSize, kWholeFileReadSize, append).status;
    if (file.status != ReadStatus::complete) {
        // Not the file's content: give back the memory too.
        std::string().swap(file.content);
    }
    return file;
}

}  // namespace platform_base

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setRegularFileReadFault(std::optional<RegularFileReadFault> fault) {
    const std::lock_guard<std::mutex> lock(readFaultMutex);
    readFault = fault;
    readFaultSet.store(fault.has_value(), std::memory_order_release);
}

void startCountingRegularFileOpens() {
    regularFileOpens.start();
}

std::map<OpenedFile, int> stopCountingRegularFileOpens() {
    return regularFileOpens.stop();
}

std::map<OpenedFile, int> regularFileOpensSoFar() {
    return regularFileOpens.soFar();
}

}  // namespace platform_control
#endif
