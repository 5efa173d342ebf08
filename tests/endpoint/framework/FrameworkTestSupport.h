#pragma once
// Helpers of the IPC framework tests: the process's open descriptors (so that a test can
// show it leaks none), a run loop on a thread of its own, the promptness of a loop's replies,
// a Python peer on the other end of a socket pair, an independent implementation of
// descriptor passing, and a hook inside the paired sends.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "endpoint/framework/IpcFrames_control.h"
#include "endpoint/framework/LoopEventBase.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/Service.h"
#include "support/Eventually.h"
#include "support/PythonOracle.h"

namespace framework_test {

// The descriptors open in this process, as /proc/self/fd lists them.
inline std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return open;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            open.insert(fd);
        }
    }
    closedir(dir);
    return open;
}

// A pipe whose read end holds one tag, to pass and recognise at the peer. Both ends are
// close-on-exec; the write end is closed at once.
inline int taggedDescriptor(const std::string& tag) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return -1;
    }
    EXPECT_EQ(write(ends[1], tag.data(), tag.size()), static_cast<ssize_t>(tag.size()));
    close(ends[1]);
    return ends[0];
}

// Counts its polls and stops wanting them once removed; lets a test know that every change
// it posted earlier has been applied.
class PollCounter final : public LoopEventBase {
public:
    void poll(std::int64_t, std::int64_t&) override { polls.fetch_add(1); }
    std::atomic<int> polls{0};
};

// run() on a thread of its own; the destructor stops it and waits.
class LoopThread {
public:
    explicit LoopThread(ERunLoop* loop) : loop_(loop) {
        thread_ = std::thread([this] {
            tid_.store(gettid());
            loop_->run();
            returned_.store(true);
        });
    }
    ~LoopThread() { stopAndJoin(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // A stop that reaches the loop before run() starts is forgotten by run(), so it is
    // repeated until run() returns.
    void stopAndJoin() {
        if (!thread_.joinable()) {
            return;
        }
        while (!returned_.load()) {
            loop_->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        thread_.join();
    }

    // Returns once the loop has applied every change posted before the call.
    void sync() {
        auto counter = Ref<PollCounter>::adopt(new PollCounter);
        loop_->postChange(counter.get(), kLoopAddTimer);
        EXPECT_TRUE(test_support::eventually([&] { return counter->polls.load() > 0; },
                                             std::chrono::seconds(5)));
        loop_->postChange(counter.get(), kLoopRemoveTimer);
    }

    bool returned() const { return returned_.load(); }
    pthread_t handle() { return thread_.native_handle(); }
    // The loop thread's id once it has started (0 before).
    pid_t tid() const { return tid_.load(); }

private:
    ERunLoop* loop_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// The time a thread spent on a CPU and runnable but waiting for one, in nanoseconds, as the
// scheduler counts them; zeros where the kernel keeps no such counts.
struct ThreadCpuTimes {
    std::int64_t running = 0;
    std::int64_t waiting = 0;
};

inline ThreadCpuTimes threadCpuTimes(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return {};
    }
    long long running = 0;
    long long waiting = 0;
    const bool read = std::fscanf(file, "%lld %lld", &running, &waiting) == 2;
    std::fclose(file);
    return read ? ThreadCpuTimes{running, waiting} : ThreadCpuTimes{};
}

// Times exchanges with a run loop (one short connection each: a request and its whole reply)
// against a promptness bound. A lost wake-up leaves a reply waiting while the loop thread
// sleeps; a loaded machine delays it while the loop thread or the client waits for a CPU.
// So what counts is the time an exchange took less what the two threads spent runnable but
// not running meanwhile: only the first makes an exchange late.
class ReplyPromptness {
public:
    ReplyPromptness(pid_t loopThread, std::chrono::milliseconds bound)
        : loopThread_(loopThread), bound_(bound) {}

    // `exchange` returns whether the reply came (it bounds its own wait, well past `bound`).
    void measure(const std::function<bool()>& exchange) {
        const pid_t client = gettid();
        const ThreadCpuTimes loopBefore = threadCpuTimes(loopThread_);
        const ThreadCpuTimes clientBefore = threadCpuTimes(client);
        const auto started = std::chrono::steady_clock::now();
        const bool answered = exchange();
        const auto took = std::chrono::steady_clock::now() - started;
        const ThreadCpuTimes loopAfter = threadCpuTimes(loopThread_);
        const ThreadCpuTimes clientAfter = threadCpuTimes(client);
        const std::int64_t waited =
            loopAfter.waiting - loopBefore.waiting + clientAfter.waiting - clientBefore.waiting;
        ++exchanges_;
        const auto counted = took - std::chrono::nanoseconds(waited);
        if ((!answered || counted > bound_) && late_++ == 0) {
            const auto us = [](auto duration) {
                return std::to_string(
                    std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
            };
            firstLate_ = "exchange " + std::to_string(exchanges_) +
                         (answered ? " answered after " : " unanswered after ") + us(took) +
                         " us, of which " + us(std::chrono::nanoseconds(waited)) +
                         " us waiting for a CPU; the loop thread ran " +
                         us(std::chrono::nanoseconds(loopAfter.running - loopBefore.running)) +
                         " us";
        }
    }

    int exchanges() const { return exchanges_; }
    int late() const { return late_; }
    const std::string& firstLate() const { return firstLate_; }

private:
    pid_t loopThread_;
    std::chrono::milliseconds bound_;
    int exchanges_ = 0;
    int late_ = 0;
    std::string firstLate_;
};

// python3 running `script` with the socket as descriptor 3 and `argument` as sys.argv[1];
// finish() collects what it printed.
class PythonPeer {
public:
    PythonPeer(const std::string& script, int socket, const std::string& argument = "") {
        int output[2];
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        child_ = fork();
        if (child_ == 0) {
            dup2(output[1], 1);
            if (socket == 3) {
                fcntl(3, F_SETFD, 0);
            } else {
                dup2(socket, 3);
            }
            execl(test_support::kPython, test_support::kPython, "-c", script.c_str(),
                  argument.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(output[1]);
        output_ = output[0];
    }
    ~PythonPeer() {
        if (child_ > 0) {
            finish();
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Everything the peer printed; a peer still running after five seconds is killed and
    // fails the test.
    std::string finish() {
        std::string printed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (output_ != -1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the Python peer did not finish; it printed: " << printed;
                kill(child_, SIGKILL);
                break;
            }
            char bytes[512];
            const ssize_t got = read(output_, bytes, sizeof bytes);
            if (got <= 0) {
                break;
            }
            printed.append(bytes, static_cast<std::size_t>(got));
        }
        close(output_);
        output_ = -1;
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return printed;
    }

private:
    pid_t child_ = -1;
    int output_ = -1;
};

// While it lives, the first paired send that has found its connection runs `close` (when
// given; else the peer closes on its own) and waits, before it registers there, until the
// connection has closed and its main loop has let go of it: a close that always falls
// between the two.
class CloseBeforePairedRegistration {
public:
    explicit CloseBeforePairedRegistration(std::function<void()> close = {}) {
        framework_control::setBeforePairedRegistration(
            [this, close = std::move(close)](Service::MainLoop::ServerConnSocket& socket) {
                if (fired_.exchange(true)) {
                    return;
                }
                if (close) {
                    close();
                }
                closed_.store(test_support::eventually(
                    [&] { return !socket.mainLoop()->hasDescriptor(&socket); },
                    std::chrono::seconds(5)));
            });
    }
    ~CloseBeforePairedRegistration() { framework_control::setBeforePairedRegistration({}); }
    CloseBeforePairedRegistration(const CloseBeforePairedRegistration&) = delete;
    CloseBeforePairedRegistration& operator=(const CloseBeforePairedRegistration&) = delete;

    // The hook ran and the connection closed while it waited.
    bool closedInBetween() const { return closed_.load(); }

private:
    std::atomic<bool> fired_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace framework_test
