#include "legacy/OsSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "legacy/OsLastError.h"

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

}  // namespace
