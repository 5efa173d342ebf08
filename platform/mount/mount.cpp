#include "platform/mount/mount.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/DiskArbitration/MountInfo.h"
#include "platform/PosixError.h"
#include "platform/mount/mount_control.h"

namespace {

std::mutex volumeStatusMutex;
platform_control::VolumeStatusSource volumeStatusOverride;

// Linux's magic numbers (statfs f_type) of the file systems that reach another machine.
constexpr unsigned long kNetworkFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kernel client)
    0x73757245,  // Coda
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x564C,      // NCP
};

platform_control::VolumeStatusSource volumeStatusSource() {
    std::lock_guard lock(volumeStatusMutex);
    return volumeStatusOverride;
}

// Fills the record from the kernel's answers for the file (path, or descriptor when the path
// is null).
int volumeStatus(const char* path, int fd, struct platform::mount::statfs* out) {
    struct statvfs counts {};
    struct ::statfs kind {};
    struct stat file {};
    struct stat root {};
    const bool examined =
        path != nullptr
            ? ::statvfs(path, &counts) == 0 && ::statfs(path, &kind) == 0 &&
                  ::stat(path, &file) == 0
            : ::fstatvfs(fd, &counts) == 0 && ::fstatfs(fd, &kind) == 0 && ::fstat(fd, &file) == 0;
    if (!examined || ::stat("/", &root) != 0) {
        return -1;
    }
    out->f_bsize = static_cast<std::uint32_t>(counts.f_frsize);
    out->f_blocks = counts.f_blocks;
    out->f_bavail = counts.f_bavail;
    std::uint32_t flags = 0;
    if ((counts.f_flag & ST_RDONLY) != 0) {
        flags |= platform::mount::MNT_RDONLY;
    }
    if ((counts.f_flag & ST_NOEXEC) != 0) {
        flags |= platform::mount::MNT_NOEXEC;
    }
    const auto type = static_cast<unsigned long>(kind.f_type) & 0xFFFFFFFF;
    if (std::find(std::begin(kNetworkFileSystems), std::end(kNetworkFileSystems), type) ==
        std::end(kNetworkFileSystems)) {
        flags |= platform::mount::MNT_LOCAL;
    }
    if (file.st_dev == root.st_dev) {
        flags |= platform::mount::MNT_ROOTFS;
    }
    out->f_flags = flags;
    return 0;
}

int answerVolumeStatus(const char* path, int fd, struct platform::mount::statfs* out) {
    if (out == nullptr) {
        return platform_detail::failWith(EFAULT);
    }
    *out = {};
    if (const auto source = volumeStatusSource()) {
        return source(path, fd, out);
    }
    return volumeStatus(path, fd, out);
}

}  // namespace

namespace platform::mount {

int getmntinfo(struct statfs** mntbufp, int /*flags*/) {
    thread_local std::vector<struct statfs> table;
    const std::vector<platform_detail::Mount> mounts = platform_detail::readMounts();
    if (mounts.empty()) {
        return 0;
    }
    table.assign(mounts.size(), {});
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string& folder = mounts[i].mountPoint;
        std::memcpy(table[i].f_mntonname, folder.data(),
                    std::min(folder.size(), kMountPathSize - 1));
    }
    if (mntbufp != nullptr) {
        *mntbufp = table.data();
    }
    return static_cast<int>(table.size());
}

int statfs(const char* path, struct statfs* buffer) {
    if (path == nullptr) {
        return platform_detail::failWith(EFAULT);
    }
    return answerVolumeStatus(path, -1, buffer);
}

int fstatfs(int fd, struct statfs* buffer) {
    return answerVolumeStatus(nullptr, fd, buffer);
}

}  // namespace platform::mount

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setVolumeStatusSource(VolumeStatusSource source) {
    std::lock_guard lock(volumeStatusMutex);
    volumeStatusOverride = std::move(source);
}

}  // namespace platform_control
#endif
