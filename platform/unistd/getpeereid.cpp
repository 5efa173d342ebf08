#include "platform/unistd/getpeereid.h"

#include <sys/socket.h>

#include <cerrno>

int getpeereid(int socket, uid_t* euid, gid_t* egid) {
    if (euid == nullptr || egid == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return -1;
    }
    *euid = credentials.uid;
    *egid = credentials.gid;
    return 0;
}
