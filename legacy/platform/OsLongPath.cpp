#include "legacy/platform/OsLongPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/TextCopy.h"
#include "platform/fspath/fspath.h"
#include "platform/volfs/volfs.h"
#include "platform/xattr/xattr.h"

namespace {

// The prefix limit of a split: the longest path the system takes, without its terminator.
constexpr std::size_t kSplitPrefixLimit = kOsLongPathLength - 1;
// OsChdirPath passes paths of up to this many bytes to the system at once.
constexpr std::size_t kChdirStepLimit = kOsLongPathLength;

// Opened only to be examined or changed through the descriptor: never blocks on a FIFO.
constexpr int kExamineFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

bool isLongPath(const char* path) {
    return std::strlen(path) >= kOsLongPathLength;
}

// Closes a descriptor when it goes, leaving errno as the work before it left it.
class LongPathDescriptor {
public:
    explicit LongPathDescriptor(int fd) : fd_(fd) {}
    ~LongPathDescriptor() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    LongPathDescriptor(const LongPathDescriptor&) = delete;
    LongPathDescriptor& operator=(const LongPathDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Splits a long path and holds its folder for one call: usable when a folder was opened.
class LongPathSplit {
public:
    explicit LongPathSplit(const char* path)
        : parts_(OsLongPathSplit(path)), folder_(parts_.folder) {
        if (parts_.folder < 0 && parts_.remaining != nullptr) {
            errno = EINVAL;  // a short path: the long forms are not for it
        }
    }
    bool usable() const { return folder_.get() >= 0; }
    int folder() const { return folder_.get(); }
    const char* remaining() const { return parts_.remaining; }

private:
    OsLongPathParts parts_;
    LongPathDescriptor folder_;
};

// Runs `call` on a descriptor of the long path's target opened with `flags`.
template <typename Call>
auto onLongPathDescriptor(const char* path, int flags, Call call) -> decltype(call(0)) {
    LongPathSplit split(path);
    if (!split.usable()) {
        return -1;
    }
    LongPathDescriptor target(::openat(split.folder(), split.remaining(), flags));
    if (target.get() < 0) {
        return -1;
    }
    return call(target.get());
}

}  // namespace

char* OsLongPathPrefix(const char* path, std::size_t* length, std::size_t limit) {
    const std::size_t total = std::strlen(path);
    std::size_t start = path[0] == '/' ? 1 : 0;
    std::size_t prefixEnd = 0;
    bool found = false;
    for (;;) {
        const char* slash = std::strchr(path + start, '/');
        const std::size_t end = slash != nullptr ? static_cast<std::size_t>(slash - path) : total;
        if (end >= limit) {
            break;
        }
        prefixEnd = end;
        found = true;
        if (slash == nullptr) {
            break;
        }
        start = end + 1;
    }
    if (!found) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char* prefix = tutils::strndup(path, prefixEnd);
    if (prefix == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (length != nullptr) {
        *length = prefixEnd;
    }
    return prefix;
}

OsLongPathParts OsLongPathSplit(const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return {-1, nullptr};
    }
    int folder = -1;
    const char* rest = path;
    while (std::strlen(rest) >= kOsLongPathLength) {
        std::size_t length = 0;
        char* prefix = OsLongPathPrefix(rest, &length, kSplitPrefixLimit);
        if (prefix == nullptr) {
            LongPathDescriptor previous(folder);
            return {-1, nullptr};
        }
        // Only a folder can lead on; O_DIRECTORY also keeps the open from blocking on a FIFO
        // or acting on a device that stands where a folder is expected.
        const int next =
            ::openat(folder < 0 ? AT_FDCWD : folder, prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::free(prefix);
        LongPathDescriptor previous(folder);
        if (next < 0) {
            return {-1, nullptr};
        }
        folder = next;
        rest += length + 1;
    }
    return {folder, rest};
}

int OsOpenPath(const char* path, int flags) {
    constexpr mode_t kNewFileMode = 0600;
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongOpen(path, flags, kNewFileMode) : ::volfs_open(path, flags);
}

int OsLongOpen(const char* path, int flags, mode_t mode) {
    LongPathSplit split(path);
    return split.usable() ? ::openat(split.folder(), split.remaining(), flags, mode) : -1;
}

int OsUnlinkPath(int folder, const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (folder >= 0) {
        const char* slash = std::strrchr(path, '/');
        return ::unlinkat(folder, slash != nullptr ? slash + 1 : path, 0);
    }
    return isLongPath(path) ? OsLongUnlink(path) : ::unlink(path);
}

int OsLongUnlink(const char* path) {
    LongPathSplit split(path);
    return split.usable() ? ::unlinkat(split.folder(), split.remaining(), 0) : -1;
}

int OsAccessPath(const char* path, int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongAccess(path, mode) : ::access(path, mode);
}

int OsLongAccess(const char* path, int mode) {
    LongPathSplit split(path);
    return split.usable() ? ::faccessat(split.folder(), split.remaining(), mode, 0) : -1;
}

int OsRenamePath(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EFAULT;
        OsSetLastError(LastErrorKind::System, EFAULT);
        return -1;
    }
    return isLongPath(from) || isLongPath(to) ? OsLongRename(from, to) : ::rename(from, to);
}

int OsLongRename(const char* from, const char* to) {
    const OsLongPathParts source = OsLongPathSplit(from);
    LongPathDescriptor sourceFolder(source.folder);
    if (source.remaining == nullptr) {
        return -1;
    }
    const OsLongPathParts target = OsLongPathSplit(to);
    LongPathDescriptor targetFolder(target.folder);
    if (target.remaining == nullptr) {
        return -1;
    }
    // A side that needed no split is a short path, relative to the working folder.
    return ::renameat(source.folder < 0 ? AT_FDCWD : source.folder, source.remaining,
                      target.folder < 0 ? AT_FDCWD : target.folder, target.remaining);
}

int OsLstatShort(const char* path, struct stat* status, int* isLink, int follow) {
    if (path == nullptr || status == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (::lstat(path, status) != 0) {
        return -1;
    }
    const bool link = S_ISLNK(status->st_mode);
    if (isLink != nullptr) {
        *isLink = link ? 1 : 0;
    }
    return link && follow != 0 ? ::stat(path, status) : 0;
}

int OsLstatPath(const char* path, struct stat* status, int* isLink, int follow) {
    if (path != nullptr && isLongPath(path)) {
        return OsLongLstat(path, status, isLink, follow);
    }
    return OsLstatShort(path, status, isLink, follow);
}

int OsLongLstat(const char* path, struct stat* status, int* isLink, int follow) {
    if (status == nullptr) {
        errno = EFAULT;
        return -1;
    }
    LongPathSplit split(path);
    if (!split.usable() ||
        ::fstatat(split.folder(), split.remaining(), status, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    const bool link = S_ISLNK(status->st_mode);
    if (isLink != nullptr) {
        *isLink = link ? 1 : 0;
    }
    return link && follow != 0 ? ::fstatat(split.folder(), split.remaining(), status, 0) : 0;
}

int OsStatPathFollow(const char* path, struct stat* status) {
    return OsLstatPath(path, status, nullptr, 1);
}

int OsStatfsPath(const char* path, struct platform::mount::statfs* status) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongStatfs(path, status) : platform::mount::statfs(path, status);
}

int OsLongStatfs(const char* path, struct platform::mount::statfs* status) {
    return onLongPathDescriptor(path, kExamineFlags,
                                [&](int fd) { return platform::mount::fstatfs(fd, status); });
}

int OsUtimesPath(const char* path, const struct timeval times[2]) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongUtimes(path, times) : ::utimes(path, times);
}

int OsLongUtimes(const char* path, const struct timeval times[2]) {
    return onLongPathDescriptor(path, kExamineFlags, [&](int fd) { return ::futimes(fd, times); });
}

int OsChmodPath(const char* path, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongChmod(path, mode) : ::chmod(path, mode);
}

int OsLongChmod(const char* path, mode_t mode) {
    LongPathSplit split(path);
    return split.usable() ? ::fchmodat(split.folder(), split.remaining(), mode, 0) : -1;
}

void OsChownPath(const char* path, uid_t user, gid_t group) {
    if (path == nullptr) {
        return;
    }
    if (isLongPath(path)) {
        OsLongChown(path, user, group);
    } else {
        [[maybe_unused]] const int ignored = ::chown(path, user, group);
    }
}

void OsLongChown(const char* path, uid_t user, gid_t group) {
    LongPathSplit split(path);
    if (split.usable()) {
        [[maybe_unused]] const int ignored =
            ::fchownat(split.folder(), split.remaining(), user, group, 0);
    }
}

DIR* OsOpendirPath(const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    return isLongPath(path) ? OsLongOpendir(path) : ::opendir(path);
}

DIR* OsLongOpendir(const char* path) {
    LongPathSplit split(path);
    if (!split.usable()) {
        return nullptr;
    }
    const int fd = ::openat(split.folder(), split.remaining(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        LongPathDescriptor unused(fd);
    }
    return stream;
}

int OsChdirPath(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char* rest = path;
    while (std::strlen(rest) > kChdirStepLimit) {
        std::size_t length = 0;
        char* prefix = OsLongPathPrefix(rest, &length, kChdirStepLimit);
        if (prefix == nullptr) {
            break;  // no run of whole components fits: the system has the last word
        }
        const int result = ::chdir(prefix);
        std::free(prefix);
        if (result != 0) {
            return -1;
        }
        rest += length + 1;
    }
    return ::chdir(rest);
}

int OsLongOpenNoFollow(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    return ::openat(
        folder, name,
        S_ISLNK(status.st_mode) ? platform::fspath::O_SYMLINK | O_CLOEXEC : kExamineFlags);
}

namespace {

// Runs `call` on a descriptor of the long path's target, opened as the attribute options
// ask, with the options the descriptor calls take.
template <typename Call>
auto onLongPathAttributes(const char* path, int options, Call call) -> decltype(call(0, 0)) {
    LongPathSplit split(path);
    if (!split.usable()) {
        return -1;
    }
    const bool noFollow = (options & platform::xattr::XATTR_NOFOLLOW) != 0;
    LongPathDescriptor target(noFollow
                                  ? OsLongOpenNoFollow(split.folder(), split.remaining())
                                  : ::openat(split.folder(), split.remaining(), kExamineFlags));
    if (target.get() < 0) {
        return -1;
    }
    return call(target.get(), options & ~platform::xattr::XATTR_NOFOLLOW);
}

}  // namespace

ssize_t OsListXattrPath(const char* path, char* names, std::size_t size, int options) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongListXattr(path, names, size, options)
                            : platform::xattr::listxattr(path, names, size, options);
}

ssize_t OsLongListXattr(const char* path, char* names, std::size_t size, int options) {
    return onLongPathAttributes(path, options, [&](int fd, int rest) {
        return platform::xattr::flistxattr(fd, names, size, rest);
    });
}

ssize_t OsGetXattrPath(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position, int options) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongGetXattr(path, name, value, size, position, options)
                            : platform::xattr::getxattr(path, name, value, size, position, options);
}

ssize_t OsLongGetXattr(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position, int options) {
    return onLongPathAttributes(path, options, [&](int fd, int rest) {
        return platform::xattr::fgetxattr(fd, name, value, size, position, rest);
    });
}

int OsSetXattrPath(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position, int options) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongSetXattr(path, name, value, size, position, options)
                            : platform::xattr::setxattr(path, name, value, size, position, options);
}

int OsLongSetXattr(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position, int options) {
    return onLongPathAttributes(path, options, [&](int fd, int rest) {
        return platform::xattr::fsetxattr(fd, name, value, size, position, rest);
    });
}

int OsRemoveXattrPath(const char* path, const char* name, int options) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return isLongPath(path) ? OsLongRemoveXattr(path, name, options)
                            : platform::xattr::removexattr(path, name, options);
}

int OsLongRemoveXattr(const char* path, const char* name, int options) {
    return onLongPathAttributes(path, options, [&](int fd, int rest) {
        return platform::xattr::fremovexattr(fd, name, rest);
    });
}
