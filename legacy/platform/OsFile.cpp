#include "legacy/platform/OsFile.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsClock.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/fspath/fspath.h"

struct OsFile {
    std::FILE* stream;
    // Attached by OsFileAttachDescriptor and closed with the handle.
    int extraDescriptor = -1;
    // kOsFileUnbuffered when the handle was opened so; only then are range locks allowed.
    std::uint32_t options = 0;
    // What the stream did last, so that a switch between reading and writing first
    // repositions it, as stdio requires of update streams.
    enum class Operation { None, Read, Write } last = Operation::None;
};

namespace {

constexpr std::uint32_t kAccessIndexMask = 0xC000FFCF;
constexpr std::uint32_t kAccessReturnedMask = ~(kOsFileLock | 0x30u | 0x00FF0000u | 0x0E000000u);
constexpr std::uint32_t kInvalidArgument = 10;
constexpr std::uint32_t kLockWaitTimedOut = 15;
constexpr std::uint32_t kFileReplaced = 96;
constexpr std::int32_t kLockRetryMinimumMs = 200;
constexpr int kLockRetryDivisor = 5;

struct AccessMode {
    int openFlags;
    bool sharedLock;
    const char* streamMode;
    int shareKind;
};
constexpr AccessMode kAccessModes[] = {
    {O_RDONLY, true, "r", 1},
    {O_RDONLY, true, "r", 1},
    {O_WRONLY, false, "w", 2},
    {O_RDWR, false, "r+", 2},
};

// open(2) flags of a creation mode; 0 for an unknown one.
int creationFlags(std::uint32_t creation) {
    switch (creation) {
        case kOsCreateNew:
            return O_CREAT | O_EXCL;
        case kOsCreateAlways:
            return O_CREAT | O_TRUNC;
        case kOsOpenAlways:
            return O_CREAT;
        case kOsTruncateExisting:
            return O_TRUNC;
        default:
            return 0;
    }
}

// What an open of these flags does; false (layer code 10 set) for flags or a creation mode
// this layer does not take.
struct OpenPlan {
    std::uint32_t index;
    const AccessMode* mode;
    int openFlags;
};

bool planOpen(std::uint32_t access, std::uint32_t creation, OpenPlan& plan) {
    plan.index = (access & ~kOsFileLock) & kAccessIndexMask;
    if (plan.index > 3 || creation < kOsCreateNew || creation > kOsTruncateExisting) {
        OsSetLastErrorCode(kInvalidArgument);
        return false;
    }
    plan.mode = &kAccessModes[plan.index];
    plan.openFlags = plan.mode->openFlags | creationFlags(creation) |
                     ((access & kOsFileNoFollow) != 0 ? O_NOFOLLOW : 0) |
                     ((access & kOsFileNonBlocking) != 0 ? O_NONBLOCK : 0);
    return true;
}

template <typename Result = std::nullptr_t>
Result failWithErrno(int error, Result result = nullptr) {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
    return result;
}

int failWithCode(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return -1;
}

int failWithSystemError() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return -1;
}

// A duplicate of the inherited descriptor for the access index, emptied when asked and
// rewound to 0, or -1 with the last error set. The descriptor must allow that access, and
// may not append when writing is asked for (an open never asks for appending).
int duplicateInherited(int fd, const OpenPlan& plan) {
    const int status = ::fcntl(fd, F_GETFL);
    const int mode = status & O_ACCMODE;
    const bool wantsRead = plan.index != 2;
    const bool wantsWrite = plan.index >= 2;
    if (status < 0 || (wantsRead && mode == O_WRONLY) || (wantsWrite && mode == O_RDONLY) ||
        (wantsWrite && (status & O_APPEND) != 0)) {
        return failWithErrno(EACCES, -1);
    }
    if ((plan.openFlags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        return failWithSystemError();
    }
    // A pipe or a socket cannot be rewound; it is handed over as it is.
    ::lseek(fd, 0, SEEK_SET);
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return duplicate < 0 ? failWithSystemError() : duplicate;
}

// Takes the whole-file lock, waiting while another holder has it: true, or false with the
// last error set.
bool takeWholeFileLock(int fd, bool shared, std::int32_t waitMs) {
    const int operation = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const std::int64_t step =
        std::max<std::int64_t>(waitMs / kLockRetryDivisor, kLockRetryMinimumMs);
    std::int64_t remaining = waitMs;
    for (;;) {
        if (::flock(fd, operation) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            failWithSystemError();
            return false;
        }
        if (remaining <= 0) {
            failWithCode(kLockWaitTimedOut);
            return false;
        }
        OsSleep(static_cast<std::uint32_t>(std::min(step, remaining)));
        remaining -= step;
    }
}

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

// "/dev/fd/" and a digit name an inherited descriptor: the decimal number up to the
// first non-digit. -1 for any other path, and for a number no descriptor can have.
int OsFdFromDevPath(const char* path) {
    constexpr char kPrefix[] = "/dev/fd/";
    if (path == nullptr || std::strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) {
        return -1;
    }
    const char* digit = path + sizeof(kPrefix) - 1;
    if (*digit < '0' || *digit > '9') {
        return -1;
    }
    long long value = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        value = value * 10 + (*digit - '0');
        if (value > std::numeric_limits<int>::max()) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

int OsSetCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0) {
        return failWithSystemError();
    }
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
        return failWithSystemError();
    }
    return 0;
}

int OsFileAccessInfo(std::uint32_t* access, std::uint32_t creation, int* openFlags, int* lockBit,
                     int* shareKind, const char** streamMode) {
    OpenPlan plan{};
    if (access == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    if (!planOpen(*access, creation, plan)) {
        return -1;
    }
    if (lockBit != nullptr) {
        *lockBit = (*access & kOsFileLock) != 0 ? 1 : 0;
    }
    *access &= kAccessReturnedMask;
    if (openFlags != nullptr) {
        *openFlags = plan.openFlags;
    }
    if (shareKind != nullptr) {
        *shareKind = plan.mode->shareKind;
    }
    if (streamMode != nullptr) {
        *streamMode = plan.mode->streamMode;
    }
    return 0;
}

OsFile* OsFileFromDescriptor(int descriptor, const char* streamMode) {
    if (OsSetCloseOnExec(descriptor) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(descriptor, streamMode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(descriptor);
        return failWithErrno(error);
    }
    auto* file = new (std::nothrow) OsFile{stream};
    if (file == nullptr) {
        std::fclose(stream);
        return failWithErrno(ENOMEM);
    }
    return file;
}

OsFile* OsFileOpen(const char* path, const void* reserved, std::uint32_t access,
                   std::uint32_t creation) {
    return OsFileOpenEx(path, reserved, access, creation, 0);
}

OsFile* OsFileOpenEx(const char* path, const void*, std::uint32_t access, std::uint32_t creation,
                     std::int32_t lockWaitMs) {
    OpenPlan plan{};
    if (!planOpen(access, creation, plan)) {
        return nullptr;
    }
    if (path == nullptr) {
        OsSetLastErrorCode(kInvalidArgument);
        return nullptr;
    }
    int fd = -1;
    const int inherited = OsFdFromDevPath(path);
    if (inherited >= 0) {
        fd = duplicateInherited(inherited, plan);
        if (fd < 0) {
            return nullptr;
        }
    } else {
        fd = OsOpenPath(path, plan.openFlags | O_CLOEXEC);
        if (fd < 0) {
            return failWithErrno(errno);
        }
        if ((access & kOsFileLock) != 0 &&
            !takeWholeFileLock(fd, plan.mode->sharedLock, lockWaitMs)) {
            ::close(fd);
            return nullptr;
        }
    }
    OsFile* file = OsFileFromDescriptor(fd, plan.mode->streamMode);
    if (file == nullptr) {
        return nullptr;
    }
    if ((access & kOsFileUnbuffered) != 0) {
        file->options |= kOsFileUnbuffered;
        if (std::setvbuf(file->stream, nullptr, _IONBF, 0) != 0) {
            const int error = errno != 0 ? errno : EINVAL;
            std::fclose(file->stream);
            delete file;
            return failWithErrno(error);
        }
    }
    return file;
}

namespace {

// Whether the path, read as the kernel reads it but without following links, lies in the
// descriptor folder: "/dev//fd/3", "/dev/./fd/3", "/tmp/../dev/fd/3" and "/dev/stdin" open a
// descriptor of the process as "/dev/fd/3" does. A relative path is read below the working
// folder.
bool namesDescriptorFolder(const char* path) {
    std::error_code error;
    std::filesystem::path full = path;
    if (full.is_relative()) {
        full = std::filesystem::current_path(error) / full;
        if (error) {
            return false;
        }
    }
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : full.lexically_normal().relative_path()) {
        parts.push_back(part.string());
    }
    if (parts.size() < 2 || parts[0] != "dev") {
        return false;
    }
    return (parts[1] == "fd" && parts.size() > 2 && !parts[2].empty()) ||
           (parts.size() == 2 &&
            (parts[1] == "stdin" || parts[1] == "stdout" || parts[1] == "stderr"));
}

}  // namespace

OsFile* OsFileOpenPathOnly(const char* path, std::uint32_t access, std::uint32_t creation) {
    if (path != nullptr && (OsFdFromDevPath(path) >= 0 || namesDescriptorFolder(path))) {
        return failWithErrno(ENOENT);
    }
    return OsFileOpen(path, nullptr, access, creation);
}

OsFile* OsFileOpenDescriptor(int descriptor, std::uint32_t access) {
    char path[256];
    std::snprintf(path, sizeof path, "/dev/fd/%i", descriptor);
    return OsFileOpen(path, nullptr, access, kOsOpenExisting);
}

int OsOpenAtDescriptor(int folder, const char* name, std::uint32_t access, std::uint32_t creation,
                       int openLink) {
    OpenPlan plan{};
    if (!planOpen(access, creation, plan)) {
        return -1;
    }
    if ((access & kOsFileLock) != 0 || name == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    int flags = plan.openFlags | O_CLOEXEC;
    struct stat status {};
    if (openLink != 0 && (access & kOsFileNoFollow) == 0 &&
        ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        flags |= platform::fspath::O_SYMLINK;
    }
    const int fd = ::openat(folder, name, flags, 0600);
    return fd < 0 ? failWithSystemError() : fd;
}

OsFile* OsFileOpenAt(int folder, const char* name, std::uint32_t access, std::uint32_t creation) {
    const int fd = OsOpenAtDescriptor(folder, name, access, creation, 0);
    if (fd < 0) {
        return nullptr;
    }
    std::uint32_t flags = access;
    const char* streamMode = nullptr;
    OsFileAccessInfo(&flags, creation, nullptr, nullptr, nullptr, &streamMode);
    return OsFileFromDescriptor(fd, streamMode);
}

int OsFileClose(OsFile* file) {
    if (file == nullptr) {
        return 0;
    }
    int result = 0;
    if (std::fclose(file->stream) != 0) {
        result = failWithSystemError();
    }
    if (file->extraDescriptor >= 0 && ::close(file->extraDescriptor) != 0 && result == 0) {
        result = failWithSystemError();
    }
    delete file;
    return result;
}

namespace {

// Holds the stream's lock for one call.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream) : stream_(stream) { ::flockfile(stream_); }
    ~StreamLock() { ::funlockfile(stream_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* stream_;
};

// Called with the stream locked.
void switchTo(OsFile* file, OsFile::Operation next) {
    if (file->last != OsFile::Operation::None && file->last != next) {
        ::fseeko(file->stream, 0, SEEK_CUR);
    }
    file->last = next;
}

// Drops what the stream read ahead and moves to `position`. A seek alone is no help: the
// C library serves a seek inside its buffer from the buffer, however old its bytes are.
int repositionAfresh(OsFile* file, off_t position) {
    ::__fpurge(file->stream);
    return ::fseeko(file->stream, position, SEEK_SET) == 0 ? 0 : failWithSystemError();
}

// Writes out the buffer and drops what was read ahead, keeping the position. Called with
// the stream locked.
int settle(OsFile* file) {
    if (std::fflush(file->stream) != 0 && errno != EBADF) {
        return failWithSystemError();
    }
    const off_t position = ::ftello(file->stream);
    if (position < 0) {
        return failWithSystemError();
    }
    if (repositionAfresh(file, position) != 0) {
        return -1;
    }
    file->last = OsFile::Operation::None;
    return 0;
}

}  // namespace

std::int64_t OsFileRead(OsFile* file, void* buffer, std::uint64_t length) {
    if (file == nullptr || (buffer == nullptr && length != 0)) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    switchTo(file, OsFile::Operation::Read);
    const std::size_t count = std::fread(buffer, 1, length, file->stream);
    if (std::ferror(file->stream) != 0) {
        const int error = errno;
        std::clearerr(file->stream);
        if (count == 0) {
            return failWithErrno(error, -1);
        }
    }
    return static_cast<std::int64_t>(count);
}

std::int64_t OsFileWrite(OsFile* file, const void* buffer, std::uint64_t length) {
    if (file == nullptr || (buffer == nullptr && length != 0)) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    switchTo(file, OsFile::Operation::Write);
    const std::size_t count = std::fwrite(buffer, 1, length, file->stream);
    if (count < length && std::ferror(file->stream) != 0) {
        const int error = errno;
        std::clearerr(file->stream);
        return failWithErrno(error, -1);
    }
    return static_cast<std::int64_t>(count);
}

std::int64_t OsFileSeek(OsFile* file, std::int64_t offset, int origin) {
    if (file == nullptr || origin < 0 || origin > 2) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (::fseeko(file->stream, offset, kWhence[origin]) != 0) {
        return failWithSystemError();
    }
    file->last = OsFile::Operation::None;
    const off_t position = ::ftello(file->stream);
    return position < 0 ? failWithSystemError() : position;
}

int OsFileFlush(OsFile* file) {
    if (file == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    return settle(file);
}

int OsFileTruncate(OsFile* file, std::uint64_t length) {
    if (file == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    if (settle(file) != 0) {
        return -1;
    }
    if (::ftruncate(::fileno(file->stream), static_cast<off_t>(length)) != 0) {
        return failWithSystemError();
    }
    // settle() may have read ahead again, from the file as it was before.
    if (repositionAfresh(file, static_cast<off_t>(length)) != 0) {
        return -1;
    }
    std::clearerr(file->stream);
    return 0;
}

std::int64_t OsFileGetSize(OsFile* file) {
    if (file == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    if (settle(file) != 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(::fileno(file->stream), &status) != 0) {
        return failWithSystemError();
    }
    return status.st_size;
}

int OsFileGetDescriptor(OsFile* file) {
    if (file == nullptr) {
        return -1;
    }
    StreamLock lock(file->stream);
    settle(file);
    return file->extraDescriptor >= 0 ? file->extraDescriptor : ::fileno(file->stream);
}

int OsFileAttachDescriptor(OsFile* file, int descriptor) {
    if (file == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    file->extraDescriptor = descriptor;
    return 0;
}

int OsFileChangeBuffering(OsFile* file, int kind, std::size_t size, char* buffer) {
    constexpr int kBufferingModes[] = {_IOFBF, _IOLBF, _IONBF};
    if (file == nullptr || kind < 0 || kind > 2) {
        return failWithCode(kInvalidArgument);
    }
    StreamLock lock(file->stream);
    if (std::setvbuf(file->stream, buffer, kBufferingModes[kind], size) != 0) {
        return failWithErrno(errno != 0 ? errno : EINVAL, -1);
    }
    return 0;
}

namespace {

int lockRange(OsFile* file, int command, short type, std::uint64_t offset, std::uint64_t length) {
    if (file == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    if ((file->options & kOsFileUnbuffered) == 0) {
        return failWithErrno(ENOTSUP, -1);
    }
    const int fd = ::fileno(file->stream);
    if (fd < 0) {
        return failWithSystemError();
    }
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    if (::fcntl(fd, command, &range) != 0) {
        return failWithSystemError();
    }
    if (command == F_GETLK && range.l_type != F_UNLCK) {
        return failWithErrno(EAGAIN, -1);
    }
    return 0;
}

}  // namespace

int OsFileLockRange(OsFile* file, int kind, std::uint64_t offset, std::uint64_t length) {
    struct RangeLockKind {
        int command;
        short type;
    };
    constexpr RangeLockKind kRangeLockKinds[] = {
        {F_SETLK, F_RDLCK},  {F_SETLKW, F_RDLCK}, {F_SETLK, F_WRLCK},
        {F_SETLKW, F_WRLCK}, {F_GETLK, F_RDLCK},  {F_GETLK, F_WRLCK},
    };
    if (kind < 1 || kind > 6) {
        return failWithErrno(EINVAL, -1);
    }
    const RangeLockKind& chosen = kRangeLockKinds[kind - 1];
    return lockRange(file, chosen.command, chosen.type, offset, length);
}

int OsFileUnlockRange(OsFile* file, std::uint64_t offset, std::uint64_t length) {
    return lockRange(file, F_SETLK, F_UNLCK, offset, length);
}

int OsFileGetIdentity(OsFile* file, std::uint64_t* inode, std::uint64_t* device) {
    struct stat status {};
    if (file == nullptr || inode == nullptr || device == nullptr) {
        return failWithCode(kInvalidArgument);
    }
    if (::fstat(::fileno(file->stream), &status) != 0) {
        return failWithSystemError();
    }
    *inode = status.st_ino;
    *device = status.st_dev;
    return 0;
}

std::size_t OsSplitPath(const char* path, const char** name) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        if (name != nullptr) {
            *name = path;
        }
        return 0;
    }
    if (name != nullptr) {
        *name = slash[1] == '\0' ? "." : slash + 1;
    }
    return static_cast<std::size_t>(slash - path) + 1;
}

int OsDeleteFile(const char* path, const void*) {
    return OsDeleteFileAt(-1, path);
}

int OsDeleteFileAt(int folder, const char* path) {
    if (path == nullptr || *path == '\0') {
        return failWithErrno(EPERM, -1);
    }
    // An inherited descriptor cannot be removed by its name; emptying it is what is left.
    const int inherited = OsFdFromDevPath(path);
    if (inherited >= 0) {
        return ::ftruncate(inherited, 0) == 0 ? 0 : failWithSystemError();
    }
    return OsUnlinkPath(folder, path) == 0 ? 0 : failWithSystemError();
}

int OsDeleteFileIfSame(const char* path, const void*, std::uint64_t inode, std::uint64_t device) {
    if (path == nullptr || *path == '\0') {
        return failWithErrno(EPERM, -1);
    }
    // Checked and removed through one open folder, so that a folder renamed meanwhile
    // cannot bring another file of the same name under the removal.
    const char* name = nullptr;
    const std::size_t folderLength = OsSplitPath(path, &name);
    const std::string folderPath = folderLength == 0 ? "." : std::string(path, folderLength);
    const int folder = OsOpenPath(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return failWithSystemError();
    }
    int result = 0;
    struct stat status {};
    if ((inode != 0 || device != 0) && ::fstatat(folder, name, &status, 0) != 0) {
        result = failWithSystemError();
    } else if ((inode != 0 || device != 0) && (status.st_ino != inode || status.st_dev != device)) {
        result = failWithCode(kFileReplaced);
    } else if (::unlinkat(folder, name, 0) != 0) {
        result = failWithSystemError();
    }
    closeKeepingErrno(folder);
    return result;
}

int OsTruncateFileIfSame(const char* path, const void*, std::uint64_t length, std::uint64_t inode,
                         std::uint64_t device) {
    OsFile* file = OsFileOpen(path, nullptr, 2, kOsOpenExisting);
    if (file == nullptr) {
        return -1;
    }
    const int result = OsFileTruncateChecked(file, length, inode, device);
    if (OsFileClose(file) != 0) {
        return -1;
    }
    return result;
}

int OsMoveFile(const char* source, const void*, const char* target, const void*,
               std::uint32_t flags) {
    constexpr std::uint32_t kMoveOverwrite = 1;
    if (source == nullptr || target == nullptr) {
        return failWithErrno(EFAULT, -1);
    }
    // A descriptor has no name to move: it lies on no folder of ours.
    if (OsFdFromDevPath(source) >= 0 || OsFdFromDevPath(target) >= 0) {
        return failWithErrno(EXDEV, -1);
    }
    struct stat status {};
    if ((flags & kMoveOverwrite) == 0 && OsLstatPath(target, &status, nullptr, 0) == 0) {
        return failWithErrno(EEXIST, -1);
    }
    return OsRenamePath(source, target) == 0 ? 0 : failWithSystemError();
}

int OsCopyFile(const char* source, const void* sourceReserved, const char* target,
               const void* targetReserved, std::uint32_t flags) {
    return OsCopyFileEx(source, sourceReserved, target, targetReserved, flags);
}

int OsOpen(const char* path, int flags) {
    const int fd = OsOpenPath(path, flags);
    if (fd == -1) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
    return fd;
}
