#pragma once
// The calls through which a library walk meets the file system, and the clock its deadline is
// read on, in one table: the system's own, unless a test put another in their place to count
// each call or to make it seem slow. A table a test sets is borrowed until it is replaced; a
// test replaces it only while no walk runs (set_walk_calls does not wait for one to end). Any
// thread may read it.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace macOS_hips {

using WalkClock = std::chrono::steady_clock;

struct WalkCalls {
    WalkClock::time_point (*now)();
    // stat(2): the identity of the file a path leads to, links followed.
    int (*stat_path)(const char* path, struct stat* info);
    // access(2): whether a run-path candidate exists.
    int (*access_path)(const char* path, int mode);
    // open_regular_file (libwardhook/util/FileUtils.h): a descriptor, or -1.
    int (*open_file)(const std::string& path);
    // fstat(2) of a descriptor open_file gave.
    int (*stat_file)(int fd, struct stat* info);
    // pread(2).
    ssize_t (*read_at)(int fd, void* buffer, std::size_t size, off_t offset);
};

// The table in use.
const WalkCalls& walk_calls();
// The system's own calls, to which a test's table passes what it does not change.
const WalkCalls& system_walk_calls();
// Test-only: makes `calls` the table; nullptr brings back the system's.
void set_walk_calls(const WalkCalls* calls);

}  // namespace macOS_hips
