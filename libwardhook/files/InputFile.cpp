/*
 * Opens a path as a regular file, records its identity and serves reads at given offsets; the
 * descriptor belongs to the object, and fd_ stays -1 unless every opening step succeeded.
 */
#include "libwardhook/files/InputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libwardhook/util/FileUtils.h"
#include "platform/base/PositionalRead.h"

namespace macOS_hips {

InputFile::InputFile(const std::string& path) {
    ::clock_gettime(CLOCK_REALTIME, &opened_at_);
    const int fd = open_regular_file(path);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the identity describes the file being read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    identity_ = file_identity_of(info);
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::int64_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    if (fd_ < 0) {
        return -1;
    }
    return platform_base::readAt(fd_, buffer, size, offset);
}

bool InputFile::read_exact_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // A short read is no failure: the loop asks for the remainder until end of file or an
        // error.
        const std::int64_t n = read_at(offset + done, out + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

StreamHandle open_input_file(const std::string& path) {
    return std::make_shared<InputFile>(path);
}

}  // namespace macOS_hips
