#pragma once
// What tells one content of a file from another without reading it: a file replaced,
// rewritten or touched changes at least one member. Taken from an open file (InputFile) or
// from what an event source reports of the file it names.

#include <sys/stat.h>

#include <cstdint>

namespace macOS_hips {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity file_identity_of(const struct stat& info);

}  // namespace macOS_hips
