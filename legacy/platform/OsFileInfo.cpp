#include "legacy/platform/OsFileInfo.h"

#include <sys/stat.h>

#include <cerrno>

#include "legacy/platform/OsFile.h"
#include "legacy/OsTime.h"
#include "legacy/platform/OsLastError.h"

int OsStatPath(const char* path, const void*, std::uint64_t* modificationTime, std::uint64_t* size,
               std::uint32_t* kind) {
    if (path == nullptr) {
        OsSetLastErrorCode(10);
        return -1;
    }
    struct stat status {};
    const int descriptor = OsFdFromDevPath(path);
    const int result = descriptor >= 0 ? ::fstat(descriptor, &status) : ::stat(path, &status);
    if (result != 0) {
        OsSetLastError(0, static_cast<std::uint32_t>(errno));
        return -1;
    }
    if (modificationTime != nullptr) {
        *modificationTime = UnixTimeToFileTime(status.st_mtim.tv_sec) +
                            static_cast<std::uint64_t>(status.st_mtim.tv_nsec / 100);
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(status.st_size);
    }
    if (kind != nullptr) {
        std::uint32_t flags = 0;
        if (S_ISREG(status.st_mode)) {
            flags = kOsFileKindRegular;
        } else if (S_ISDIR(status.st_mode)) {
            flags = kOsFileKindDirectory;
        }
        if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
            flags |= kOsFileKindExecutable;
        }
        struct stat link {};
        if (descriptor < 0 && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            flags |= kOsFileKindSymbolicLink;
        }
        *kind = flags;
    }
    return 0;
}
