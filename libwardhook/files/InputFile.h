#pragma once
// A file opened for the digests and type checks of the event thread.
//
// The paths come from the processes we watch (exec and rename targets), and the library
// runs as root, so a path may name a FIFO, a device or a socket that a process put there
// on purpose. Opening or reading one of those could block the event thread for ever, so
// InputFile accepts regular files only (open_regular_file: the open does not block and the
// descriptor must be a regular file). Anything else leaves the file not good.
//
// Reads are positional (platform_base::readAt), so one InputFile serves a type check and a
// digest in turn without seeking. An InputFile belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "libwardhook/files/FileIdentity.h"

namespace macOS_hips {

class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Open on a regular file.
    bool good() const { return fd_ >= 0; }
    // As seen when the file was opened; all zero when it is not good.
    const FileIdentity& identity() const { return identity_; }
    // The system's wall clock just before the open: every change to the file after it sets
    // the change time to this or later.
    const timespec& opened_at() const { return opened_at_; }
    // Up to `size` bytes from `offset`: the count read, 0 at the end of the file, -1 on a
    // read error or when the file is not good.
    std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const;
    // Exactly `size` bytes from `offset`; false when the file ends before or a read fails.
    bool read_exact_at(std::uint64_t offset, void* buffer, std::size_t size) const;

private:
    int fd_ = -1;
    FileIdentity identity_;
    timespec opened_at_{};
};

// Shared between the type check and the digests of one request, so that the file is
// opened once; an empty handle asks the callee to open the path itself.
using StreamHandle = std::shared_ptr<InputFile>;

// Never empty; check good().
StreamHandle open_input_file(const std::string& path);

}  // namespace macOS_hips
