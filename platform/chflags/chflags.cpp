#include "platform/chflags/chflags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/PosixError.h"
#include "platform/chflags/chflags_control.h"

namespace {

using platform_detail::failWith;

std::mutex fileFlagsMutex;
bool fileFlagsInMemory = false;
std::map<std::pair<dev_t, ino_t>, std::uint32_t> fileFlagsStore;

// (BSD flags, Linux inode flag) pairs; several BSD flags may share one Linux flag, and the
// first pair of a Linux flag is what it reads back as.
constexpr std::pair<std::uint32_t, int> kFileFlagPairs[] = {
    {platform::chflags::SF_IMMUTABLE, FS_IMMUTABLE_FL},
    {platform::chflags::SF_APPEND, FS_APPEND_FL},
    {platform::chflags::UF_NODUMP, FS_NODUMP_FL},
    {platform::chflags::UF_IMMUTABLE, FS_IMMUTABLE_FL},
    {platform::chflags::UF_APPEND, FS_APPEND_FL},
};

// The test control's in-memory flags: false when they are off; else true, having read into
// `get` or stored `set`, with `failed` telling whether the file could be examined.
bool fileFlagsFromMemory(int fd, std::uint32_t* get, const std::uint32_t* set, bool& failed) {
    std::lock_guard lock(fileFlagsMutex);
    if (!fileFlagsInMemory) {
        return false;
    }
    struct stat status {};
    failed = ::fstat(fd, &status) != 0;
    if (failed) {
        return true;
    }
    const std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
    if (set != nullptr) {
        fileFlagsStore[key] = *set;
    } else {
        const auto found = fileFlagsStore.find(key);
        *get = found == fileFlagsStore.end() ? 0 : found->second;
    }
    return true;
}

}  // namespace

namespace platform::chflags {

int fgetflags(int fd, std::uint32_t* flags) {
    if (flags == nullptr) {
        return failWith(EFAULT);
    }
    bool failed = false;
    if (fileFlagsFromMemory(fd, flags, nullptr, failed)) {
        return failed ? -1 : 0;
    }
    int inode = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &inode) != 0) {
        return -1;
    }
    std::uint32_t bsd = 0;
    int seen = 0;
    for (const auto& [flag, inodeFlag] : kFileFlagPairs) {
        if ((inode & inodeFlag) != 0 && (seen & inodeFlag) == 0) {
            bsd |= flag;
        }
        seen |= inodeFlag;
    }
    *flags = bsd;
    return 0;
}

int fchflags(int fd, std::uint32_t flags) {
    bool failed = false;
    if (fileFlagsFromMemory(fd, nullptr, &flags, failed)) {
        return failed ? -1 : 0;
    }
    int inode = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &inode) != 0) {
        return -1;
    }
    for (const auto& [flag, inodeFlag] : kFileFlagPairs) {
        inode &= ~inodeFlag;
    }
    for (const auto& [flag, inodeFlag] : kFileFlagPairs) {
        if ((flags & flag) != 0) {
            inode |= inodeFlag;
        }
    }
    return ::ioctl(fd, FS_IOC_SETFLAGS, &inode);
}

}  // namespace platform::chflags

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void useMemoryFileFlags(bool on) {
    std::lock_guard lock(fileFlagsMutex);
    fileFlagsInMemory = on;
    if (!on) {
        fileFlagsStore.clear();
    }
}

}  // namespace platform_control
#endif
