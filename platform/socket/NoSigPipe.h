#pragma once
// Sockets whose writes to a peer that has gone fail with EPIPE instead of raising SIGPIPE.
// macOS marks the socket once (the socket option SO_NOSIGPIPE); Linux has no such option and
// asks for the same on every send (MSG_NOSIGNAL). The stand-in gives both halves, so that
// the layer above marks each socket it makes and adds kNoSigPipeSendFlags to every send.

#include <sys/socket.h>

namespace platform {

// Marks `fd` as above: 0, or -1 with errno set. Here there is nothing to mark: 0 for any
// descriptor that is a socket, -1 with ENOTSOCK or EBADF otherwise.
int setNoSigPipe(int fd);

// Added to the flags of every send(), sendto() and sendmsg() on a socket marked so.
inline constexpr int kNoSigPipeSendFlags = MSG_NOSIGNAL;

}  // namespace platform
