#include "legacy/OsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "legacy/OsLastError.h"
#include "platform/volfs/volfs.h"

struct OsFile {
    std::FILE* stream;
};

namespace {

constexpr std::uint32_t kAccessIndexMask = 0xC000FFCF;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kInvalidArgument = 10;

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

// "/dev/fd/" and a digit name an inherited descriptor: the decimal number up to the
// first non-digit. -1 for any other path, and for a number no descriptor can have.
int descriptorOfPath(const char* path) {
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

OsFile* OsFileOpen(const char* path, const void*, std::uint32_t access, std::uint32_t disposition) {
    const std::uint32_t index = access & kAccessIndexMask;
    if (path == nullptr || index > 3 || disposition != kOpenExisting) {
        OsSetLastErrorCode(kInvalidArgument);
        return nullptr;
    }
    const AccessMode& mode = kAccessModes[index];
    const int inherited = descriptorOfPath(path);
    const int fd = inherited >= 0 ? duplicateFor(inherited, index)
                                  : ::volfs_open(path, mode.openFlags | O_CLOEXEC);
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
