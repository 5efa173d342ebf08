#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/Service.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "legacy/platform/OsLastError.h"

namespace {

class RecordingLogger final : public InternalLogs::Logger {
public:
    explicit RecordingLogger(int minimumLevel) : Logger(minimumLevel) {}
    void log(int level, const char* text) override { lines.emplace_back(level, text); }
    std::vector<std::pair<int, std::string>> lines;
};

// Answers processData from a script; each 1 consumes one byte.
class ScriptedSocket final : public Service::RecvSendSocket {
public:
    ScriptedSocket(Service::MainLoop* mainLoop, int fd, std::deque<int> script)
        : RecvSendSocket(mainLoop, fd), script_(std::move(script)) {}

    int processData(ByteBuffer& buffer) override {
        ++calls;
        const int result = script_.empty() ? Service::kProcessNeedMore : script_.front();
        if (!script_.empty()) {
            script_.pop_front();
        }
        if (result == Service::kProcessProgress) {
            ByteBuffer::consume(&buffer, 1, 512000);
        }
        return result;
    }
    void onSocketClosed() override { ++closedCalls; }

    int calls = 0;
    int closedCalls = 0;

private:
    std::deque<int> script_;
};

class ServiceMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        mainLoop_ = std::make_unique<SignalingMainLoop>(
            new ERunLoopKevent, nullptr, std::make_shared<InternalLogs::NullLogger>());
    }

    // A socket on one end of a fresh pair; the other end is the test's.
    Ref<ScriptedSocket> makeSocket(std::deque<int> script = {}) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peers_.push_back(ends[1]);
        return Ref<ScriptedSocket>::adopt(
            new ScriptedSocket(mainLoop_.get(), ends[0], std::move(script)));
    }

    void TearDown() override {
        mainLoop_.reset();
        for (const int fd : peers_) {
            close(fd);
        }
    }

    std::unique_ptr<SignalingMainLoop> mainLoop_;
    std::vector<int> peers_;
};

TEST_F(ServiceMainLoopTest, ProgressStopsAtTheFirstWaitAndTheRestIsOfferedAgain) {
    const auto socket = makeSocket({1, 1, 1, 0, 1, 1});
    ByteBuffer& input = *socket->input();
    ByteBuffer::append(&input, "abcde", 5);

    socket->onData(input);
    EXPECT_EQ(socket->calls, 4);
    EXPECT_EQ(ByteBuffer::size(&input), 2U);
    EXPECT_FALSE(socket->isClosing());

    socket->onData(input);  // the next read offers what was left
    EXPECT_EQ(socket->calls, 6);
    EXPECT_TRUE(ByteBuffer::isEmpty(&input));
    EXPECT_FALSE(socket->isClosing());
}

TEST_F(ServiceMainLoopTest, AClosingResultOrAnEndedBufferCloses) {
    const auto asked = makeSocket({1, 2});
    ByteBuffer::append(asked->input(), "abc", 3);
    asked->onData(*asked->input());
    EXPECT_EQ(asked->calls, 2);
    EXPECT_TRUE(asked->isClosing());

    // Half a frame in an ended buffer is never offered.
    const auto ended = makeSocket({1, 1, 1});
    ByteBuffer::append(ended->input(), "\x0a\0\0\0abc", 7);
    ByteBuffer::markEnded(ended->input());
    ended->onData(*ended->input());
    EXPECT_EQ(ended->calls, 0);
    EXPECT_TRUE(ended->isClosing());
}

TEST_F(ServiceMainLoopTest, RemovingTwiceFindsItOnlyOnce) {
    const auto socket = makeSocket();
    mainLoop_->addDescriptor(Ref<LoopDescriptor>::retain(socket.get()));
    EXPECT_TRUE(mainLoop_->hasDescriptor(socket.get()));
    EXPECT_TRUE(mainLoop_->removeDescriptor(socket.get()));
    EXPECT_FALSE(mainLoop_->removeDescriptor(socket.get()));
    EXPECT_FALSE(mainLoop_->hasDescriptor(socket.get()));
}

TEST_F(ServiceMainLoopTest, ForEachVisitsEveryDescriptorOnceThoughEachRemovesItself) {
    std::vector<Ref<ScriptedSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(makeSocket());
        mainLoop_->addDescriptor(Ref<LoopDescriptor>::retain(sockets.back().get()));
    }
    std::vector<LoopDescriptor*> visited;
    mainLoop_->forEachDescriptor([&](const Ref<LoopDescriptor>& descriptor) {
        visited.push_back(descriptor.get());
        EXPECT_TRUE(mainLoop_->removeDescriptor(descriptor.get()));  // no deadlock
    });
    EXPECT_EQ(visited.size(), 3U);
    for (const auto& socket : sockets) {
        EXPECT_EQ(std::count(visited.begin(), visited.end(), socket.get()), 1);
        EXPECT_FALSE(mainLoop_->hasDescriptor(socket.get()));
    }
    EXPECT_THROW(mainLoop_->forEachDescriptor({}), std::bad_function_call);
}

TEST_F(ServiceMainLoopTest, APeerThatLeavesClosesTheSocketWhichLeavesTheLoop) {
    const auto socket = makeSocket();
    mainLoop_->addDescriptor(Ref<LoopDescriptor>::retain(socket.get()));
    std::thread runner([this] { mainLoop_->run(); });
    close(peers_.back());
    peers_.pop_back();
    EXPECT_TRUE(test_support::eventually([&] { return !mainLoop_->hasDescriptor(socket.get()); },
                                         std::chrono::seconds(5)));
    EXPECT_EQ(socket->closedCalls, 1);
    EXPECT_EQ(socket->fd(), -1);
    mainLoop_->stopAndWait();
    runner.join();
}

TEST_F(ServiceMainLoopTest, StopAndWaitEndsARunningLoopAndPassesANeverStartedOne) {
    mainLoop_->markThreadStarted();
    std::thread runner([this] { mainLoop_->run(); });
    mainLoop_->stopAndWait();  // repeated stops reach it even before it runs
    runner.join();

    auto idle = std::make_unique<SignalingMainLoop>(new ERunLoopKevent, nullptr,
                                                    std::make_shared<InternalLogs::NullLogger>());
    const auto start = std::chrono::steady_clock::now();
    idle->stopAndWait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(InternalLogsTest, LevelsFourAndBelowTheMinimumAreDropped) {
    RecordingLogger quiet(InternalLogs::kLevelOff);
    InternalLogs::logFormatted(&quiet, 3, "dropped %d", 3);
    RecordingLogger loud(0);
    InternalLogs::logFormatted(&loud, 4, "never");
    InternalLogs::logFormatted(&loud, 3, "kept %s %d", "text", 7);
    EXPECT_TRUE(quiet.lines.empty());
    ASSERT_EQ(loud.lines.size(), 1U);
    EXPECT_EQ(loud.lines[0], std::make_pair(3, std::string("kept text 7")));
    InternalLogs::logFormatted(nullptr, 3, "no logger");
}

TEST(InternalLogsTest, ALongTextPassesWholeAndTheErrorsStayAsTheyWere) {
    RecordingLogger logger(0);
    const std::string longText(2000, 'x');
    OsSetLastErrorCode(65);
    errno = EPIPE;
    InternalLogs::logFormatted(&logger, 3, "%s!", longText.c_str());
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(OsGetLastError(), 65U);
    ASSERT_EQ(logger.lines.size(), 1U);
    EXPECT_EQ(logger.lines[0].second, longText + "!");
}

}  // namespace
