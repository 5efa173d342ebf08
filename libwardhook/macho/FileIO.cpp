#include "libwardhook/macho/FileIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "libwardhook/util/FileUtils.h"

namespace macOS_hips {

namespace {

FileInode inode_from(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileInode> inode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return inode_from(info);
}

FileIO::FileIO(const std::string& path, ReadBudget* budget) : budget_(budget) {
    const auto start = budget_ != nullptr ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point();
    const int fd = open_regular_file(path);
    if (budget_ != nullptr) {
        budget_->open_time += std::chrono::steady_clock::now() - start;
    }
    if (fd < 0) {
        return;
    }
    stream_ = ::fdopen(fd, "rb");
    if (stream_ == nullptr) {
        ::close(fd);
    }
}

FileIO::~FileIO() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

bool FileIO::take(std::size_t bytes) {
    if (budget_ == nullptr) {
        return true;
    }
    if (budget_->calls == 0 || budget_->bytes < bytes) {
        budget_->spent = true;
        return false;
    }
    --budget_->calls;
    budget_->bytes -= bytes;
    return true;
}

bool FileIO::read(void* buffer, std::size_t size) {
    return stream_ != nullptr && take(size) && std::fread(buffer, 1, size, stream_) == size;
}

bool FileIO::seek(std::uint64_t offset) {
    if (stream_ == nullptr || !take(0) ||
        offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    return ::fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> FileIO::tell() {
    if (stream_ == nullptr || !take(0)) {
        return std::nullopt;
    }
    const off_t position = ::ftello(stream_);
    if (position < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(position);
}

std::optional<FileInode> FileIO::inode() const {
    struct stat info {};
    if (stream_ == nullptr || ::fstat(::fileno(stream_), &info) != 0) {
        return std::nullopt;
    }
    return inode_from(info);
}

}  // namespace macOS_hips
