#include "platform/socket/NoSigPipe.h"

namespace platform {

int setNoSigPipe(int fd) {
    // The type asked only to give the same answer for what is not a socket as macOS does.
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
}

}  // namespace platform
