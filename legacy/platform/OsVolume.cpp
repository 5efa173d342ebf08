#include "legacy/platform/OsVolume.h"

#include <cerrno>
#include <cstring>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/chflags/chflags.h"
#include "platform/mount/mount.h"

namespace {

int failVolumeWithSystemError() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return -1;
}

}  // namespace

std::int64_t OsGetFreeSpace(const char* path) {
    struct platform::mount::statfs status {};
    if (OsStatfsPath(path, &status) != 0) {
        return failVolumeWithSystemError();
    }
    return static_cast<std::int64_t>(status.f_bsize) * static_cast<std::int64_t>(status.f_bavail);
}

int OsGetVolumeFlags(const char* path, const void*, int kind, void* flags, std::size_t length) {
    constexpr int kVolumeFlagsKind = 1;
    if (kind != kVolumeFlagsKind || flags == nullptr || length < sizeof(std::uint32_t)) {
        return -1;
    }
    std::memset(flags, 0, length);
    struct platform::mount::statfs status {};
    if (path == nullptr) {
        errno = EFAULT;
        return failVolumeWithSystemError();
    }
    if (platform::mount::statfs(path, &status) != 0) {
        return failVolumeWithSystemError();
    }
    const std::uint32_t mounted = status.f_flags;
    std::uint32_t answer =
        (mounted & platform::mount::MNT_LOCAL) != 0 ? kOsVolumeLocal : kOsVolumeRemote;
    if ((mounted & platform::mount::MNT_RDONLY) != 0) {
        answer |= kOsVolumeReadOnly;
    }
    if ((mounted & platform::mount::MNT_NOEXEC) != 0) {
        answer |= kOsVolumeNoExecute;
    }
    if ((mounted & platform::mount::MNT_QUOTA) != 0) {
        answer |= kOsVolumeQuotas;
    }
    if ((mounted & platform::mount::MNT_ROOTFS) != 0) {
        answer |= kOsVolumeRootFileSystem;
    }
    std::memcpy(flags, &answer, sizeof answer);
    return 0;
}

int OsClearImmutableFlags(int descriptor) {
    constexpr std::uint32_t kUnchangeable =
        platform::chflags::UF_IMMUTABLE | platform::chflags::UF_APPEND |
        platform::chflags::SF_IMMUTABLE | platform::chflags::SF_APPEND;
    if (descriptor < 0) {
        OsSetLastError(LastErrorKind::System, EBADF);
        return -1;
    }
    std::uint32_t flags = 0;
    if (platform::chflags::fgetflags(descriptor, &flags) != 0 ||
        platform::chflags::fchflags(descriptor, flags & ~kUnchangeable) != 0) {
        return failVolumeWithSystemError();
    }
    return 0;
}
