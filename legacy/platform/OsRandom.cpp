#include "legacy/platform/OsRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "legacy/platform/OsLastError.h"

std::int64_t OsRandomBytes(void* buffer, std::size_t length) {
    const int fd = ::open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = ::read(fd, bytes + done, length - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            OsSetLastError(LastErrorKind::System,
                           static_cast<std::uint32_t>(count == 0 ? EIO : errno));
            ::close(fd);
            return -1;
        }
    }
    ::close(fd);
    return static_cast<std::int64_t>(length);
}
