/*
 * Reads a file by position through a one-block buffer, charging an optional shared budget as it
 * goes. read() serves bytes from the buffer and goes to read_from_file() only when the position
 * falls outside it; that helper is where the deadline, the call count and the byte count are
 * checked before a pread. Because the budget is borrowed, several FileIO objects can draw it down
 * together, and once one exhausts it the others fail too.
 */
#include "libwardhook/macho/FileIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace macOS_hips {

namespace {

// Positions are unsigned 64-bit but pread takes a signed off_t, so anything above this would turn
// negative in the cast.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Both identity look-ups convert through here, so their results can be compared with each other.
FileInode inode_from(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileInode> inode_of(const std::string& path) {
    struct stat info {};
    if (walk_calls().stat_path(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return inode_from(info);
}

bool ReadBudget::deadline_passed() {
    // Once late, the clock is not read again and the answer stays true.
    if (!late && deadline && walk_calls().now() >= *deadline) {
        late = true;
        spent = true;
    }
    return late;
}

FileIO::FileIO(const std::string& path, ReadBudget* budget) : budget_(budget) {
    const auto start = budget_ != nullptr ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point();
    fd_ = walk_calls().open_file(path);
    if (budget_ != nullptr) {
        // Charged whether or not the open succeeded, since a failing path costs a walk too.
        budget_->open_time += std::chrono::steady_clock::now() - start;
    }
}

FileIO::~FileIO() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FileIO::take_call() {
    if (budget_ == nullptr) {
        return true;
    }
    // Tested before the decrement, because an unsigned count at 0 would wrap to a huge allowance.
    if (budget_->calls == 0) {
        budget_->spent = true;
        return false;
    }
    --budget_->calls;
    return true;
}

std::size_t FileIO::read_from_file(unsigned char* into, std::size_t wanted, std::size_t needed) {
    if (position_ > kMaxOffset) {
        return 0;
    }
    if (budget_ != nullptr) {
        if (budget_->deadline_passed()) {
            return 0;
        }
        // The byte test comes first, so a read that cannot be afforded takes no call.
        if (budget_->bytes < needed || !take_call()) {
            budget_->spent = true;
            return 0;
        }
        // With 1000 bytes left, a 100-byte read that needs a refill asks for 1000 rather than
        // 4096. The clamp also keeps the subtraction below from wrapping.
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, budget_->bytes));
    }
    const ssize_t got = walk_calls().read_at(fd_, into, wanted, static_cast<off_t>(position_));
    if (got <= 0) {
        return 0;
    }
    if (budget_ != nullptr) {
        budget_->bytes -= static_cast<std::uint64_t>(got);
    }
    return static_cast<std::size_t>(got);
}

// Takes one call up front, plus one for each pread. Eight bytes at position 4092, with block 0
// buffered, copy 4, refill at 4096 and copy 4 more: two calls. On failure the position and the
// caller's bytes may already have advanced part of the way.
bool FileIO::read(void* buffer, std::size_t size) {
    if (fd_ < 0 || !take_call()) {
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // The first comparison guards the unsigned subtraction, which would wrap for a position
        // before the buffer.
        if (position_ >= buffer_start_ && position_ - buffer_start_ < buffer_size_) {
            const auto at = static_cast<std::size_t>(position_ - buffer_start_);
            const std::size_t taken = std::min(size, buffer_size_ - at);
            std::memcpy(out, buffer_ + at, taken);
            out += taken;
            size -= taken;
            position_ += taken;
            continue;
        }
        // A long read goes straight to the caller, copied once; the buffer keeps what it had.
        if (size >= kBlockSize) {
            const std::size_t got = read_from_file(out, size, size);
            if (got == 0) {
                return false;
            }
            out += got;
            size -= got;
            position_ += got;
            continue;
        }
        buffer_start_ = position_;
        // A failed refill leaves the size at 0, which empties the buffer, so old bytes are not
        // served under the new start.
        buffer_size_ = read_from_file(buffer_, kBlockSize, size);
        if (buffer_size_ == 0) {
            return false;
        }
    }
    return true;
}

// The file's length is not checked: a seek past the end succeeds and the next read fails. The
// buffer is kept, so moving back inside it costs no pread.
bool FileIO::seek(std::uint64_t offset) {
    if (fd_ < 0 || !take_call() || offset > kMaxOffset) {
        return false;
    }
    position_ = offset;
    return true;
}

std::optional<std::uint64_t> FileIO::tell() {
    if (fd_ < 0 || !take_call()) {
        return std::nullopt;
    }
    return position_;
}

std::optional<FileInode> FileIO::inode() {
    struct stat info {};
    // Obeys the deadline but takes no call from the budget.
    if (fd_ < 0 || (budget_ != nullptr && budget_->deadline_passed()) ||
        walk_calls().stat_file(fd_, &info) != 0) {
        return std::nullopt;
    }
    return inode_from(info);
}

}  // namespace macOS_hips
