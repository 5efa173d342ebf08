#pragma once
// One file read with a standard buffered stream, closed when the FileIO goes.
//
// The paths come from load commands and exec events, that is from the processes we watch,
// and are read on the event thread: the file is opened without blocking and must be a
// regular file, so a FIFO or a device put in the way cannot stall collection. A FileIO
// whose open failed fails every read and seek. Not shared between threads.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace macOS_hips {

class FileIO {
public:
    explicit FileIO(const std::string& path);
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

private:
    FILE* stream_ = nullptr;
};

}  // namespace macOS_hips
