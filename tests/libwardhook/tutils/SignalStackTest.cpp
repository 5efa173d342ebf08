#include "libwardhook/tutils/SignalStack.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/engine/HipsImplementation.h"
#include "libwardhook/util/Timer.h"
#include "platform/bsm/auditpipe_control.h"
#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;

// The ids of this process's threads.
std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ids;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    closedir(tasks);
    return ids;
}

// -1 until the probe's handler ran; then 1 when it ran on an alternate stack, 0 when not.
std::atomic<int> probeAnswer{-1};

void probeHandler(int) {
    stack_t current{};
    sigaltstack(nullptr, &current);
    probeAnswer = (current.ss_flags & SS_ONSTACK) != 0 ? 1 : 0;
}

// Whether a handler installed with SA_ONSTACK, as the crash handler is, runs on an alternate
// stack on thread `id`. A thread asked before its body has given it one answers no, so it is
// asked again for a while.
bool handlerRunsOnAnAlternateStack(pid_t id) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        probeAnswer = -1;
        if (syscall(SYS_tgkill, getpid(), id, SIGUSR1) != 0) {
            return false;
        }
        for (int i = 0; i < 1000 && probeAnswer == -1; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        if (probeAnswer == 1) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Every thread that `start` makes answers the probe on an alternate stack: the verdict is
// 0, or 1 with the failing thread's id on stderr (2 when `start` made none). The caller
// exits with it once its own objects are gone, so that none leaves a file behind.
int probeNewThreads(const std::function<void()>& start, const std::function<void()>& stop) {
    struct sigaction probe {};
    probe.sa_handler = probeHandler;
    probe.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR1, &probe, nullptr);
    const std::set<pid_t> before = threadIds();
    start();
    int made = 0;
    int code = 0;
    for (const pid_t id : threadIds()) {
        if (before.count(id) != 0) {
            continue;
        }
        ++made;
        if (!handlerRunsOnAnAlternateStack(id)) {
            std::fprintf(stderr, "thread %d has no alternate signal stack\n", id);
            code = 1;
        }
    }
    stop();
    return made == 0 ? 2 : code;
}

// The library's threads never hand the agent a packet, or only later: they are started
// with an alternate signal stack of their own, so that the agent's crash handler can write
// a dump when one of them overflows its stack. Each case runs in a fresh process without
// the sanitizer's alternate stacks (which every thread of a sanitized process has), as the
// library runs on macOS.
class LibraryThreads : public ::testing::Test {
protected:
    LibraryThreads() {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        saved_ = sanitizer != nullptr ? std::optional<std::string>(sanitizer) : std::nullopt;
        setenv("ASAN_OPTIONS", (saved_.value_or("") + ":use_sigaltstack=0").c_str(), 1);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~LibraryThreads() override {
        if (saved_) {
            setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(LibraryThreads, TheTimersWorkerHasAnAlternateSignalStack) {
    EXPECT_EXIT(
        {
            int verdict = 0;
            {
                Timer timer;
                verdict = probeNewThreads([&] { timer.start(); }, [&] { timer.stop(); });
            }
            std::_Exit(verdict);
        },
        ::testing::ExitedWithCode(0), "");
}

// The engine reading the audit pipe: its event loop and flush threads and the pipe's reader.
TEST_F(LibraryThreads, TheEngineAndAuditReaderThreadsHaveAnAlternateSignalStack) {
    EXPECT_EXIT(
        {
            int verdict = 0;
            {
                // The fake device's folder goes with it: `_Exit` would skip its destructor.
                platform_control::FakeAuditPipe device;
                AUDITPIPE_DEV = device.path().c_str();
                platform_control::setOsRelease("23.4.0");
                platform_control::setFakeProcesses(
                    {{.pid = 1, .ppid = 0, .path = "/sbin/launchd"}});
                HipsImplementation engine(
                    nullptr, [](const void*, std::uint64_t, void*) {}, nullptr);
                verdict = probeNewThreads([&] { static_cast<void>(engine.start()); },
                                          [&] { engine.stop(); });
            }
            std::_Exit(verdict);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace macOS_hips
