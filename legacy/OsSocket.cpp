#include "legacy/OsSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "legacy/OsLastError.h"

namespace {

constexpr std::uint32_t kSocketInvalidArgument = 10;
constexpr std::uint32_t kSocketTimedOut = 15;

int socketFlags(std::uint32_t flags) {
    return ((flags & 1U) != 0 ? MSG_OOB : 0) | ((flags & 2U) != 0 ? MSG_PEEK : 0);
}

std::int64_t failSocketWithErrno() {
    OsSetLastError(0, static_cast<std::uint32_t>(errno));
    return -1;
}

int setBlockingMode(int socket, bool nonBlocking) {
    if (socket == -1) {
        OsSetLastError(0, EBADF);
        return -1;
    }
    const int flags = fcntl(socket, F_GETFL);
    if (flags == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    const int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && fcntl(socket, F_SETFL, wanted) == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

}  // namespace

std::int64_t OsSocketRecv(int socket, void* buffer, std::size_t size, std::uint32_t flags) {
    if (socket == -1) {
        OsSetLastErrorCode(kSocketInvalidArgument);
        return -1;
    }
    const ssize_t received = recv(socket, buffer, size, socketFlags(flags));
    return received < 0 ? failSocketWithErrno() : received;
}

std::int64_t OsSocketSend(int socket, const void* buffer, std::size_t size, std::uint32_t flags) {
    if (socket == -1) {
        OsSetLastErrorCode(kSocketInvalidArgument);
        return -1;
    }
    const ssize_t sent = send(socket, buffer, size, socketFlags(flags) | MSG_NOSIGNAL);
    return sent < 0 ? failSocketWithErrno() : sent;
}

std::int64_t OsSocketRecvTimeout(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                                 std::int32_t timeoutMs) {
    if (socket == -1) {
        OsSetLastErrorCode(kSocketInvalidArgument);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd entry{socket, POLLIN | POLLPRI, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failSocketWithErrno();
        }
        if (ready == 0) {
            OsSetLastErrorCode(kSocketTimedOut);
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t received = recv(socket, buffer, size, socketFlags(flags));
        if (received >= 0) {
            return received;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return failSocketWithErrno();
        }
    }
}

int OsSocketSetOptionInt(int socket, std::uint32_t option, std::int32_t value) {
    struct Native {
        int level;
        int name;
    };
    Native native{};
    switch (option) {
        case 1:
            return setBlockingMode(socket, value != 0);
        case 2:
            native = {SOL_SOCKET, SO_REUSEADDR};
            break;
        case 3:
            native = {IPPROTO_IPV6, IPV6_V6ONLY};
            break;
        case 6:
            native = {IPPROTO_IP, IP_MULTICAST_IF};
            break;
        case 7:
            native = {IPPROTO_IP, IP_MULTICAST_TTL};
            break;
        case 8:
            native = {IPPROTO_IP, IP_MULTICAST_LOOP};
            break;
        case 9:
        case 10:
            // Group membership takes a 16-byte value, which a single integer never is.
            OsSetLastErrorCode(kSocketInvalidArgument);
            return -1;
        case 11:
            native = {IPPROTO_IPV6, IPV6_MULTICAST_IF};
            break;
        case 12:
            native = {IPPROTO_IPV6, IPV6_MULTICAST_HOPS};
            break;
        case 13:
            native = {IPPROTO_IPV6, IPV6_MULTICAST_LOOP};
            break;
        case 14:
            native = {IPPROTO_TCP, TCP_NODELAY};
            break;
        case 15:
            return 0;
        case 16:
            native = {SOL_SOCKET, SO_RCVBUF};
            break;
        case 17:
            native = {SOL_SOCKET, SO_SNDBUF};
            break;
        default:
            return -1;
    }
    if (setsockopt(socket, native.level, native.name, &value, sizeof value) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}
