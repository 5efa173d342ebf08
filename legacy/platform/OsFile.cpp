#include "legacy/platform/OsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "legacy/platform/OsLastError.h"
#include "platform/volfs/volfs.h"

struct OsFile {
    std::FILE* stream;
    // What the stream did last, so that a switch between reading and writing first
    // repositions it, as stdio requires of update streams.
    enum class Operation { None, Read, Write } last = Operation::None;
};

namespace {

constexpr std::uint32_t kAccessIndexMask = 0xC000FFCF;
constexpr std::uint32_t kCreateNew = 1;
constexpr std::uint32_t kCreateOrTruncate = 2;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kOpenOrCreate = 4;
constexpr std::uint32_t kTruncateExisting = 5;
constexpr std::uint32_t kInvalidArgument = 10;
constexpr std::uint32_t kFileReplaced = 96;

// open(2) flags of a disposition; the access flags come from the access index.
int dispositionFlags(std::uint32_t disposition) {
    switch (disposition) {
        case kCreateNew:
            return O_CREAT | O_EXCL;
        case kCreateOrTruncate:
            return O_CREAT | O_TRUNC;
        case kOpenOrCreate:
            return O_CREAT;
        case kTruncateExisting:
            return O_TRUNC;
        default:
            return 0;
    }
}

struct AccessMode {
    int openFlags;
    const char* streamMode;
};
constexpr AccessMode kAccessModes[] = {
    {O_RDONLY, "r"},
    {O_RDONLY, "r"},
    {O_WRONLY, "w"},
    {O_RDWR, "r+"},
};

std::nullptr_t failWithErrno(int error) {
    OsSetLastError(0, static_cast<std::uint32_t>(error));
    return nullptr;
}

// A duplicate of `fd` for the access `index`, or -1 with errno set. The descriptor must
// allow that access, and may not append when writing is asked for.
int duplicateFor(int fd, std::uint32_t index) {
    const int status = ::fcntl(fd, F_GETFL);
    const int mode = status & O_ACCMODE;
    const bool wantsRead = index != 2;
    const bool wantsWrite = index >= 2;
    if (status < 0 || (wantsRead && mode == O_WRONLY) || (wantsWrite && mode == O_RDONLY) ||
        (wantsWrite && (status & O_APPEND) != 0)) {
        errno = EACCES;
        return -1;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

// "/dev/fd/" and a digit name an inherited descriptor: the decimal number up to the
// first non-digit. -1 for any other path, and for a number no descriptor can have.
int OsFdFromDevPath(const char* path) {
    constexpr char kPrefix[] = "/dev/fd/";
    if (std::strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) {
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

OsFile* OsFileOpen(const char* path, const void*, std::uint32_t access, std::uint32_t disposition) {
    const std::uint32_t index = access & kAccessIndexMask;
    if (path == nullptr || index > 3 || disposition < kCreateNew ||
        disposition > kTruncateExisting) {
        OsSetLastErrorCode(kInvalidArgument);
        return nullptr;
    }
    const AccessMode& mode = kAccessModes[index];
    const int inherited = OsFdFromDevPath(path);
    const int creation = dispositionFlags(disposition);
    int fd = -1;
    if (inherited >= 0) {
        fd = duplicateFor(inherited, index);
        if (fd >= 0 && (creation & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            return failWithErrno(error);
        }
    } else if (creation == 0) {
        fd = ::volfs_open(path, mode.openFlags | O_CLOEXEC);
    } else {
        fd = ::open(path, mode.openFlags | creation | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        return failWithErrno(errno);
    }
    std::FILE* stream = ::fdopen(fd, mode.streamMode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return failWithErrno(error);
    }
    auto* file = new (std::nothrow) OsFile{stream};
    if (file == nullptr) {
        std::fclose(stream);
        return failWithErrno(ENOMEM);
    }
    return file;
}

OsFile* OsFileOpenDescriptor(int descriptor, std::uint32_t access) {
    char path[256];
    std::snprintf(path, sizeof path, "/dev/fd/%i", descriptor);
    OsFile* file = OsFileOpen(path, nullptr, access, kOpenExisting);
    if (file != nullptr && OsFileSeek(file, 0, 0) != 0) {
        const std::uint64_t error = OsGetLastErrorPair();
        OsFileClose(file);
        OsSetLastError(static_cast<std::uint32_t>(error), static_cast<std::uint32_t>(error >> 32));
        return nullptr;
    }
    return file;
}

int OsFileClose(OsFile* file) {
    if (file == nullptr) {
        return 0;
    }
    const int result = std::fclose(file->stream);
    if (result != 0) {
        OsSetLastError(0, static_cast<std::uint32_t>(errno));
    }
    delete file;
    return result == 0 ? 0 : -1;
}

int OsFileGetDescriptor(OsFile* file) {
    if (file == nullptr) {
        return -1;
    }
    std::fflush(file->stream);
    return ::fileno(file->stream);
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

int failWithCode(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return -1;
}

int failWithSystemError() {
    OsSetLastError(0, static_cast<std::uint32_t>(errno));
    return -1;
}

// Called with the stream locked.
void switchTo(OsFile* file, OsFile::Operation next) {
    if (file->last != OsFile::Operation::None && file->last != next) {
        ::fseeko(file->stream, 0, SEEK_CUR);
    }
    file->last = next;
}

// Writes out the buffer and drops what was read ahead, keeping the position. Called with
// the stream locked.
int settle(OsFile* file) {
    if (std::fflush(file->stream) != 0 && errno != EBADF) {
        return failWithSystemError();
    }
    const off_t position = ::ftello(file->stream);
    if (position < 0 || ::fseeko(file->stream, position, SEEK_SET) != 0) {
        return failWithSystemError();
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
    if (count < length && std::ferror(file->stream) != 0) {
        std::clearerr(file->stream);
        return failWithSystemError();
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
        std::clearerr(file->stream);
        return failWithSystemError();
    }
    return static_cast<std::int64_t>(count);
}

std::int64_t OsFileCopyData(OsFile* source, OsFile* destination, std::int64_t limit) {
    constexpr std::int64_t kCopyBlock = 1024;
    char block[kCopyBlock];
    std::int64_t total = 0;
    while (limit < 0 || total < limit) {
        const std::int64_t want = limit < 0 ? kCopyBlock : std::min(kCopyBlock, limit - total);
        const std::int64_t got = OsFileRead(source, block, static_cast<std::uint64_t>(want));
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        // A short write without an error (a full stream) is repeated for the rest.
        std::int64_t written = 0;
        while (written < got) {
            const std::int64_t step = OsFileWrite(destination, block + written,
                                                  static_cast<std::uint64_t>(got - written));
            if (step <= 0) {
                return -1;
            }
            written += step;
        }
        total += got;
    }
    return total;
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
    if (::ftruncate(::fileno(file->stream), static_cast<off_t>(length)) != 0 ||
        ::fseeko(file->stream, static_cast<off_t>(length), SEEK_SET) != 0) {
        return failWithSystemError();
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

int OsFileGetIdentity(OsFile* file, std::uint64_t* inode, std::uint64_t* device) {
    struct stat status {};
    if (file == nullptr || ::fstat(::fileno(file->stream), &status) != 0) {
        return file == nullptr ? failWithCode(kInvalidArgument) : failWithSystemError();
    }
    *inode = status.st_ino;
    *device = status.st_dev;
    return 0;
}

int OsTruncateFileIfSame(const char* path, const void*, std::uint64_t length, std::uint64_t inode,
                         std::uint64_t device) {
    OsFile* file = OsFileOpen(path, nullptr, 2, kOpenExisting);
    if (file == nullptr) {
        return -1;
    }
    std::uint64_t actualInode = 0;
    std::uint64_t actualDevice = 0;
    int result = 0;
    if ((inode != 0 || device != 0) && OsFileGetIdentity(file, &actualInode, &actualDevice) == 0 &&
        (actualInode != inode || actualDevice != device)) {
        result = failWithCode(kFileReplaced);
    } else if (::ftruncate(::fileno(file->stream), static_cast<off_t>(length)) != 0) {
        result = failWithSystemError();
    }
    if (OsFileClose(file) != 0) {
        result = -1;
    }
    return result;
}

int OsDeleteFileIfSame(const char* path, const void*, std::uint64_t inode, std::uint64_t device) {
    if (path == nullptr || *path == '\0') {
        errno = EPERM;
        return failWithSystemError();
    }
    if (inode != 0 || device != 0) {
        struct stat status {};
        if (::stat(path, &status) != 0) {
            return failWithSystemError();
        }
        if (status.st_ino != inode || status.st_dev != device) {
            return failWithCode(kFileReplaced);
        }
    }
    return ::unlink(path) == 0 ? 0 : failWithSystemError();
}

int OsOpen(const char* path, int flags) {
    const int fd = open(path, flags, 0600);
    if (fd == -1) {
        OsSetLastError(0, static_cast<std::uint32_t>(errno));
    }
    return fd;
}
