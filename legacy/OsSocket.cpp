#include "legacy/OsSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "legacy/platform/OsLastError.h"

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

constexpr std::size_t kUnixAddressLength = 106;
constexpr std::size_t kUnixPathField = kUnixAddressLength - 2;
constexpr std::size_t kUnixPathMax = 103;
constexpr std::uint8_t kBsdUnixFamily = 1;

// Set for good once a socket refuses recvmsg with EINVAL: descriptor passing is then
// unavailable and the process receives plain bytes.
std::atomic<bool> descriptorPassingUnavailable{false};

// Room for several descriptors, so that a peer that sends more than one is seen doing so and
// every descriptor it sent can be closed.
constexpr std::size_t kReceivedDescriptorRoom = 8;

void closeReceivedDescriptors(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof fd);
            close(fd);
        }
    }
}

// The system's Unix-domain address of a record in the BSD layout.
bool toSystemUnixAddress(const OsAddress* address, sockaddr_un& out) {
    if (address == nullptr || address->bytes == nullptr || address->length != kUnixAddressLength ||
        address->bytes[1] != kBsdUnixFamily) {
        return false;
    }
    out = {};
    out.sun_family = AF_UNIX;
    static_assert(sizeof out.sun_path >= kUnixPathField);
    std::memcpy(out.sun_path, address->bytes + 2, kUnixPathField);
    return true;
}

}  // namespace

int OsClose(int descriptor) {
    const int result = close(descriptor);
    if (result != 0) {
        OsSetLastError(0, static_cast<std::uint32_t>(errno));
    }
    return result;
}

int OsSocketCreate(std::uint32_t flags) {
    // By the family bits (0 is a programming error) and the type bits.
    constexpr int kSocketFamilies[] = {0, AF_INET, AF_INET6, AF_UNIX};
    constexpr int kSocketTypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    const int family = kSocketFamilies[flags & 3U];
    if (family == 0) {
        std::abort();
    }
    const int type = kSocketTypes[(flags >> 8) & 3U];
    const int protocol = (flags & 0x10000U) != 0 ? 1 : 0;
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    if (family == AF_INET6) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 && errno != EINVAL) {
            const int error = errno;
            close(fd);
            OsSetLastError(0, static_cast<std::uint32_t>(error));
            return -1;
        }
    }
    return fd;
}

int OsSocketAccept(int listeningSocket, OsAddress** peer) {
    if (peer != nullptr) {
        *peer = nullptr;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        accept4(listeningSocket, peer != nullptr ? reinterpret_cast<sockaddr*>(&address) : nullptr,
                peer != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    if (peer != nullptr) {
        auto* record = static_cast<OsAddress*>(std::calloc(1, sizeof(OsAddress)));
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(length > 0 ? length : 1));
        if (record == nullptr || bytes == nullptr) {
            std::free(record);
            std::free(bytes);
            close(fd);
            OsSetLastError(0, ENOMEM);
            return -1;
        }
        std::memcpy(bytes, &address, length);
        record->bytes = bytes;
        record->length = length;
        *peer = record;
    }
    return fd;
}

std::int64_t OsSocketRecvWithDescriptor(int socket, void* buffer, std::size_t size,
                                        std::uint32_t flags, int* descriptor) {
    *descriptor = -1;
    if (size == 0) {
        std::abort();  // no caller passes an empty buffer
    }
    if (descriptorPassingUnavailable.load(std::memory_order_relaxed)) {
        return OsSocketRecv(socket, buffer, size, flags);
    }
    iovec block{buffer, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kReceivedDescriptorRoom)];
    msghdr message{};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = recvmsg(socket, &message, socketFlags(flags) | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        if (errno == EINVAL) {
            descriptorPassingUnavailable.store(true, std::memory_order_relaxed);
            return OsSocketRecv(socket, buffer, size, flags);
        }
        return failSocketWithErrno();
    }
    if (message.msg_controllen == 0) {
        return received;
    }
    const cmsghdr* first = CMSG_FIRSTHDR(&message);
    const bool oneDescriptor = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC | MSG_EOR)) == 0 &&
                               first != nullptr && first->cmsg_level == SOL_SOCKET &&
                               first->cmsg_type == SCM_RIGHTS &&
                               first->cmsg_len == CMSG_LEN(sizeof(int)) &&
                               CMSG_NXTHDR(&message, const_cast<cmsghdr*>(first)) == nullptr;
    if (!oneDescriptor) {
        closeReceivedDescriptors(message);
        errno = EBADMSG;
        return failSocketWithErrno();
    }
    std::memcpy(descriptor, CMSG_DATA(first), sizeof(int));
    return received;
}

std::int64_t OsSocketSendWithDescriptor(int socket, const void* bytes, std::size_t length,
                                        std::uint32_t flags, int descriptor) {
    if (length == 0) {
        std::abort();  // a descriptor never travels without a byte
    }
    iovec block{const_cast<void*>(bytes), length};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    const ssize_t sent = sendmsg(socket, &message, socketFlags(flags) | MSG_NOSIGNAL);
    return sent < 0 ? failSocketWithErrno() : sent;
}

OsAddress* OsUnixSocketAddress(const char* path) {
    auto* record = static_cast<OsAddress*>(std::calloc(1, sizeof(OsAddress)));
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(1, kUnixAddressLength));
    if (record == nullptr || bytes == nullptr) {
        std::free(record);
        std::free(bytes);
        OsSetLastError(0, ENOMEM);
        return nullptr;
    }
    bytes[1] = kBsdUnixFamily;
    if (path != nullptr) {
        // The first byte is copied as it is, so that a leading NUL (an abstract name) stays.
        bytes[2] = static_cast<std::uint8_t>(path[0]);
        if (path[0] != '\0') {
            std::strncpy(reinterpret_cast<char*>(bytes) + 3, path + 1, kUnixPathMax - 1);
        }
    }
    bytes[2 + kUnixPathMax] = 0;
    record->bytes = bytes;
    record->length = kUnixAddressLength;
    return record;
}

void OsAddressFree(OsAddress* address) {
    while (address != nullptr) {
        OsAddress* next = address->next;
        std::free(address->bytes);
        std::free(address);
        address = next;
    }
}

int OsSocketConnect(int socket, const OsAddress* address) {
    sockaddr_un unix{};
    if (!toSystemUnixAddress(address, unix)) {
        if (address == nullptr || address->bytes == nullptr) {
            OsSetLastErrorCode(kSocketInvalidArgument);
            return -1;
        }
        // Other families keep the system's own layout.
        if (connect(socket, reinterpret_cast<const sockaddr*>(address->bytes), address->length) !=
            0) {
            return static_cast<int>(failSocketWithErrno());
        }
        return 0;
    }
    if (connect(socket, reinterpret_cast<const sockaddr*>(&unix), sizeof unix) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

int OsSocketGetError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    OsSetLastError(0, static_cast<std::uint32_t>(error));
    return 0;
}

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
