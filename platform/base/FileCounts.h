#pragma once
// The per-file counts behind the test controls of this folder (RegularFile_control.h,
// PositionalRead_control.h): a count of each file by device and inode, kept only between a
// start and a stop. The flag spares the lock, and the caller the status it needs, while no
// count runs; any thread may add while another reads. Only builds with the test controls use
// it.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/base/RegularFile_control.h"

namespace platform_base {

template <typename Count>
class FileCounts {
public:
    using Counts = std::map<platform_control::OpenedFile, Count>;

    bool counting() const { return counting_.load(std::memory_order_acquire); }

    // Applies `change` to the count of the file `info` describes, under the lock.
    template <typename Change>
    void add(const struct stat& info, Change&& change) {
        const std::lock_guard<std::mutex> lock(mutex_);
        change(counts_[{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)}]);
    }

    // Empties the counts and counts from now on.
    void start() {
        const std::lock_guard<std::mutex> lock(mutex_);
        counts_.clear();
        counting_.store(true, std::memory_order_release);
    }
    // The counts so far; counting goes on.
    Counts soFar() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }
    // The counts since the start; counting stops.
    Counts stop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        counting_.store(false, std::memory_order_release);
        Counts counted;
        counted.swap(counts_);
        return counted;
    }

private:
    std::atomic<bool> counting_{false};
    std::mutex mutex_;
    Counts counts_;
};

}  // namespace platform_base
