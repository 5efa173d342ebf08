#include "legacy/platform/OsTempFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/TextCopy.h"

namespace {

constexpr std::uint32_t kTempInvalidArgument = 10;
constexpr std::uint32_t kTempNameTooLong = 8;

// Writes the name pattern into `path`: true, or false with the last error set.
bool formatTempPattern(const char* prefix, char* path, std::size_t size, const char* folder) {
    if (prefix == nullptr || path == nullptr || size == 0) {
        OsSetLastErrorCode(kTempInvalidArgument);
        return false;
    }
    std::string directory(size, '\0');
    if (folder != nullptr) {
        tutils::strcpy_m(directory.data(), size, folder);
        AppendPathSeparator(directory.data(), size);
    } else {
        OsGetTempFolder(directory.data(), size);
    }
    const int written = std::snprintf(path, size, "%s%s.XXXXXX", directory.c_str(), prefix);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        // The system would otherwise see a pattern cut inside its X.
        path[0] = '\0';
        OsSetLastErrorCode(kTempNameTooLong);
        return false;
    }
    return true;
}

}  // namespace

int OsGetTempFolder(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // An empty TMPDIR would put temporary files into whatever the working folder is.
    const char* folder = std::getenv("TMPDIR");
    tutils::strcpy_m(buffer, size, folder != nullptr && *folder != '\0' ? folder : "/tmp");
    AppendPathSeparator(buffer, size);
    return 0;
}

char* OsCreateTempDirectory(const char* prefix, char* path, std::size_t size, const char* folder) {
    if (!formatTempPattern(prefix, path, size, folder)) {
        return nullptr;
    }
    if (::mkdtemp(path) == nullptr) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return nullptr;
    }
    AppendPathSeparator(path, size);
    return path;
}

int OsCreateTempFileDescriptor(const char* prefix, char* path, std::size_t size,
                               const char* folder) {
    if (!formatTempPattern(prefix, path, size, folder)) {
        return -1;
    }
    const int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
    return fd;
}

int OsCreateTempFile(const char* prefix, char* path, std::size_t size, const char* folder) {
    const int fd = OsCreateTempFileDescriptor(prefix, path, size, folder);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    return 0;
}

OsFile* OsCreateTempFileHandle(const char* prefix, char* path, std::size_t size,
                               const char* folder) {
    const int fd = OsCreateTempFileDescriptor(prefix, path, size, folder);
    return fd < 0 ? nullptr : OsFileFromDescriptor(fd, "w+");
}
