#pragma once
// The library walk's calls to the file system (libwardhook/macho/WalkCalls.h), counted where
// the reader makes them, while a CountedWalkCalls lives: each call is passed on to the system
// and moves the walk clock on by `step`, and nothing else moves that clock, so a walk's wall
// time is the count of its calls times the step. One at a time, on the thread that walks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "libwardhook/macho/WalkCalls.h"

namespace test_support {

class CountedWalkCalls {
public:
    CountedWalkCalls() {
        active() = this;
        macOS_hips::set_walk_calls(&table());
    }
    ~CountedWalkCalls() {
        macOS_hips::set_walk_calls(nullptr);
        active() = nullptr;
    }
    CountedWalkCalls(const CountedWalkCalls&) = delete;
    CountedWalkCalls& operator=(const CountedWalkCalls&) = delete;

    std::chrono::nanoseconds step{0};
    // Every call: stat and access of a path, open, fstat and pread.
    std::size_t calls = 0;
    // The preads, and the bytes they returned.
    std::size_t reads = 0;
    std::uint64_t bytesRead = 0;
    // Runs after each stat of a path, with the path.
    std::function<void(const std::string&)> afterStat;

private:
    static CountedWalkCalls*& active() {
        static CountedWalkCalls* counted = nullptr;
        return counted;
    }
    static const macOS_hips::WalkCalls& system() { return macOS_hips::system_walk_calls(); }
    static void tick() {
        ++active()->calls;
        active()->elapsed_ += active()->step;
    }

    static const macOS_hips::WalkCalls& table() {
        static const macOS_hips::WalkCalls calls{
            [] { return macOS_hips::WalkClock::time_point(active()->elapsed_); },
            [](const char* path, struct stat* info) {
                tick();
                const int result = system().stat_path(path, info);
                if (active()->afterStat) {
                    active()->afterStat(path);
                }
                return result;
            },
            [](const char* path, int mode) {
                tick();
                return system().access_path(path, mode);
            },
            [](const std::string& path) {
                tick();
                return system().open_file(path);
            },
            [](int fd, struct stat* info) {
                tick();
                return system().stat_file(fd, info);
            },
            [](int fd, void* buffer, std::size_t size, off_t offset) {
                tick();
                const ssize_t got = system().read_at(fd, buffer, size, offset);
                ++active()->reads;
                if (got > 0) {
                    active()->bytesRead += static_cast<std::uint64_t>(got);
                }
                return got;
            },
        };
        return calls;
    }

    std::chrono::nanoseconds elapsed_{0};
};

}  // namespace test_support
