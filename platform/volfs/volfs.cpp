#include "platform/volfs/volfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/DiskArbitration/MountInfo.h"
#include "platform/PosixError.h"
#include "platform/volfs/volfs_control.h"

namespace {

constexpr std::string_view kPrefix = "/.vol/";

std::mutex openerMutex;
platform_control::VolumeFileOpener openerOverride;

template <class T>
bool parseWhole(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

using platform_detail::failWith;

// Linux's handle type for (32-bit inode, generation) handles, FILEID_INO32_GEN. The
// generation is left 0, which ext2/3/4 take as "any generation".
constexpr int kHandleInode32Generation = 1;

int openByHandle(std::int32_t device, std::uint64_t fileId, int flags) {
    const auto number = static_cast<std::uint32_t>(device);
    const std::uint32_t major = number >> 24;
    const std::uint32_t minor = number & 0xFFFFFF;
    std::optional<std::string> mountPoint;
    for (const auto& mount : platform_detail::readMounts()) {
        if (mount.major == major && mount.minor == minor) {
            mountPoint = mount.mountPoint;
            break;
        }
    }
    if (!mountPoint) {
        return failWith(ENOENT);
    }
    const int mountFd = ::open(mountPoint->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mountFd < 0) {
        return -1;
    }
    constexpr std::size_t kWords = 2 * sizeof(std::uint32_t);
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + kWords] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = kWords;
    int mountId = 0;
    int fd = -1;
    int error = 0;
    if (::name_to_handle_at(mountFd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
        error = errno == EOVERFLOW ? EOPNOTSUPP : errno;
    } else if (handle->handle_type != kHandleInode32Generation || handle->handle_bytes != kWords) {
        error = EOPNOTSUPP;
    } else if (fileId > UINT32_MAX) {
        error = ENOENT;
    } else {
        const std::uint32_t words[2] = {static_cast<std::uint32_t>(fileId), 0};
        std::memcpy(storage + sizeof(file_handle), words, kWords);
        fd = ::open_by_handle_at(mountFd, handle, flags);
        // A stale or foreign inode number is simply a file that does not exist.
        error = fd < 0 ? (errno == ESTALE ? ENOENT : errno) : 0;
    }
    ::close(mountFd);
    return fd < 0 ? failWith(error) : fd;
}

}  // namespace

extern "C" int volfs_open(const char* path, int flags) {
    if (path == nullptr) {
        return failWith(EFAULT);
    }
    std::string_view text(path);
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return ::open(path, flags, 0600);
    }
    text.remove_prefix(kPrefix.size());
    const auto slash = text.find('/');
    std::int32_t device = 0;
    std::uint64_t fileId = 0;
    if (slash == std::string_view::npos || !parseWhole(text.substr(0, slash), device) ||
        !parseWhole(text.substr(slash + 1), fileId)) {
        return failWith(ENOENT);
    }
    platform_control::VolumeFileOpener opener;
    {
        std::lock_guard lock(openerMutex);
        opener = openerOverride;
    }
    return opener ? opener(device, fileId, flags) : openByHandle(device, fileId, flags);
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setVolumeFileOpener(VolumeFileOpener opener) {
    std::lock_guard lock(openerMutex);
    openerOverride = std::move(opener);
}

}  // namespace platform_control
#endif
