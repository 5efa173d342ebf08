#pragma once
// One file read with a standard buffered stream, closed when the FileIO goes.
//
// The paths come from load commands and exec events, that is from the processes we watch,
// and are read on the event thread: the file is opened without blocking and must be a
// regular file, so a FIFO or a device put in the way cannot stall collection. A FileIO
// whose open failed fails every read and seek. Not shared between threads.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace macOS_hips {

// Which file a path leads to, whatever its spelling: "/a/./b", "/a//b", "/a/c/../b" and a
// symbolic link to it all give one.
struct FileInode {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend auto operator<=>(const FileInode&, const FileInode&) = default;
};

// The file that opening `path` would give now (links followed), without opening it; absent
// when it cannot be seen.
std::optional<FileInode> inode_of(const std::string& path);

// What reading several files may cost together. Every read, seek and position query of a
// FileIO given the budget takes one call from it and every read its bytes; a call that finds
// too little left fails, reads nothing, and sets `spent`. The open of each such FileIO adds
// the time it took, on the steady clock, to `open_time`: an open walks its path in the
// kernel, which may cost far more than the reads.
struct ReadBudget {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    bool spent = false;
    std::chrono::nanoseconds open_time{0};
};

class FileIO {
public:
    // `budget`, when given, is borrowed for the FileIO's life.
    explicit FileIO(const std::string& path, ReadBudget* budget = nullptr);
    ~FileIO();
    FileIO(const FileIO&) = delete;
    FileIO& operator=(const FileIO&) = delete;

    bool is_open() const { return stream_ != nullptr; }

    // Reads exactly `size` bytes; false on a short read.
    bool read(void* buffer, std::size_t size);
    bool read_u32(std::uint32_t& value) { return read(&value, sizeof value); }
    // Moves to `offset` from the start of the file.
    bool seek(std::uint64_t offset);
    std::optional<std::uint64_t> tell();
    // The file this stream reads; absent when the open failed.
    std::optional<FileInode> inode() const;

private:
    // Takes one call and `bytes` from the budget, if there is one.
    bool take(std::size_t bytes);

    FILE* stream_ = nullptr;
    ReadBudget* budget_ = nullptr;
};

}  // namespace macOS_hips
