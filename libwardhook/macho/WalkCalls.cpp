#include "libwardhook/macho/WalkCalls.h"

#include <unistd.h>

#include <atomic>

#include "libwardhook/util/FileUtils.h"

namespace macOS_hips {

namespace {

const WalkCalls kSystemCalls{
    [] { return WalkClock::now(); },
    [](const char* path, struct stat* info) { return ::stat(path, info); },
    [](const char* path, int mode) { return ::access(path, mode); },
    [](const std::string& path) { return open_regular_file(path); },
    [](int fd, struct stat* info) { return ::fstat(fd, info); },
    [](int fd, void* buffer, std::size_t size, off_t offset) {
        return ::pread(fd, buffer, size, offset);
    },
};

std::atomic<const WalkCalls*> current{&kSystemCalls};

}  // namespace

const WalkCalls& walk_calls() {
    return *current.load(std::memory_order_acquire);
}

const WalkCalls& system_walk_calls() {
    return kSystemCalls;
}

void set_walk_calls(const WalkCalls* calls) {
    current.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

}  // namespace macOS_hips
