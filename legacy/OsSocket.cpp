#include "legacy/OsSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsPollSet.h"
#include "platform/socket/NoSigPipe.h"

namespace {

constexpr std::uint32_t kSocketInvalidArgument = 10;
constexpr std::uint32_t kSocketTimedOut = 15;
constexpr std::uint32_t kSocketWouldBlock = 16;

// Poll-set event kinds.
constexpr int kWaitReadable = 0;
constexpr int kWaitWritable = 1;
constexpr int kWaitPriority = 2;

int socketFlags(std::uint32_t flags) {
    return ((flags & 1U) != 0 ? MSG_OOB : 0) | ((flags & 2U) != 0 ? MSG_PEEK : 0);
}

std::int64_t failSocketWithErrno() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return -1;
}

int failSocketCode(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return -1;
}

// Every descriptor the layer makes, accepts or receives is close-on-exec: one that a started
// program would inherit can no longer be accounted for, so a failure ends the process.
void requireCloseOnExec(int fd) {
    if (OsSetCloseOnExec(fd) != 0) {
        std::abort();
    }
}

// Every socket the layer makes or accepts raises no SIGPIPE on writes to a peer that has gone;
// a failure to mark one is only recorded.
void markNoSigPipe(int fd) {
    if (platform::setNoSigPipe(fd) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
}

// True when the last error, read as a layer number, says the call would block or is under
// way.
bool lastErrorWouldBlock() {
    return OsGetLastError() == kSocketWouldBlock;
}

// A wait that gave nothing: the last error already says why. errno is made to agree with
// it, for callers that read errno.
std::int64_t failWait(int ready) {
    const std::uint64_t pair = OsGetLastErrorPair();
    if (ready == 0 && pair == (std::uint64_t{kSocketTimedOut} << 32 | 2)) {
        errno = ETIMEDOUT;
    } else if (static_cast<std::uint32_t>(pair) == 0) {
        errno = static_cast<int>(pair >> 32);
    }
    return -1;
}

// The poll set of one timed call, freed on every way out.
class CallPollSet {
public:
    CallPollSet() : set_(OsPollSetCreate()) {}
    ~CallPollSet() { OsPollSetFree(set_); }
    CallPollSet(const CallPollSet&) = delete;
    CallPollSet& operator=(const CallPollSet&) = delete;

    bool valid() const { return set_ != nullptr; }
    // Clears the set, registers the socket for the kinds and waits once.
    int wait(int socket, std::initializer_list<int> kinds, std::int32_t timeoutMs,
             OsPollTimer* timer) {
        OsPollSetClear(set_);
        for (const int kind : kinds) {
            OsPollSetAdd(set_, kind, socket);
        }
        return OsPollSetWait(set_, timeoutMs, timer);
    }
    bool ready(int kind, int socket) const { return OsPollSetIsReady(set_, kind, socket) != 0; }

private:
    OsPollSet* set_;
};

// Waits, within the one time-out, until the socket is readable and `attempt` (which answers -1
// with the last error set when it fails) gives anything but "would block": its result.
template <typename Attempt>
std::int64_t whenReadable(int socket, std::int32_t timeoutMs, Attempt attempt) {
    if (socket == -1) {
        return failSocketCode(kSocketInvalidArgument);
    }
    CallPollSet set;
    if (!set.valid()) {
        return -1;
    }
    OsPollTimer timer{};
    for (;;) {
        const int ready = set.wait(socket, {kWaitReadable}, timeoutMs, &timer);
        if (ready <= 0) {
            return failWait(ready);
        }
        const std::int64_t result = attempt();
        if (result != -1 || !lastErrorWouldBlock()) {
            return result;
        }
    }
}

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

// connect(2) or bind(2) with the system's form of the record.
int callWithAddress(int (*call)(int, const sockaddr*, socklen_t), int socket,
                    const OsAddress* address) {
    sockaddr_storage native{};
    socklen_t length = 0;
    if (!OsAddressToNative(address, native, length)) {
        return -1;
    }
    if (call(socket, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

// The integer options: (number, level, name).
struct IntegerOption {
    std::uint32_t number;
    int level;
    int name;
};
constexpr IntegerOption kIntegerOptions[] = {
    {2, SOL_SOCKET, SO_REUSEADDR},
    {3, IPPROTO_IPV6, IPV6_V6ONLY},
    {6, IPPROTO_IP, IP_MULTICAST_IF},
    {7, IPPROTO_IP, IP_MULTICAST_TTL},
    {8, IPPROTO_IP, IP_MULTICAST_LOOP},
    {11, IPPROTO_IPV6, IPV6_MULTICAST_IF},
    {12, IPPROTO_IPV6, IPV6_MULTICAST_HOPS},
    {13, IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
    {14, IPPROTO_TCP, TCP_NODELAY},
    {16, SOL_SOCKET, SO_RCVBUF},
    {17, SOL_SOCKET, SO_SNDBUF},
};
constexpr std::uint32_t kOptionNonBlocking = 1;
constexpr std::uint32_t kOptionJoinGroup = 9;
constexpr std::uint32_t kOptionLeaveGroup = 10;
constexpr std::uint32_t kOptionIgnored = 15;

const IntegerOption* integerOption(std::uint32_t number) {
    for (const IntegerOption& option : kIntegerOptions) {
        if (option.number == number) {
            return &option;
        }
    }
    return nullptr;
}

int setSystemOption(int socket, int level, int name, const void* value, socklen_t size) {
    if (setsockopt(socket, level, name, value, size) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

int changeMembership(int socket, bool join, const void* value, std::size_t size) {
    if (size != sizeof(OsMulticastMembership)) {
        return failSocketCode(kSocketInvalidArgument);
    }
    OsMulticastMembership membership{};
    std::memcpy(&membership, value, sizeof membership);
    if (const std::uint8_t* group = OsAddressIPv6(membership.group, nullptr); group != nullptr) {
        ipv6_mreq request{};
        std::memcpy(&request.ipv6mr_multiaddr, group, sizeof request.ipv6mr_multiaddr);
        request.ipv6mr_interface = membership.interfaceValue;
        return setSystemOption(socket, IPPROTO_IPV6,
                               join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                               sizeof request);
    }
    if (const std::uint8_t* group = OsAddressIPv4(membership.group, nullptr); group != nullptr) {
        ip_mreq request{};
        std::memcpy(&request.imr_multiaddr, group, sizeof request.imr_multiaddr);
        request.imr_interface.s_addr = membership.interfaceValue;
        return setSystemOption(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                               &request, sizeof request);
    }
    return failSocketCode(kSocketInvalidArgument);
}

}  // namespace

int OsClose(int descriptor) {
    const int result = close(descriptor);
    if (result != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
    return result;
}

int OsSocketOpen(int family, int type, int protocol) {
    const int native = family == kOsAddressFamilyIPv6 ? AF_INET6 : family;
    const int fd = socket(native, type, protocol);
    if (fd == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    requireCloseOnExec(fd);
    if (native == AF_INET6) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            const int error = errno;
            // A socket that does not take the option (invalid argument) is still usable.
            if (OsErrnoToErrorCode(error) != kSocketInvalidArgument) {
                close(fd);
                OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
                return -1;
            }
        }
    }
    markNoSigPipe(fd);
    return fd;
}

int OsSocketCreate(std::uint32_t flags) {
    // By the family bits (0 is a programming error) and the type bits.
    constexpr int kSocketFamilies[] = {0, AF_INET, kOsAddressFamilyIPv6, AF_UNIX};
    constexpr int kSocketTypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    const int family = kSocketFamilies[flags & 3U];
    if (family == 0) {
        std::abort();
    }
    const int type = kSocketTypes[(flags >> 8) & 3U];
    const int protocol = (flags & 0x10000U) != 0 ? 1 : 0;
    return OsSocketOpen(family, type, protocol);
}

int OsSocketCreateForAddress(const OsAddress* address) {
    if (address == nullptr) {
        return failSocketCode(kSocketInvalidArgument);
    }
    return OsSocketOpen(address->family, address->type, address->protocol);
}

std::int64_t OsSocketRecv(int socket, void* buffer, std::size_t size, std::uint32_t flags) {
    if (socket == -1) {
        return failSocketCode(kSocketInvalidArgument);
    }
    const ssize_t received = recv(socket, buffer, size, socketFlags(flags));
    return received < 0 ? failSocketWithErrno() : received;
}

std::int64_t OsSocketSend(int socket, const void* buffer, std::size_t size, std::uint32_t flags) {
    if (socket == -1) {
        return failSocketCode(kSocketInvalidArgument);
    }
    const ssize_t sent =
        send(socket, buffer, size, socketFlags(flags) | platform::kNoSigPipeSendFlags);
    return sent < 0 ? failSocketWithErrno() : sent;
}

std::int64_t OsSocketRecvFrom(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                              OsAddress** sender) {
    if (sender != nullptr) {
        *sender = nullptr;
    }
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t received =
        recvfrom(socket, buffer, size, socketFlags(flags),
                 sender != nullptr ? reinterpret_cast<sockaddr*>(&from) : nullptr,
                 sender != nullptr ? &length : nullptr);
    if (received < 0) {
        return failSocketWithErrno();
    }
    if (sender != nullptr && length > 0) {
        *sender = OsAddressFromNative(reinterpret_cast<const sockaddr*>(&from), length);
    }
    return received;
}

std::int64_t OsSocketSendTo(int socket, const void* buffer, std::size_t size, std::uint32_t flags,
                            const OsAddress* address) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!OsAddressToNative(address, to, length)) {
        return -1;
    }
    const ssize_t sent =
        sendto(socket, buffer, size, socketFlags(flags) | platform::kNoSigPipeSendFlags,
               reinterpret_cast<const sockaddr*>(&to), length);
    return sent < 0 ? failSocketWithErrno() : sent;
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
    const ssize_t received = recvmsg(socket, &message, socketFlags(flags));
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
    // macOS's recvmsg cannot mark a passed descriptor close-on-exec as it arrives.
    requireCloseOnExec(*descriptor);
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
    const ssize_t sent =
        sendmsg(socket, &message, socketFlags(flags) | platform::kNoSigPipeSendFlags);
    return sent < 0 ? failSocketWithErrno() : sent;
}

int OsSocketTakeError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
    return 0;
}

int OsDescriptorSetFlags(int descriptor, int add, int remove) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    const int wanted = (flags | add) & ~remove;
    if (wanted != flags && fcntl(descriptor, F_SETFL, wanted) == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

int OsDescriptorSetFlagsChecked(int descriptor, int add, int remove) {
    if (descriptor == -1) {
        OsSetLastError(LastErrorKind::System, EBADF);
        return -1;
    }
    return OsDescriptorSetFlags(descriptor, add, remove);
}

int OsSocketSetOption(int socket, std::uint32_t option, const void* value, std::size_t size) {
    const IntegerOption* integer = integerOption(option);
    const bool known = integer != nullptr || option == kOptionNonBlocking ||
                       option == kOptionJoinGroup || option == kOptionLeaveGroup ||
                       option == kOptionIgnored;
    if (!known) {
        return -1;
    }
    if (value == nullptr) {
        return failSocketCode(kSocketInvalidArgument);
    }
    if (option == kOptionJoinGroup || option == kOptionLeaveGroup) {
        return changeMembership(socket, option == kOptionJoinGroup, value, size);
    }
    std::int32_t number = 0;
    if (size >= sizeof number) {
        std::memcpy(&number, value, sizeof number);
    }
    if (option == kOptionIgnored) {
        return 0;
    }
    if (option == kOptionNonBlocking) {
        return number != 0 ? OsDescriptorSetFlagsChecked(socket, O_NONBLOCK, 0)
                           : OsDescriptorSetFlagsChecked(socket, 0, O_NONBLOCK);
    }
    return setSystemOption(socket, integer->level, integer->name, &number, sizeof number);
}

int OsSocketSetOptionInt(int socket, std::uint32_t option, std::int32_t value) {
    return OsSocketSetOption(socket, option, &value, sizeof value);
}

int OsSocketSetOptionRaw(int socket, int level, int option, const void* value, std::size_t size) {
    return setSystemOption(socket, level, option, value, static_cast<socklen_t>(size));
}

int OsSocketConnect(int socket, const OsAddress* address) {
    return callWithAddress(connect, socket, address);
}

int OsSocketBind(int socket, const OsAddress* address) {
    return callWithAddress(bind, socket, address);
}

int OsSocketListen(int socket, int backlog) {
    if (listen(socket, backlog) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

int OsSocketAccept(int listeningSocket, OsAddress** peer) {
    if (peer != nullptr) {
        *peer = nullptr;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        accept(listeningSocket, peer != nullptr ? reinterpret_cast<sockaddr*>(&address) : nullptr,
               peer != nullptr ? &length : nullptr);
    if (fd == -1) {
        return static_cast<int>(failSocketWithErrno());
    }
    requireCloseOnExec(fd);
    markNoSigPipe(fd);
    if (peer != nullptr) {
        *peer = OsAddressFromNative(reinterpret_cast<const sockaddr*>(&address), length);
        if (*peer == nullptr) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int OsSocketShutdown(int socket, int how) {
    if (shutdown(socket, how >= 0 && how <= 2 ? how : -1) != 0) {
        return static_cast<int>(failSocketWithErrno());
    }
    return 0;
}

OsAddress* OsSocketLocalAddress(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failSocketWithErrno();
        return nullptr;
    }
    return OsAddressFromNative(reinterpret_cast<const sockaddr*>(&address), length);
}

int OsSocketConnectTimeout(int socket, const OsAddress* address, std::int32_t timeoutMs) {
    if (socket == -1) {
        return failSocketCode(kSocketInvalidArgument);
    }
    if (OsDescriptorSetFlags(socket, O_NONBLOCK, 0) != 0) {
        return -1;
    }
    if (OsSocketConnect(socket, address) == 0) {
        return 0;
    }
    if (!lastErrorWouldBlock()) {
        return -1;
    }
    CallPollSet set;
    if (!set.valid()) {
        return -1;
    }
    for (;;) {
        // Each wait gets the whole time-out.
        const int ready = set.wait(socket, {kWaitWritable, kWaitPriority}, timeoutMs, nullptr);
        if (ready <= 0) {
            return static_cast<int>(failWait(ready));
        }
        const bool writable = set.ready(kWaitWritable, socket);
        if (OsSocketTakeError(socket) != 0) {
            return -1;
        }
        const std::uint32_t error = OsGetLastError();
        if (!writable && error == kSocketWouldBlock) {
            continue;
        }
        return writable && error == 0 ? 0 : -1;
    }
}

std::int64_t OsSocketRecvTimeout(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                                 std::int32_t timeoutMs) {
    return whenReadable(socket, timeoutMs, [&]() -> std::int64_t {
        const ssize_t received = recv(socket, buffer, size, socketFlags(flags));
        return received < 0 ? failSocketWithErrno() : received;
    });
}

std::int64_t OsSocketSendTimeout(int socket, const void* buffer, std::size_t size,
                                 std::uint32_t flags, std::int32_t timeoutMs) {
    if (socket == -1) {
        return failSocketCode(kSocketInvalidArgument);
    }
    if (size == 0) {
        return 0;
    }
    CallPollSet set;
    if (!set.valid()) {
        return -1;
    }
    OsPollTimer timer{};
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    for (;;) {
        const int ready = set.wait(socket, {kWaitWritable}, timeoutMs, &timer);
        if (ready <= 0) {
            return failWait(ready);
        }
        if (!set.ready(kWaitWritable, socket)) {
            return -1;
        }
        const ssize_t sent = send(socket, bytes + done, size - done,
                                  socketFlags(flags) | platform::kNoSigPipeSendFlags);
        if (sent < 0) {
            failSocketWithErrno();
            if (!lastErrorWouldBlock()) {
                return -1;
            }
            continue;
        }
        done += static_cast<std::size_t>(sent);
        if (done == size) {
            return static_cast<std::int64_t>(size);
        }
    }
}

int OsSocketAcceptTimeout(int listeningSocket, OsAddress** peer, std::int32_t timeoutMs) {
    if (peer != nullptr) {
        *peer = nullptr;
    }
    return static_cast<int>(whenReadable(listeningSocket, timeoutMs, [&]() -> std::int64_t {
        return OsSocketAccept(listeningSocket, peer);
    }));
}

void OsNetworkInit() {}

void OsNetworkCleanup() {}

void OsNetworkCancel() {}
