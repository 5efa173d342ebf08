#include "legacy/OsSocket.h"

#include <fcntl.h>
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

TEST_F(OsSocketTest, UnixAddressesKeepAtMost103PathBytes) {
    const std::string exact(103, 'p');
    OsAddress* address = OsUnixSocketAddress(exact.c_str());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->length, 106u);
    EXPECT_EQ(address->bytes[0], 0);
    EXPECT_EQ(address->bytes[1], 1);
    EXPECT_EQ(reinterpret_cast<const char*>(address->bytes + 2), exact);
    address->next = OsUnixSocketAddress((exact + "xyz").c_str());
    ASSERT_NE(address->next, nullptr);
    EXPECT_EQ(reinterpret_cast<const char*>(address->next->bytes + 2), exact);
    OsAddressFree(address);  // the chain with it
    OsAddressFree(nullptr);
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
    EXPECT_EQ(OsSocketGetError(client), 0);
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

}  // namespace
