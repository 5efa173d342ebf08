#include "libwardhook/audit/FileEvents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;

// Both ends of an anonymous pipe (or of a socket pair), closed at the end.
struct Pipe {
    explicit Pipe(bool socketPair = false) {
        const int made = socketPair ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
        EXPECT_EQ(made, 0);
    }
    ~Pipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void put(const char* text = "x") const { ASSERT_GT(write(fds[1], text, 1), 0); }
    void closeWriter() {
        close(fds[1]);
        fds[1] = -1;
    }
    int reader() const { return fds[0]; }

    int fds[2] = {-1, -1};
};

using Dispatch = std::pair<int, int>;  // (descriptor, readiness)

// Registers a wake-up pipe whose callback stops the loop.
void watchWakeup(FileEvents& watcher, const Pipe& wakeup) {
    EXPECT_TRUE(watcher.watch_pipe(wakeup.reader(), 1, [&watcher](int, int) { watcher.stop(); }));
}

// Runs the loop on another thread and waits a bounded time for it. A loop still running
// then is a failure; the wake-up pipe (registered with watchWakeup) lets it end so that
// the thread can be joined.
bool runBounded(FileEvents& watcher, const Pipe& wakeup) {
    auto done = std::async(std::launch::async, [&] { return watcher.run(); });
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end";
        watcher.stop();
        wakeup.put();
    }
    return done.get();
}

template <class Watcher>
class AnyWatcher : public ::testing::Test {
protected:
    // A wake-up pipe whose callback stops the loop: every test ends through it.
    AnyWatcher() { watchWakeup(watcher, wakeup); }

    Watcher watcher;
    Pipe wakeup;
};

using Watchers = ::testing::Types<SelectWrapper, PollWrapper, KQueue>;
TYPED_TEST_SUITE(AnyWatcher, Watchers);

TYPED_TEST(AnyWatcher, ReadableDescriptorIsDispatchedOnTheRunThread) {
    Pipe data;
    std::vector<Dispatch> seen;
    std::thread::id caller;
    ASSERT_TRUE(this->watcher.watch_pipe(data.reader(), 1, [&](int fd, int readiness) {
        seen.emplace_back(fd, readiness);
        caller = std::this_thread::get_id();
        char byte;
        ASSERT_EQ(read(fd, &byte, 1), 1);
        this->wakeup.put();
    }));
    ASSERT_TRUE(static_cast<bool>(this->watcher));
    data.put();
    std::thread::id runner;
    auto done = std::async(std::launch::async, [&] {
        runner = std::this_thread::get_id();
        return this->watcher.run();
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, data.reader());
    EXPECT_NE(seen[0].second, 0);
    EXPECT_EQ(caller, runner);
}

TYPED_TEST(AnyWatcher, StopFromACallbackEndsThePassAtOnce) {
    Pipe first;
    Pipe second;
    int calls = 0;
    const auto stopping = [&](int, int) {
        ++calls;
        this->watcher.stop();
    };
    ASSERT_TRUE(this->watcher.watch_pipe(first.reader(), 1, stopping));
    ASSERT_TRUE(this->watcher.watch_pipe(second.reader(), 1, stopping));
    first.put();
    second.put();
    EXPECT_TRUE(runBounded(this->watcher, this->wakeup));
    EXPECT_EQ(calls, 1);

    // The watcher runs again afterwards; both are still readable.
    calls = 0;
    EXPECT_TRUE(runBounded(this->watcher, this->wakeup));
    EXPECT_EQ(calls, 1);
}

TYPED_TEST(AnyWatcher, RegisteringAgainReplacesTheCallback) {
    Pipe data;
    int first = 0;
    int second = 0;
    ASSERT_TRUE(this->watcher.watch_pipe(data.reader(), 1, [&](int, int) { ++first; }));
    ASSERT_TRUE(this->watcher.watch_blockdevice(data.reader(), 1, [&](int, int) { ++second; }));
    // Registered last, so the poll watcher reaches it after both entries of `data`.
    Pipe last;
    ASSERT_TRUE(
        this->watcher.watch_pipe(last.reader(), 1, [&](int, int) { this->watcher.stop(); }));
    data.put();
    last.put();
    EXPECT_TRUE(runBounded(this->watcher, this->wakeup));
    EXPECT_EQ(first, 0);
    if constexpr (std::is_same_v<TypeParam, PollWrapper>) {
        EXPECT_EQ(second, 2);  // one poll entry per registration
    } else {
        EXPECT_EQ(second, 1);  // `data` comes first: the lower descriptor, ready first
    }
}

// A signal caught on the loop's thread interrupts its wait; the loop waits again, as the
// audit reader would otherwise end for good at the first signal a handler takes.
TYPED_TEST(AnyWatcher, ASignalDoesNotEndTheLoop) {
    struct sigaction caught {};
    caught.sa_handler = [](int) {};  // no SA_RESTART: the wait returns EINTR
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &before), 0);
    Pipe data;
    int calls = 0;
    ASSERT_TRUE(this->watcher.watch_pipe(data.reader(), 1, [&](int fd, int) {
        ++calls;
        char byte;
        ASSERT_EQ(read(fd, &byte, 1), 1);
        this->watcher.stop();
    }));
    std::promise<pthread_t> runner;
    auto done = std::async(std::launch::async, [&] {
        runner.set_value(pthread_self());
        return this->watcher.run();
    });
    const pthread_t thread = runner.get_future().get();
    // Signals while the loop waits (the poll watcher waits in short turns).
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
    }
    std::this_thread::sleep_for(20ms);
    data.put();
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end";
        this->watcher.stop();
        this->wakeup.put();
    }
    EXPECT_TRUE(done.get()) << "the loop ended at a signal";
    EXPECT_EQ(calls, 1);
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(SelectWrapper, InterestBitsDecideTheSets) {
    SelectWrapper watcher;
    Pipe both(true);
    EXPECT_FALSE(watcher.watch_pipe(both.reader(), 0, [](int, int) {}));
    std::vector<Dispatch> seen;
    ASSERT_TRUE(watcher.watch_pipe(both.reader(), 3, [&](int fd, int readiness) {
        seen.emplace_back(fd, readiness);
        watcher.stop();
    }));
    both.put();  // into the other end: readable, and a socket is writable anyway
    Pipe wakeup;
    watchWakeup(watcher, wakeup);
    EXPECT_TRUE(runBounded(watcher, wakeup));
    EXPECT_EQ(seen, (std::vector<Dispatch>{{both.reader(), 3}}));
}

TEST(SelectWrapper, DescriptorsPastTheSetCapacityAreRefused) {
    SelectWrapper watcher;
    bool called = false;
    EXPECT_FALSE(watcher.watch_pipe(FD_SETSIZE, 1, [&](int, int) { called = true; }));
    EXPECT_FALSE(watcher.watch_blockdevice(FD_SETSIZE + 100, 1, [&](int, int) { called = true; }));
    EXPECT_FALSE(watcher.watch_pipe(-1, 1, [&](int, int) { called = true; }));
    EXPECT_TRUE(watcher.watch_pipe(FD_SETSIZE - 1, 1, [](int, int) {}));  // the last that fits
    EXPECT_FALSE(called);
}

TEST(SelectWrapper, FailedWaitEndsTheLoop) {
    SelectWrapper watcher;
    Pipe wakeup;
    watchWakeup(watcher, wakeup);
    int notOpen;
    {
        Pipe closed;
        notOpen = closed.reader();
    }
    ASSERT_EQ(fcntl(notOpen, F_GETFD), -1);
    ASSERT_TRUE(watcher.watch_pipe(notOpen, 1, [](int, int) {}));
    EXPECT_FALSE(runBounded(watcher, wakeup));
}

TEST(PollWrapper, FlagTranslation) {
    EXPECT_EQ(PollWrapper::to_pollflags(1), POLLIN);
    EXPECT_EQ(PollWrapper::to_pollflags(2), POLLOUT);
    EXPECT_EQ(PollWrapper::to_pollflags(3), POLLIN | POLLOUT);
    EXPECT_EQ(PollWrapper::from_pollflags(POLLIN | POLLOUT), 3);
    EXPECT_EQ(PollWrapper::from_pollflags(POLLOUT), 2);
    EXPECT_EQ(PollWrapper::from_pollflags(POLLHUP | POLLERR | POLLNVAL), 0);
}

TEST(PollWrapper, HangUpAloneIsDispatchedWithoutReadiness) {
    PollWrapper watcher;
    Pipe hungUp;
    hungUp.closeWriter();
    std::vector<Dispatch> seen;
    ASSERT_TRUE(watcher.watch_pipe(hungUp.reader(), 1, [&](int fd, int readiness) {
        seen.emplace_back(fd, readiness);
        watcher.stop();
    }));
    Pipe wakeup;
    watchWakeup(watcher, wakeup);
    EXPECT_TRUE(runBounded(watcher, wakeup));
    EXPECT_EQ(seen, (std::vector<Dispatch>{{hungUp.reader(), 0}}));
}

TEST(KQueue, FlagsWordTranslation) {
    const std::pair<unsigned, int> cases[] = {{0, 0}, {1, 1}, {2, 3}, {5, 3}, {0x8000, 3}};
    for (const auto& [flags, readiness] : cases) {
        EXPECT_EQ(KQueue::translate_flags(flags), readiness) << flags;
    }
}

TEST(KQueue, FailedRegistrationKeepsNothing) {
    KQueue watcher;
    ASSERT_TRUE(static_cast<bool>(watcher));
    bool called = false;
    EXPECT_FALSE(watcher.watch_pipe(-1, 1, [&](int, int) { called = true; }));
    // A regular file cannot be watched by the kernel queue here.
    char name[] = "/tmp/kqueue-file-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);
    unlink(name);
    EXPECT_FALSE(watcher.watch_blockdevice(file, 1, [&](int, int) { called = true; }));
    close(file);

    // What is registered afterwards is all that is dispatched.
    Pipe data;
    ASSERT_TRUE(watcher.watch_pipe(data.reader(), 1, [&](int, int) { watcher.stop(); }));
    data.put();
    Pipe wakeup;
    watchWakeup(watcher, wakeup);
    EXPECT_TRUE(runBounded(watcher, wakeup));
    EXPECT_FALSE(called);
}

TEST(MakeWatcher, KernelReleaseChoosesTheMechanism) {
    struct Reset {
        ~Reset() { platform_control::setOsRelease(std::nullopt); }
    } reset;
    platform_control::setOsRelease("14.5.0");
    auto old = make_watcher();
    EXPECT_NE(dynamic_cast<SelectWrapper*>(old.get()), nullptr);
    platform_control::setOsRelease("15.0.0");
    auto current = make_watcher();
    ASSERT_NE(dynamic_cast<KQueue*>(current.get()), nullptr);
    EXPECT_TRUE(static_cast<bool>(*current));
}

}  // namespace
}  // namespace macOS_hips
