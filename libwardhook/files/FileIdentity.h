#pragma once
// What tells one content of a file from another without reading it: a file replaced,
// rewritten or touched changes at least one member. Taken from an open file (InputFile) or
// from what an event source reports of the file it names.
//
// The change time is what makes it hold: an owner may set the modification time back to
// what it was (utimensat), but every write, truncation or change of the times sets the change
// time to the kernel's clock, which no user can set back. It also changes with what leaves the
// content as it was (a new link, a rename, a change of mode), so those make the file count as
// another one. Two writes within one tick of the kernel's clock for file times may keep every
// member as it was: see ShasumCache for how a digest taken within that tick is handled.

#include <sys/stat.h>

#include <cstdint>

namespace macOS_hips {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    std::int64_t ctime_seconds = 0;
    std::int64_t ctime_nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity file_identity_of(const struct stat& info);

}  // namespace macOS_hips
