#include "endpoint/framework/RunLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "legacy/platform/OsLastError.h"

namespace {

using framework_test::LoopThread;
using framework_test::openDescriptors;
using test_support::eventually;

constexpr std::int64_t kMs = 1'000'000;

TEST(RunLoopDeadline, WaitIsTheTimeLeftInWholeMilliseconds) {
    const std::int64_t now = 5'000 * kMs;
    struct Case {
        std::int64_t deadline;
        int wait;
    };
    const Case cases[] = {
        {now - kMs / 2, 0},        // just passed
        {now - 2 * kMs, 0},        // well past: not "no limit"
        {now + 19 * kMs / 10, 1},  // truncated
        {now, 0},
        {now + 30LL * 24 * 3600 * 1000 * kMs, INT_MAX},  // thirty days: capped
        {ERunLoop::kNoDeadline, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ERunLoop::waitTimeoutMs(c.deadline, now), c.wait) << c.deadline - now;
    }
}

// Records every interest change the loop applies, with the flags before and after.
class RecordingLoop final : public ERunLoopKevent {
public:
    struct Applied {
        LoopDescriptor* descriptor;
        int change;
        std::uint32_t before;
        std::uint32_t after;
    };
    void updateDescriptor(LoopDescriptor* descriptor, int change) override {
        const std::uint32_t before = descriptor->interestFlags();
        ERunLoopKevent::updateDescriptor(descriptor, change);
        std::lock_guard guard(mutex);
        applied.push_back({descriptor, change, before, descriptor->interestFlags()});
    }
    // What was applied to `descriptor` (the loop's own wake-up pipe is left out).
    std::vector<Applied> take(LoopDescriptor* descriptor) {
        std::lock_guard guard(mutex);
        std::vector<Applied> mine;
        for (const Applied& one : applied) {
            if (one.descriptor == descriptor) {
                mine.push_back(one);
            }
        }
        applied.clear();
        return mine;
    }

private:
    std::mutex mutex;
    std::vector<Applied> applied;
};

class CountingDescriptor final : public LoopDescriptor {
public:
    using LoopDescriptor::LoopDescriptor;
    void onReadable() override {
        char bytes[64];
        EXPECT_GT(read(fd(), bytes, sizeof bytes), 0);
        readable.fetch_add(1);
    }
    void onWritable() override {
        openWhenWritable = fd() != -1;
        writable.fetch_add(1);
    }
    void onClosed() override { closed.store(writable.load() + 1); }

    std::atomic<int> readable{0};
    std::atomic<int> writable{0};
    bool openWhenWritable = false;
    std::atomic<int> closed{0};  // 1 + the writable events seen before the close
};

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = openDescriptors();
        loop_ = new RecordingLoop;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        thread_.reset();
        descriptor_.reset();
        loop_->release();
        close(pair_[1]);
        EXPECT_EQ(openDescriptors(), before_);
    }
    void makeDescriptor(int fd) {
        descriptor_ = Ref<CountingDescriptor>::adopt(new CountingDescriptor(fd, loop_));
    }
    void runLoop() { thread_ = std::make_unique<LoopThread>(loop_); }

    std::set<int> before_;
    RecordingLoop* loop_ = nullptr;
    int pair_[2] = {-1, -1};
    Ref<CountingDescriptor> descriptor_;
    std::unique_ptr<LoopThread> thread_;
};

TEST_F(RunLoopTest, EnablingReadOnAClosedDescriptorRegistersNothing) {
    makeDescriptor(-1);
    close(pair_[0]);
    runLoop();
    loop_->postChange(descriptor_.get(), kLoopEnableRead);
    thread_->sync();
    EXPECT_EQ(descriptor_->interestFlags(), 0u);
    EXPECT_TRUE(loop_->take(descriptor_.get()).empty());
}

TEST_F(RunLoopTest, PostingAChangeKeepsTheCallersLastError) {
    makeDescriptor(pair_[0]);
    for (const std::uint32_t error : {0U, static_cast<std::uint32_t>(EACCES)}) {
        OsSetLastError(LastErrorKind::System, error);
        loop_->postChange(descriptor_.get(), kLoopDisableRead);
        EXPECT_EQ(OsGetLastErrorPair(), static_cast<std::uint64_t>(error) << 32);
    }
}

TEST_F(RunLoopTest, DisablingOnAnUnregisteredDescriptorChangesNothing) {
    makeDescriptor(pair_[0]);
    runLoop();
    loop_->postChange(descriptor_.get(), kLoopDisableRead);
    loop_->postChange(descriptor_.get(), kLoopDisableWrite);
    loop_->postChange(descriptor_.get(), 77);  // unknown codes are ignored
    thread_->sync();
    EXPECT_TRUE(loop_->take(descriptor_.get()).empty());
    EXPECT_EQ(descriptor_->interestFlags(), 0u);
}

TEST_F(RunLoopTest, EnablingReadTwiceRegistersTheFilterOnce) {
    makeDescriptor(pair_[0]);
    runLoop();
    loop_->postChange(descriptor_.get(), kLoopEnableRead);
    loop_->postChange(descriptor_.get(), kLoopEnableReadLowWater);
    thread_->sync();
    const auto applied = loop_->take(descriptor_.get());
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].before, 0u);
    EXPECT_EQ(applied[0].after, kInterestRead);
    EXPECT_EQ(applied[1].before, kInterestRead);  // already in force: no kernel change
    EXPECT_EQ(applied[1].after, kInterestRead);

    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    ASSERT_TRUE(
        eventually([&] { return descriptor_->readable.load() == 1; }, std::chrono::seconds(5)));

    // Removing read interest takes the descriptor out of the loop: no more events.
    loop_->postChange(descriptor_.get(), kLoopDisableRead);
    thread_->sync();
    EXPECT_EQ(descriptor_->interestFlags(), 0u);
    ASSERT_EQ(write(pair_[1], "y", 1), 1);
    thread_->sync();
    thread_->sync();
    EXPECT_EQ(descriptor_->readable.load(), 1);
}

TEST_F(RunLoopTest, CloseWaitsUntilWriteInterestIsGone) {
    makeDescriptor(pair_[0]);
    // Posted before the run, so all three are in force before the first wait: the close finds
    // write interest and waits; the writable event removes it and the close follows.
    loop_->postChange(descriptor_.get(), kLoopEnableWrite);
    descriptor_->requestClose();
    runLoop();
    ASSERT_TRUE(
        eventually([&] { return descriptor_->closed.load() != 0; }, std::chrono::seconds(5)));
    thread_->stopAndJoin();
    EXPECT_TRUE(descriptor_->openWhenWritable);
    EXPECT_GE(descriptor_->writable.load(), 1);
    // Closed after the last writable event, and no event reached it afterwards.
    EXPECT_EQ(descriptor_->closed.load(), descriptor_->writable.load() + 1);
    EXPECT_EQ(descriptor_->fd(), -1);
    EXPECT_EQ(descriptor_->interestFlags(), 0u);
}

TEST_F(RunLoopTest, StopBeforeRunIsForgotten) {
    close(pair_[0]);
    loop_->stop();
    runLoop();
    thread_->sync();  // the loop still serves changes
    EXPECT_FALSE(thread_->returned());
    EXPECT_TRUE(loop_->isRunning());
    thread_->stopAndJoin();
    EXPECT_FALSE(loop_->isRunning());

    // Idle again with its state kept, it may run once more.
    runLoop();
    thread_->sync();
    thread_->stopAndJoin();
}

// A timer's deadline bounds the wait: the loop polls it again without any event.
class RepeatingTimer final : public LoopEventBase {
public:
    void poll(std::int64_t now, std::int64_t& next) override {
        polls.fetch_add(1);
        next = now + 5 * kMs;
    }
    std::atomic<int> polls{0};
};

TEST_F(RunLoopTest, TimerDeadlineWakesTheLoopAndRemovalStopsIt) {
    close(pair_[0]);
    auto timer = Ref<RepeatingTimer>::adopt(new RepeatingTimer);
    loop_->postChange(timer.get(), kLoopAddTimer);
    runLoop();
    ASSERT_TRUE(eventually([&] { return timer->polls.load() >= 5; }, std::chrono::seconds(5)));
    EXPECT_GE(timer->referenceCount(), 2);  // the loop's timer set holds one
    loop_->postChange(timer.get(), kLoopRemoveTimer);
    thread_->sync();
    const int polls = timer->polls.load();
    thread_->sync();
    EXPECT_EQ(timer->polls.load(), polls);
    thread_->stopAndJoin();
    EXPECT_EQ(timer->referenceCount(), 1);
}

TEST(RefObjCount, ReferencesKeepTheObjectAndTheLastReleaseDeletesIt) {
    static std::atomic<int> destroyed{0};
    class Counted final : public RefObj {
    protected:
        ~Counted() override { destroyed.fetch_add(1); }
    };
    auto* object = new Counted;
    {
        auto first = Ref<Counted>::adopt(object);
        auto second = Ref<Counted>::retain(object);
        Ref<Counted> moved = std::move(second);
        EXPECT_EQ(object->referenceCount(), 2);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

// Answers every chunk it receives with the same bytes.
class EchoingDescriptor final : public RecvSendLoopDescriptor {
public:
    EchoingDescriptor(int fd, ERunLoop* loop) : RecvSendLoopDescriptor(fd, loop, true) {}
    void onData(ByteBuffer& input) override {
        if (ByteBuffer::isEnded(&input)) {
            requestClose();
            return;
        }
        const std::string bytes(reinterpret_cast<const char*>(ByteBuffer::data(&input)),
                                ByteBuffer::size(&input));
        ByteBuffer::clear(&input);
        queueOutput(bytes.data(), bytes.size());
    }

protected:
    ~EchoingDescriptor() override = default;
};

// Up to `length` bytes from the descriptor, waiting at most `limit` in all.
std::string receiveWithin(int fd, std::size_t length, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    while (received.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char bytes[64];
        const ssize_t got = read(fd, bytes, std::min(sizeof bytes, length - received.size()));
        if (got <= 0) {
            break;
        }
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
}

// Connections made, written to and closed by another thread than the loop's, one after the
// other, so that nothing else wakes the loop: each change the test thread posts (read and
// write interest of a new descriptor, its close) must wake the loop itself.
TEST(RunLoopStress, ChangesPostedFromAnotherThreadAreServedPromptly) {
    auto loop = Ref<ERunLoop>::adopt(new ERunLoopKevent);
    LoopThread thread(loop.get());
    ASSERT_TRUE(eventually([&] { return thread.tid() != 0; }, std::chrono::seconds(5)));
    framework_test::ReplyPromptness promptness(thread.tid(), std::chrono::milliseconds(100));
    constexpr auto kLimit = std::chrono::milliseconds(2000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The first exchanges bring in the code and data that every later one uses.
    for (int exchange = 0; std::chrono::steady_clock::now() < until; ++exchange) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Ref<EchoingDescriptor> descriptor;
        const auto echo = [&] {
            descriptor = Ref<EchoingDescriptor>::adopt(new EchoingDescriptor(ends[0], loop.get()));
            descriptor->queueOutput("q", 1);
            if (receiveWithin(ends[1], 1, kLimit) != "q") {
                return false;
            }
            return write(ends[1], "ab", 2) == 2 && receiveWithin(ends[1], 2, kLimit) == "ab";
        };
        if (exchange < 20) {
            EXPECT_TRUE(echo());
        } else {
            promptness.measure(echo);
        }
        descriptor->requestClose();
        close(ends[1]);
    }
    thread.sync();
    EXPECT_EQ(promptness.late(), 0)
        << "of " << promptness.exchanges() << "; " << promptness.firstLate();
    EXPECT_GT(promptness.exchanges(), 50);
}

}  // namespace
