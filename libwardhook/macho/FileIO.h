#pragma once
// One file read through a buffer of its own, closed when the FileIO goes.
//
// The paths come from load commands and exec events, that is from the processes we watch,
// and are read on the event thread: the file is opened without blocking and must be a
// regular file, so a FIFO or a device put in the way cannot stall collection. A FileIO
// whose open failed fails every read and seek. Not shared between threads.
//
// The file is read with pread(2) (WalkCalls.h), kBlockSize bytes at a time into the buffer, or
// straight into the caller's bytes for a read of at least a block, so that what a read takes
// from the kernel is what pread returns, whatever the reads and seeks: a seek only moves the
// position, and a read that the buffer holds makes no call.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "libwardhook/macho/WalkCalls.h"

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
// FileIO given the budget takes one call from it, and so does every pread it makes, which also
// takes the bytes it returned; an operation that finds too little left fails, reads no more,
// and sets `spent`. No pread, and no fstat of the open file, starts once the walk clock
// (WalkCalls.h) has reached `deadline`: the operation fails and sets `late` as well. The open
// of each such FileIO adds the time it took, on the steady clock, to `open_time`: an open walks
// its path in the kernel, which may cost far more than the reads.
struct ReadBudget {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    bool spent = false;
    std::chrono::nanoseconds open_time{0};
    std::optional<WalkClock::time_point> deadline{};
    bool late = false;

    // Whether the deadline has come, read on the walk clock; sets `late` and `spent` when it
    // has. False without a deadline.
    bool deadline_passed();
};

class FileIO {
public:
    // `budget`, when given, is borrowed for the FileIO's life.
    explicit FileIO(const std::string& path, ReadBudget* budget = nullptr);
    ~FileIO();
    FileIO(const FileIO&) = delete;
    FileIO& operator=(const FileIO&) = delete;

    // What one pread into the buffer asks for: the page size of both systems and the block
    // size of their usual file systems, what a buffered stream would ask for too. Load
    // commands lie one after another, and a real image's take a few blocks.
    static constexpr std::size_t kBlockSize = 4096;

    bool is_open() const { return fd_ >= 0; }

    // Reads exactly `size` bytes; false on a short read.
    bool read(void* buffer, std::size_t size);
    bool read_u32(std::uint32_t& value) { return read(&value, sizeof value); }
    // Moves to `offset` from the start of the file.
    bool seek(std::uint64_t offset);
    std::optional<std::uint64_t> tell();
    // The file this FileIO reads; absent when the open failed, or the fstat did.
    std::optional<FileInode> inode();

private:
    // Takes one call from the budget, if there is one.
    bool take_call();
    // One pread at the position of up to `wanted` bytes into `into`, where `needed` would
    // do: what it gave, 0 at the end of the file, on a failure, or when the budget cannot pay
    // for `needed`. Asks for no more than the budget has left.
    std::size_t read_from_file(unsigned char* into, std::size_t wanted, std::size_t needed);

    int fd_ = -1;
    ReadBudget* budget_ = nullptr;
    std::uint64_t position_ = 0;
    // The bytes of the file from `buffer_start_` on that the last pread into the buffer gave.
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_size_ = 0;
    unsigned char buffer_[kBlockSize];
};

}  // namespace macOS_hips
