#include "platform/unistd/UninterceptedWrite.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

ssize_t writeUnintercepted(int fd, const void* bytes, std::size_t size) {
    return static_cast<ssize_t>(::syscall(SYS_write, fd, bytes, size));
}

}  // namespace platform
