#include "endpoint/framework/SLoopSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"

namespace {

using SocketClock = std::chrono::steady_clock;

std::int64_t msSince(SocketClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SocketClock::now() - start)
        .count();
}

std::string inputOf(SLoopSocket& socket) {
    ByteBuffer* input = socket.descriptor()->input();
    return {reinterpret_cast<const char*>(ByteBuffer::data(input)), ByteBuffer::size(input)};
}

// Reads exactly `count` bytes (blocking) from the peer end.
std::string readExactly(int fd, std::size_t count) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < count) {
        const ssize_t got = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

// A synchronous socket on one end of a stream socket pair; the test is the peer.
class SLoopSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        socket_ = Ref<SLoopSocket>::adopt(new SLoopSocket(ends[0]));
        peer_ = ends[1];
    }
    void TearDown() override {
        if (peer_thread_.joinable()) {
            peer_thread_.join();
        }
        socket_.reset();
        if (peer_ != -1) {
            close(peer_);
        }
    }
    void peerLater(std::function<void()> action) { peer_thread_ = std::thread(std::move(action)); }

    Ref<SLoopSocket> socket_;
    int peer_ = -1;
    std::thread peer_thread_;
};

TEST_F(SLoopSocketTest, AnUnlimitedWaitEndsWhenInputArrives) {
    peerLater([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_EQ(write(peer_, "reply", 5), 5);
    });
    const auto start = SocketClock::now();
    EXPECT_EQ(socket_->waitForData(0), 1);
    EXPECT_GE(msSince(start), 50);
    EXPECT_EQ(inputOf(*socket_), "reply");
}

TEST_F(SLoopSocketTest, ASilentPeerTimesTheWaitOutAndLeavesTheSocketUsable) {
    const auto start = SocketClock::now();
    EXPECT_EQ(socket_->waitForData(50), 0);
    const auto waited = msSince(start);
    EXPECT_GE(waited, 49);
    EXPECT_LT(waited, 2000);

    ASSERT_EQ(write(peer_, "late", 4), 4);
    EXPECT_EQ(socket_->waitForData(2000), 1);
    EXPECT_EQ(inputOf(*socket_), "late");
    EXPECT_NE(socket_->descriptor()->fd(), -1);
}

TEST_F(SLoopSocketTest, APeerClosingDuringTheWaitEndsItWithTheDescriptorClosed) {
    peerLater([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        close(std::exchange(peer_, -1));
    });
    EXPECT_EQ(socket_->waitForData(5000), 1);
    EXPECT_EQ(socket_->descriptor()->fd(), -1);
    // Nothing could end a further wait: it returns at once instead of hanging.
    const auto start = SocketClock::now();
    EXPECT_EQ(socket_->waitForData(0), 1);
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(SLoopSocketTest, OutputQueuedBeforeTheWaitLeavesDuringItAndDrainingAloneDoesNotEndIt) {
    const std::string request(64, 'q');
    socket_->descriptor()->queueOutput(request.data(), request.size());
    std::string received;
    peerLater([&] {
        received = readExactly(peer_, request.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(peer_, "ok", 2), 2);
    });
    const auto start = SocketClock::now();
    EXPECT_EQ(socket_->waitForData(0), 1);
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(inputOf(*socket_), "ok");
    peer_thread_.join();
    EXPECT_EQ(received, request);
}

TEST_F(SLoopSocketTest, AReplyBeforeTheOutputDrainedKeepsTheWaitUntilEverythingIsSent) {
    const std::string request(4 << 20, 'r');  // far more than the socket buffers hold
    socket_->descriptor()->queueOutput(request.data(), request.size());
    std::string received;
    peerLater([&] {
        received = readExactly(peer_, 16);
        ASSERT_EQ(write(peer_, "early", 5), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received += readExactly(peer_, request.size() - 16);
    });
    EXPECT_EQ(socket_->waitForData(10000), 1);
    {
        std::lock_guard guard(socket_->descriptor()->mutex());
        EXPECT_TRUE(ByteBuffer::isEmpty(socket_->descriptor()->writeQueue().output()));
    }
    EXPECT_EQ(inputOf(*socket_), "early");
    peer_thread_.join();
    EXPECT_EQ(received.size(), request.size());
}

}  // namespace
