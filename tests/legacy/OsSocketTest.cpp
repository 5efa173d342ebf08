#include "legacy/OsSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint64_t layerCode(std::uint32_t code) {
    return std::uint64_t{code} << 32 | 2;
}

class OsSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0); }
    void TearDown() override {
        close(pair_[0]);
        if (pair_[1] != -1) {
            close(pair_[1]);
        }
    }
    int pair_[2] = {-1, -1};
};

TEST_F(OsSocketTest, ReceiveWithTimeoutDeliversDataEndOfStreamAndTimeOut) {
    char buffer[8] = {};
    // Nothing waiting: a time-out of 0 polls once and fails with the layer's time-out code,
    // errno telling the same.
    errno = 0;
    EXPECT_EQ(OsSocketRecvTimeout(pair_[0], buffer, sizeof buffer, 0, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(15));
    EXPECT_EQ(errno, ETIMEDOUT);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(OsSocketRecvTimeout(pair_[0], buffer, sizeof buffer, 0, 150), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(140));

    // Data that arrives during the wait is delivered.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(OsSocketSend(pair_[1], "hello", 5, 0), 5);
    });
    EXPECT_EQ(OsSocketRecvTimeout(pair_[0], buffer, sizeof buffer, 0, 5000), 5);
    writer.join();
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The peer closing is the end of the stream, not a failure.
    close(pair_[1]);
    pair_[1] = -1;
    EXPECT_EQ(OsSocketRecvTimeout(pair_[0], buffer, sizeof buffer, 0, 1000), 0);
}

TEST_F(OsSocketTest, InvalidSocketAndClosedPeerAreReported) {
    char buffer[4] = {};
    EXPECT_EQ(OsSocketRecvTimeout(-1, buffer, sizeof buffer, 0, 10), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));
    EXPECT_EQ(OsSocketSend(-1, "x", 1, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));

    close(pair_[1]);
    pair_[1] = -1;
    // A send to a closed peer fails with EPIPE instead of killing the process.
    EXPECT_EQ(OsSocketSend(pair_[0], "x", 1, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EPIPE} << 32);
}

TEST_F(OsSocketTest, SetOptionIntSwitchesBlockingModeAndRefusesUnknownNumbers) {
    ASSERT_EQ(OsSocketSetOptionInt(pair_[0], 1, 1), 0);
    EXPECT_NE(fcntl(pair_[0], F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(OsSocketSetOptionInt(pair_[0], 1, 0), 0);
    EXPECT_EQ(fcntl(pair_[0], F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(OsSocketSetOptionInt(pair_[0], 17, 65536), 0);
    EXPECT_EQ(OsSocketSetOptionInt(pair_[0], 15, 1), 0);

    OsSetLastErrorCode(77);
    for (std::uint32_t option : {0U, 4U, 5U, 18U}) {
        EXPECT_EQ(OsSocketSetOptionInt(pair_[0], option, 1), -1) << option;
    }
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(77));

    EXPECT_EQ(OsSocketSetOptionInt(pair_[0], 9, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));

    EXPECT_EQ(OsSocketSetOptionInt(-1, 1, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EBADF} << 32);
}

// Sends `count` descriptors (copies of stdin) with "xy" in one message.
void sendDescriptors(int socket, int count) {
    std::vector<int> fds(static_cast<std::size_t>(count), 0);
    char data[] = "xy";
    iovec block{data, 2};
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = CMSG_LEN(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    ASSERT_EQ(sendmsg(socket, &message, 0), 2);
}

int openDescriptorCount() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return count;
}

TEST_F(OsSocketTest, DescriptorTravelsWithItsBytes) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "T", 1), 1);
    EXPECT_EQ(OsSocketSendWithDescriptor(pair_[1], "hello", 5, 0, ends[0]), 5);
    close(ends[0]);
    close(ends[1]);

    char buffer[16] = {};
    int passed = 7;
    ASSERT_EQ(OsSocketRecvWithDescriptor(pair_[0], buffer, sizeof buffer, 0, &passed), 5);
    EXPECT_STREQ(buffer, "hello");
    ASSERT_NE(passed, -1);
    EXPECT_NE(fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
    char tag = 0;
    EXPECT_EQ(read(passed, &tag, 1), 1);
    EXPECT_EQ(tag, 'T');
    close(passed);

    // Plain bytes: no descriptor.
    ASSERT_EQ(write(pair_[1], "ab", 2), 2);
    EXPECT_EQ(OsSocketRecvWithDescriptor(pair_[0], buffer, sizeof buffer, 0, &passed), 2);
    EXPECT_EQ(passed, -1);
}

// More than one descriptor in a message, or more than there is room for, fails the receive
// and leaves none of them open.
TEST_F(OsSocketTest, ExtraDescriptorsFailTheReceiveAndAreClosed) {
    for (const int count : {2, 40}) {
        const int before = openDescriptorCount();
        sendDescriptors(pair_[1], count);
        char buffer[16];
        int passed = 0;
        errno = 0;
        EXPECT_EQ(OsSocketRecvWithDescriptor(pair_[0], buffer, sizeof buffer, 0, &passed), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EBADMSG} << 32);
        EXPECT_EQ(passed, -1);
        EXPECT_EQ(openDescriptorCount(), before) << count;
    }
}

TEST_F(OsSocketTest, UnixSocketsConnectAcceptAndReportTheirErrors) {
    char folder[] = "/tmp/norvs-socket-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/s";

    const int listening = OsSocketCreate(0x103);
    ASSERT_NE(listening, -1);
    EXPECT_NE(fcntl(listening, F_GETFD) & FD_CLOEXEC, 0);
    OsAddress* address = OsUnixSocketAddress(path.c_str());

    const int early = OsSocketCreate(0x103);
    EXPECT_EQ(OsSocketConnect(early, address), -1);  // nobody listens yet
    EXPECT_EQ(OsGetLastError(), 11u);                // ENOENT
    EXPECT_EQ(OsClose(early), 0);

    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::strncpy(bound.sun_path, path.c_str(), sizeof bound.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    const int client = OsSocketCreate(0x103);
    ASSERT_EQ(OsSocketConnect(client, address), 0);
    OsAddress* peer = nullptr;
    const int accepted = OsSocketAccept(listening, &peer);
    ASSERT_NE(accepted, -1);
    ASSERT_NE(peer, nullptr);
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    OsSetLastErrorCode(99);
    EXPECT_EQ(OsSocketTakeError(client), 0);
    EXPECT_EQ(OsGetLastErrorPair(), 0u);  // no pending error

    OsAddressFree(peer);
    OsAddressFree(address);
    for (int fd : {accepted, client, listening}) {
        EXPECT_EQ(OsClose(fd), 0);
    }
    EXPECT_EQ(OsClose(listening), -1);
    EXPECT_EQ(OsGetLastError(), 34u);  // EBADF
    unlink(path.c_str());
    rmdir(folder);
}

// A listening IPv4 socket on 127.0.0.1 with a free port.
class OsSocketLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = OsResolveAddress("127.0.0.1", 0, 0x100 | 8);
        ASSERT_NE(address_, nullptr);
        listening_ = OsSocketCreateForAddress(address_);
        ASSERT_NE(listening_, -1);
        ASSERT_EQ(OsSocketBind(listening_, address_), 0);
        ASSERT_EQ(OsSocketListen(listening_, 8), 0);
        OsAddressFree(address_);
        address_ = OsSocketLocalAddress(listening_);
        ASSERT_NE(address_, nullptr);
        address_->family = 2;
        address_->type = 1;
    }
    void TearDown() override {
        OsAddressFree(address_);
        if (listening_ != -1) {
            OsClose(listening_);
        }
    }

    OsAddress* address_ = nullptr;
    int listening_ = -1;
};

TEST_F(OsSocketLoopbackTest, ConnectAndAcceptWithTimeOuts) {
    OsAddress* peer = reinterpret_cast<OsAddress*>(1);
    EXPECT_EQ(OsSocketAcceptTimeout(listening_, &peer, 0), -1);  // nobody is waiting
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(15));
    EXPECT_EQ(peer, nullptr);

    const int client = OsSocketCreateForAddress(address_);
    ASSERT_NE(client, -1);
    ASSERT_EQ(OsSocketConnectTimeout(client, address_, 5000), 0);
    EXPECT_EQ(OsGetLastErrorPair(), 0u);
    EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);

    const int accepted = OsSocketAcceptTimeout(listening_, &peer, 5000);
    ASSERT_NE(accepted, -1);
    ASSERT_NE(peer, nullptr);
    OsAddress* local = OsSocketLocalAddress(client);
    EXPECT_EQ(OsAddressCompare(peer, local), 0);  // the client, as both ends see it
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    OsAddressFree(local);
    OsAddressFree(peer);

    EXPECT_EQ(OsSocketSendTimeout(client, "ping", 4, 0, 1000), 4);
    char buffer[8] = {};
    EXPECT_EQ(OsSocketRecvTimeout(accepted, buffer, sizeof buffer, 0, 1000), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(OsSocketShutdown(client, 3), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EINVAL} << 32);
    EXPECT_EQ(OsSocketShutdown(client, 1), 0);
    EXPECT_EQ(OsSocketRecvTimeout(accepted, buffer, sizeof buffer, 0, 1000), 0);
    OsClose(accepted);
    OsClose(client);

    // Nobody listens any more: refused, with the socket's own error.
    OsClose(listening_);
    listening_ = -1;
    const int refused = OsSocketCreateForAddress(address_);
    EXPECT_EQ(OsSocketConnectTimeout(refused, address_, 5000), -1);
    EXPECT_EQ(OsGetLastError(), 23u);  // ECONNREFUSED
    OsClose(refused);
    EXPECT_EQ(OsSocketConnectTimeout(-1, address_, 10), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));
}

TEST_F(OsSocketTest, ConnectThatCompletesAtOnceLeavesTheSocketNonBlocking) {
    char folder[] = "/tmp/norvs-socket-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    OsAddress* address = OsUnixSocketAddress((std::string(folder) + "/s").c_str());
    const int listening = OsSocketCreate(0x103);
    ASSERT_EQ(OsSocketBind(listening, address), 0);
    ASSERT_EQ(OsSocketListen(listening, 1), 0);
    const int client = OsSocketCreate(0x103);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    // A Unix-domain connect is done at once, so no wait could pass within 0 ms.
    EXPECT_EQ(OsSocketConnectTimeout(client, address, 0), 0);
    EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    for (int fd : {client, listening}) {
        OsClose(fd);
    }
    unlink(reinterpret_cast<const char*>(address->bytes) + 2);
    OsAddressFree(address);
    rmdir(folder);
}

TEST_F(OsSocketTest, SendWithTimeoutSendsAllOrFailsInTime) {
    // Nothing at all for size 0, not even on a socket that does not exist.
    OsSetLastErrorCode(42);
    EXPECT_EQ(OsSocketSendTimeout(1000000, "x", 0, 0, 0), 0);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(42));
    EXPECT_EQ(OsSocketSendTimeout(-1, "x", 1, 0, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));

    // More than the socket holds, across many short sends, while the peer reads.
    ASSERT_EQ(OsSocketSetOptionInt(pair_[0], 1, 1), 0);
    std::vector<char> payload(4 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7);
    }
    std::vector<char> received;
    std::thread reader([&] {
        char chunk[65536];
        while (received.size() < payload.size()) {
            const std::int64_t got = OsSocketRecvTimeout(pair_[1], chunk, sizeof chunk, 0, 5000);
            if (got <= 0) {
                return;
            }
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    EXPECT_EQ(OsSocketSendTimeout(pair_[0], payload.data(), payload.size(), 0, 10000),
              static_cast<std::int64_t>(payload.size()));
    reader.join();
    EXPECT_TRUE(received == payload);

    // A peer that does not read: the time-out ends the send.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(OsSocketSendTimeout(pair_[0], payload.data(), payload.size(), 0, 200), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(15));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(OsSocketTest, DatagramsCarryTheirSenderAndSocketsTheirOptions) {
    OsAddress* where = OsResolveAddress("127.0.0.1", 0, 0x200 | 8);
    ASSERT_NE(where, nullptr);
    const int receiver = OsSocketCreateForAddress(where);
    const int sender = OsSocketCreate(0x201);
    ASSERT_EQ(OsSocketBind(receiver, where), 0);
    ASSERT_EQ(OsSocketBind(sender, where), 0);
    OsAddress* target = OsSocketLocalAddress(receiver);
    EXPECT_EQ(OsSocketSendTo(sender, "dg", 2, 0, target), 2);
    char buffer[8] = {};
    OsAddress* from = nullptr;
    EXPECT_EQ(OsSocketRecvFrom(receiver, buffer, sizeof buffer, 0, &from), 2);
    OsAddress* senderAddress = OsSocketLocalAddress(sender);
    EXPECT_EQ(OsAddressCompare(from, senderAddress), 0);

    // IPv6 sockets are IPv6 only; option 3 turns that off.
    const int v6 = OsSocketCreate(0x102);
    ASSERT_NE(v6, -1);
    int only = 0;
    socklen_t length = sizeof only;
    ASSERT_EQ(getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
    EXPECT_EQ(only, 1);
    EXPECT_EQ(OsSocketSetOptionInt(v6, 3, 0), 0);
    ASSERT_EQ(getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
    EXPECT_EQ(only, 0);
    // A value shorter than 4 bytes counts as 0.
    ASSERT_EQ(OsSocketSetOptionInt(v6, 14, 1), 0);
    const char shortValue[2] = {1, 1};
    EXPECT_EQ(OsSocketSetOption(v6, 14, shortValue, sizeof shortValue), 0);
    int noDelay = 1;
    ASSERT_EQ(getsockopt(v6, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 0);
    EXPECT_EQ(OsSocketSetOption(v6, 16, nullptr, 4), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));

    for (OsAddress* address : {where, target, from, senderAddress}) {
        OsAddressFree(address);
    }
    for (int fd : {receiver, sender, v6}) {
        OsClose(fd);
    }
}

TEST_F(OsSocketTest, MulticastMembershipOnLoopback) {
    const int socket = OsSocketCreate(0x201);
    ASSERT_NE(socket, -1);
    in_addr group{};
    inet_pton(AF_INET, "239.255.42.99", &group);
    OsAddress* groupAddress = OsAddressFromBytes(&group, 0, 0x201);
    OsAddress* unixAddress = OsUnixSocketAddress("/tmp/x");
    const OsMulticastMembership membership{groupAddress, htonl(INADDR_LOOPBACK)};

    // Malformed values are refused before the system sees them.
    const OsMulticastMembership noGroup{nullptr, 0};
    const OsMulticastMembership unixGroup{unixAddress, 0};
    EXPECT_EQ(OsSocketSetOption(socket, 9, &membership, 8), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));
    for (const OsMulticastMembership* value : {&noGroup, &unixGroup}) {
        OsSetLastErrorCode(0);
        EXPECT_EQ(OsSocketSetOption(socket, 9, value, sizeof *value), -1);
        EXPECT_EQ(OsGetLastErrorPair(), layerCode(10));
    }

    if (OsSocketSetOption(socket, 9, &membership, sizeof membership) != 0) {
        const std::uint64_t error = OsGetLastErrorPair();
        OsAddressFree(groupAddress);
        OsAddressFree(unixAddress);
        OsClose(socket);
        GTEST_SKIP() << "the kernel refuses multicast on loopback (errno " << (error >> 32) << ")";
    }
    EXPECT_EQ(OsSocketSetOption(socket, 10, &membership, sizeof membership), 0);
    EXPECT_EQ(OsSocketSetOption(socket, 10, &membership, sizeof membership), -1);  // not a member
    OsAddressFree(groupAddress);
    OsAddressFree(unixAddress);
    OsClose(socket);
}

}  // namespace
