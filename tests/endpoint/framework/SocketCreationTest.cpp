#include "endpoint/framework/SocketCreation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/FrameworkEventLog.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;

bool isListeningNonBlockingCloseOnExec(int fd) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0 &&
           (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

int connectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process and returns its exit status (-1 when it did not exit).
template <typename Body>
int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UnixSocketTest : public ::testing::Test {
protected:
    // A path of exactly `length` characters inside the scratch folder.
    std::string pathOfLength(std::size_t length) {
        std::string path = (dir_.path() / "").string();
        path.append(length - path.size(), 's');
        return path;
    }

    test_support::TempDir dir_;
};

TEST_F(UnixSocketTest, PathsUpTo103CharactersAreTaken) {
    const std::string longest = pathOfLength(103);
    const int fd = create_unix_socket(longest.c_str(), 0644, kSocketReportLevel);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    EXPECT_TRUE(isListeningNonBlockingCloseOnExec(fd));
    const int client = connectUnix(longest);
    EXPECT_NE(client, -1);
    close(client);
    close(fd);

    const std::string tooLong = pathOfLength(104);
    errno = 0;
    EXPECT_EQ(create_unix_socket(tooLong.c_str(), 0644, kSocketReportLevel), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(fs::exists(tooLong));
}

TEST_F(UnixSocketTest, AMissingOrEmptyPathIsAnInvalidArgument) {
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        errno = 0;
        EXPECT_EQ(create_unix_socket(path, 0644, 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(UnixSocketTest, AStaleSocketIsReplacedAndARegularFileIsLeftAlone) {
    const std::string path = (dir_.path() / "agent.sock").string();
    const int first = create_unix_socket(path.c_str(), 0644, kSocketReportLevel);
    ASSERT_NE(first, -1);
    close(first);  // the socket file stays behind, as after a crash
    const int second = create_unix_socket(path.c_str(), 0644, kSocketReportLevel);
    ASSERT_NE(second, -1) << std::strerror(errno);
    const int client = connectUnix(path);
    EXPECT_NE(client, -1);
    close(client);
    close(second);

    const std::string file = (dir_.path() / "file").string();
    test_support::writeFile(file, "keep me");
    errno = 0;
    EXPECT_EQ(create_unix_socket(file.c_str(), 0644, 0), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(test_support::readFile(file), "keep me");
}

TEST_F(UnixSocketTest, TheSocketFileGetsItsModeBeforeTheSocketListens) {
    const std::string path = (dir_.path() / "mode.sock").string();
    const mode_t previous = umask(0);
    const int fd = create_unix_socket(path.c_str(), 0644, kSocketReportLevel);
    umask(previous);
    ASSERT_NE(fd, -1);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
    close(fd);

    // With listen refused by a seccomp filter, the file must already carry its mode: no
    // peer could ever have connected while it had the umask's.
    const std::string refused = (dir_.path() / "refused.sock").string();
    const int outcome = inChild([&] {
        static sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_listen, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
            return 77;
        }
        umask(0);
        if (create_unix_socket(refused.c_str(), 0600, 0) != -1 || errno != EPERM) {
            return 1;
        }
        struct stat left {};
        return stat(refused.c_str(), &left) == 0 && (left.st_mode & 07777) == 0600 ? 0 : 2;
    });
    if (outcome == 77) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(outcome, 0);
}

// Keeps the codes of records and the formats of texts reported to it.
class SocketEventLog final : public EventLogBase {
public:
    void log(std::uint32_t level, std::uint32_t code, const EventLogArgBase& a1,
             const EventLogArgBase&, const EventLogArgBase&, const EventLogArgBase&,
             const EventLogArgBase&, const EventLogArgBase&, const EventLogArgBase&) override {
        const auto* first = dynamic_cast<const EventLogArg*>(&a1);
        records.push_back(
            std::to_string(level) + " " + std::to_string(code) + " " +
            (first != nullptr ? std::string(first->name()) + "=" + first->text() : std::string()));
    }
    void logFormatted(std::uint32_t, const char* format, ...) override {
        texts.emplace_back(format);
    }
    std::vector<std::string> records;
    std::vector<std::string> texts;
};

TEST_F(UnixSocketTest, FailuresAreRecordsAtTheCallersLevelOrTextsAtLevelZero) {
    SocketEventLog log;
    frameworkEventLog = &log;
    const std::string file = (dir_.path() / "file").string();
    test_support::writeFile(file, "");
    EXPECT_EQ(create_unix_socket(file.c_str(), 0644, 0), -1);
    EXPECT_EQ(create_unix_socket(file.c_str(), 0644, kSocketReportLevel), -1);
    const std::string path = (dir_.path() / "ok.sock").string();
    const int fd = create_unix_socket(path.c_str(), 0644, kSocketReportLevel);
    frameworkEventLog = nullptr;
    close(fd);

    EXPECT_EQ(log.texts, (std::vector<std::string>{"Cannot bind to address: %s, errno: %d",
                                                   "Server is listening on %s"}));
    ASSERT_EQ(log.records.size(), 1U);
    EXPECT_EQ(log.records[0], std::to_string(kSocketReportLevel) + " " +
                                  std::to_string(kEventBindFailed) + " Addr=" + file);
}

TEST(PortableAddress, Ipv4AndIpv6RecordsAndOtherFamiliesUntouched) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(80);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::uint8_t> out(32, 0xAA);
    to_portable_address(reinterpret_cast<const sockaddr*>(&ipv4), out.data());
    const std::vector<std::uint8_t> ipv4Record = {
        0x0E, 0x00, 0x02, 0x00, 0x00, 0x50, 0x7F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 18), ipv4Record);
    EXPECT_EQ(out[18], 0xAA);

    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(443);
    ipv6.sin6_flowinfo = htonl(0x12345);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &ipv6.sin6_addr), 1);
    ipv6.sin6_scope_id = 3;
    std::fill(out.begin(), out.end(), 0xAA);
    to_portable_address(reinterpret_cast<const sockaddr*>(&ipv6), out.data());
    const std::vector<std::uint8_t> ipv6Record = {
        26, 0, 23, 0, 0x01, 0xBB, 0x00, 0x01, 0x23, 0x45, 0xFE, 0x80, 0, 0, 0,
        0,  0, 0,  0, 0,    0,    0,    0,    0,    0,    0x01, 3,    0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 30), ipv6Record);
    EXPECT_EQ(out[30], 0xAA);

    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    std::fill(out.begin(), out.end(), 0xAA);
    to_portable_address(reinterpret_cast<const sockaddr*>(&unixAddress), out.data());
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0xAA));
}

int boundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

TEST(TcpSockets, ListenOnLoopbackAndConnectBlocking) {
    const int listening = create_tcp_socket("127.0.0.1", 0, AF_INET);
    ASSERT_NE(listening, -1);
    EXPECT_TRUE(isListeningNonBlockingCloseOnExec(listening));
    int reuse = 0;
    socklen_t length = sizeof reuse;
    getsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
    EXPECT_NE(reuse, 0);

    const int port = boundPort(listening);
    const int client = connect_tcp_socket("127.0.0.1", port, AF_INET);
    ASSERT_NE(client, -1);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    close(client);
    close(listening);

    errno = 0;
    EXPECT_EQ(connect_tcp_socket("127.0.0.1", port, AF_INET), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(TcpSockets, ListenOnAPreparedAddress) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listening = create_tcp_socket_for_address(&address, sizeof address);
    ASSERT_NE(listening, -1);
    EXPECT_TRUE(isListeningNonBlockingCloseOnExec(listening));
    const int port = boundPort(listening);
    const int client = connect_tcp_socket("127.0.0.1", port, AF_INET);
    EXPECT_NE(client, -1);
    close(client);
    close(listening);
}

TEST(TcpSockets, ANameOfSeveralAddressesBindsOnlyTheFirst) {
    // The wildcard name resolves to both families; a network namespace of its own keeps the
    // socket off every interface but its private loopback.
    const int outcome = inChild([] {
        if (unshare(CLONE_NEWNET) != 0) {
            return 77;
        }
        addrinfo* list = resolve_address(nullptr, 0, AF_UNSPEC);
        if (list == nullptr || list->ai_next == nullptr) {
            return 78;
        }
        const int firstFamily = list->ai_family;
        freeaddrinfo(list);
        const int fd = create_tcp_socket(nullptr, 0, AF_UNSPEC);
        if (fd == -1) {
            return 1;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        // Only one socket came into being: the next descriptor number is the one after it.
        const int next = dup(0);
        const bool alone = next == fd + 1;
        return bound.ss_family == firstFamily && alone ? 0 : 2;
    });
    if (outcome == 77 || outcome == 78) {
        GTEST_SKIP() << "no private network namespace or no name with several addresses";
    }
    EXPECT_EQ(outcome, 0);
}

}  // namespace
