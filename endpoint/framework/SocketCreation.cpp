#include "endpoint/framework/SocketCreation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "endpoint/framework/FrameworkEventLog.h"

namespace {

constexpr int kListenBacklog = 128;
constexpr std::uint16_t kPortableFamilyIpv4 = 2;
constexpr std::uint16_t kPortableFamilyIpv6 = 23;
constexpr std::uint16_t kPortableIpv4Follows = 14;
constexpr std::uint16_t kPortableIpv6Follows = 26;

// A level-0 report: a formatted text for whoever installed a sink.
template <typename... Args>
void reportSocketText(const char* format, Args... args) {
    if (EventLogBase* sink = frameworkEventLog) {
        sink->logFormatted(0, format, args...);
    }
}

// Closes the socket without disturbing the errno the caller reports.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

void reportSocketFailure(std::uint32_t level, std::uint32_t code) {
    const int saved = errno;
    const EventLogArgErrno reason;
    recordFrameworkEvent(level, code, reason);
    errno = saved;
}

void reportSocketFailure(std::uint32_t level, std::uint32_t code, const char* address) {
    const int saved = errno;
    const EventLogArg addr("Addr", address);
    const EventLogArgErrno reason;
    recordFrameworkEvent(level, code, addr, reason);
    errno = saved;
}

// A failure of create_unix_socket: a record at `level`, or with level 0 the formatted text
// (path and errno).
void reportUnixSocketFailure(std::uint32_t level, std::uint32_t code, const char* text,
                             const char* path, bool withAddress) {
    if (level == 0) {
        const int saved = errno;
        reportSocketText(text, path, saved);
        errno = saved;
    } else if (withAddress) {
        reportSocketFailure(level, code, path);
    } else {
        reportSocketFailure(level, code);
    }
}

bool makeNonBlockingCloseOnExec(int fd) {
    const int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status | O_NONBLOCK) == -1) {
        return false;
    }
    const int descriptorFlags = fcntl(fd, F_GETFD);
    return descriptorFlags != -1 && fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != -1;
}

// Options, bind and listen of a TCP socket that was just made; closes it on failure.
int listenTcpSocket(int fd, const sockaddr* address, socklen_t length, const char* text) {
    const int reuse = 1;
    if (!makeNonBlockingCloseOnExec(fd) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        reportSocketFailure(kSocketReportLevel, kEventSocketOptionsFailed);
        closeKeepingErrno(fd);
        return -1;
    }
    if (bind(fd, address, length) != 0) {
        reportSocketFailure(kSocketReportLevel, kEventBindFailed, text);
        closeKeepingErrno(fd);
        return -1;
    }
    if (listen(fd, kListenBacklog) != 0) {
        reportSocketFailure(kSocketReportLevel, kEventListenFailed, text);
        closeKeepingErrno(fd);
        return -1;
    }
    reportSocketText("Server is listening on %s", text);
    return fd;
}

std::string hostPortText(const char* host, int port) {
    return std::string(host != nullptr ? host : "") + ":" + std::to_string(port);
}

void putLittleEndian16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

int create_unix_socket(const char* path, mode_t mode, std::uint32_t level) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    if (std::strlen(path) > kUnixSocketPathMax) {
        reportSocketText("Socket address too long: %s", path);
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) {
        reportUnixSocketFailure(level, kEventSocketCreateFailed,
                                "Cannot create socket; address: %s, errno: %d", path, false);
        return -1;
    }
    if (!makeNonBlockingCloseOnExec(fd)) {
        reportUnixSocketFailure(level, kEventSocketOptionsFailed,
                                "Cannot set socket parameters; address: %s, errno %d", path, false);
        closeKeepingErrno(fd);
        return -1;
    }
    struct stat existing {};
    if (lstat(path, &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        unlink(path);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reportUnixSocketFailure(level, kEventBindFailed, "Cannot bind to address: %s, errno: %d",
                                path, true);
        closeKeepingErrno(fd);
        return -1;
    }
    // Before listen: until then no peer can connect, so none does while the file still has
    // the mode the umask gave it.
    chmod(path, mode);
    if (listen(fd, kListenBacklog) != 0) {
        reportUnixSocketFailure(level, kEventListenFailed,
                                "Cannot listen on address: %s, errno: %d", path, true);
        closeKeepingErrno(fd);
        return -1;
    }
    reportSocketText("Server is listening on %s", path);
    return fd;
}

addrinfo* resolve_address(const char* host, int port, int family) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    const int result = getaddrinfo(host, service.c_str(), &hints, &list);
    if (result != 0) {
        const EventLogArgFmt addr("Addr", "%s:%i", host != nullptr ? host : "(null)", port);
        const EventLogArgGaiError reason("Reason", result);
        recordFrameworkEvent(kSocketReportLevel, kEventResolveFailed, addr, reason);
        return nullptr;
    }
    return list;
}

int create_tcp_socket(const char* host, int port, int family) {
    addrinfo* list = resolve_address(host, port, family);
    if (list == nullptr) {
        return -1;
    }
    const int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd == -1) {
        reportSocketFailure(kSocketReportLevel, kEventSocketCreateFailed);
        freeaddrinfo(list);
        return -1;
    }
    const std::string text = hostPortText(host, port);
    const int result = listenTcpSocket(fd, list->ai_addr, list->ai_addrlen, text.c_str());
    const int saved = errno;
    freeaddrinfo(list);
    errno = saved;
    return result;
}

int create_tcp_socket_for_address(const sockaddr_in* address, socklen_t length) {
    const int fd = socket(address->sin_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1) {
        reportSocketFailure(kSocketReportLevel, kEventSocketCreateFailed);
        return -1;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%X:%d", ntohl(address->sin_addr.s_addr),
                  static_cast<int>(ntohs(address->sin_port)));
    return listenTcpSocket(fd, reinterpret_cast<const sockaddr*>(address), length, text);
}

int connect_tcp_socket(const char* host, int port, int family) {
    addrinfo* list = resolve_address(host, port, family);
    if (list == nullptr) {
        return -1;
    }
    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd == -1) {
        reportSocketFailure(kSocketReportLevel, kEventSocketCreateFailed);
    } else if (connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        const std::string text = hostPortText(host, port);
        reportSocketFailure(kSocketReportLevel, kEventConnectFailed, text.c_str());
        closeKeepingErrno(fd);
        fd = -1;
    }
    const int saved = errno;
    freeaddrinfo(list);
    errno = saved;
    return fd;
}

void to_portable_address(const sockaddr* address, std::uint8_t* out) {
    if (address->sa_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, address, sizeof ipv4);
        putLittleEndian16(out, kPortableIpv4Follows);
        putLittleEndian16(out + 2, kPortableFamilyIpv4);
        std::memcpy(out + 4, &ipv4.sin_port, 2);
        std::memcpy(out + 6, &ipv4.sin_addr, 4);
        std::memset(out + 10, 0, 8);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, address, sizeof ipv6);
        putLittleEndian16(out, kPortableIpv6Follows);
        putLittleEndian16(out + 2, kPortableFamilyIpv6);
        std::memcpy(out + 4, &ipv6.sin6_port, 2);
        std::memcpy(out + 6, &ipv6.sin6_flowinfo, 4);
        std::memcpy(out + 10, &ipv6.sin6_addr, 16);
        std::memcpy(out + 26, &ipv6.sin6_scope_id, 4);
    }
}
