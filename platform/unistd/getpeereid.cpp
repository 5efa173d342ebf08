#include "platform/unistd/getpeereid.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/unistd/getpeerpid.h"

namespace {

// The kernel's record of the peer, which both calls read; 0 or -1 with errno set (EINVAL
// when the caller gave nowhere to put it).
int peerCredentials(int socket, bool outputsGiven, ucred& credentials) {
    if (!outputsGiven) {
        errno = EINVAL;
        return -1;
    }
    socklen_t length = sizeof credentials;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length);
}

}  // namespace

int getpeereid(int socket, uid_t* euid, gid_t* egid) {
    ucred credentials{};
    if (peerCredentials(socket, euid != nullptr && egid != nullptr, credentials) != 0) {
        return -1;
    }
    *euid = credentials.uid;
    *egid = credentials.gid;
    return 0;
}

int getpeerpid(int socket, pid_t* pid) {
    ucred credentials{};
    if (peerCredentials(socket, pid != nullptr, credentials) != 0) {
        return -1;
    }
    *pid = credentials.pid;
    return 0;
}
