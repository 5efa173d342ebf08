#include "legacy/platform/OsTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/platform/OsLastError.h"

int OsGetTempFolder(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') {
        folder = "/tmp";
    }
    std::snprintf(buffer, size, "%s", folder);
    const std::size_t length = std::strlen(buffer);
    if (length > 0 && length < size - 1 && buffer[length - 1] != '/') {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
    return 0;
}

int OsCreateTempFile(const char* prefix, char* path, std::size_t size, const char* folder) {
    if (prefix == nullptr || path == nullptr || size == 0) {
        OsSetLastErrorCode(10);
        return -1;
    }
    std::string directory(size, '\0');
    if (folder != nullptr) {
        std::snprintf(directory.data(), size, "%s", folder);
        const std::size_t length = std::strlen(directory.c_str());
        if (length > 0 && length < size - 1 && directory[length - 1] != '/') {
            directory[length] = '/';
        }
    } else {
        OsGetTempFolder(directory.data(), size);
    }
    const int written = std::snprintf(path, size, "%s%s.XXXXXX", directory.c_str(), prefix);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        // mkstemp would otherwise see a template cut inside its X.
        path[0] = '\0';
        OsSetLastErrorCode(8);
        return -1;
    }
    const int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        OsSetLastError(0, static_cast<std::uint32_t>(errno));
        return -1;
    }
    ::close(fd);
    return 0;
}
