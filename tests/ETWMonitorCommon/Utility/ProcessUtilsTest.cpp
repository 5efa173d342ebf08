#include "ETWMonitorCommon/Utility/ProcessUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "platform/mach-o/dyld_control.h"

namespace {

using namespace std::chrono_literals;

TEST(ApplicationKindName, NamesAgentAndServerAndEverythingElseOther) {
    const std::pair<int, const char*> cases[] = {
        {0, "Agent"}, {1, "Server"}, {2, "Other"}, {7, "Other"}, {-1, "Other"}};
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(applicationKindName(static_cast<ApplicationKind>(kind)), name) << kind;
    }
}

// ---- waitForTerminationSignal, run in a child process so a real signal can be sent.

// True when /proc says `pid` has a handler installed for every signal in `signals`.
bool catches(pid_t pid, std::initializer_list<int> signals) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            for (int s : signals) {
                if ((mask & (1ull << (s - 1))) == 0) {
                    return false;
                }
            }
            return true;
        }
    }
    return false;
}

bool readableWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Waits for the child to end, killing it when it outlives the deadline.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

class WaitForTerminationSignal : public ::testing::TestWithParam<int> {};

TEST_P(WaitForTerminationSignal, ReturnsOnSignalThenRestoresDefaultDisposition) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(10);  // never outlive a broken test
        ::signal(SIGUSR1, [](int) {});
        waitForTerminationSignal();
        const char returned = 'r';
        if (::write(fds[1], &returned, 1) != 1) {
            ::_exit(3);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!catches(child, {SIGINT, SIGTERM}) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(catches(child, {SIGINT, SIGTERM}));

    // Another signal does not end the wait.
    ::kill(child, SIGUSR1);
    EXPECT_FALSE(readableWithin(fds[0], 200ms));

    ::kill(child, GetParam());
    ASSERT_TRUE(readableWithin(fds[0], 5s));
    char returned = 0;
    EXPECT_EQ(::read(fds[0], &returned, 1), 1);
    EXPECT_EQ(returned, 'r');

    // After the wait, SIGTERM ends the process at once.
    ::kill(child, SIGTERM);
    const int status = reap(child, 5s);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signals, WaitForTerminationSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// ---- getExecutablePath

class GetExecutablePath : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setExecutablePath(std::nullopt); }
};

TEST_F(GetExecutablePath, IsTheRunningExecutable) {
    const std::filesystem::path path = utils::getExecutablePath();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "utility_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

TEST_F(GetExecutablePath, AcceptsUpTo2047BytesAndThrowsBeyond) {
    const std::string fits = "/" + std::string(2046, 'a');
    platform_control::setExecutablePath(fits);
    EXPECT_EQ(utils::getExecutablePath(), fits);

    for (const std::string& bad : {fits + "b", std::string()}) {  // too long; not found
        platform_control::setExecutablePath(bad);
        try {
            utils::getExecutablePath();
            ADD_FAILURE() << "no exception for a path of " << bad.size() << " bytes";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Failed to fetch executable path");
        }
    }
}

// ---- copyStream

// Records each write the stream hands down, and can fail writes or flushes.
class RecordingBuf : public std::streambuf {
public:
    std::vector<std::streamsize> writes;
    std::string data;
    int syncs = 0;
    bool failWrites = false;
    bool failSync = false;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writes.push_back(n);
        if (failWrites) {
            return 0;
        }
        data.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int overflow(int c) override {
        const char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override {
        ++syncs;
        return failSync ? -1 : 0;
    }
};

// Serves its bytes, then fails the read the way a broken device does: by throwing
// from underflow, which the stream turns into badbit.
class BreakingBuf : public std::streambuf {
public:
    explicit BreakingBuf(std::string bytes) : bytes_(std::move(bytes)) {
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

protected:
    int_type underflow() override { throw std::runtime_error("device gone"); }

private:
    std::string bytes_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 7 + i / 251);
    }
    return s;
}

TEST(CopyStream, CopiesInBlocksOf64KiBAndFlushes) {
    struct Case {
        std::size_t size;
        std::vector<std::streamsize> writes;
    };
    const Case cases[] = {
        {0, {}},
        {65536, {65536}},
        {200000, {65536, 65536, 65536, 3392}},
    };
    for (const Case& c : cases) {
        const std::string input = pattern(c.size);
        std::istringstream in(input);
        RecordingBuf buf;
        std::ostream out(&buf);
        EXPECT_TRUE(utils::copyStream(out, in)) << c.size;
        EXPECT_EQ(buf.writes, c.writes) << c.size;
        EXPECT_EQ(buf.data, input) << c.size;
        EXPECT_EQ(buf.syncs, 1) << c.size;
    }
}

TEST(CopyStream, FailsWhenTheOutputFailsAfterTheFirstBlock) {
    std::istringstream in(pattern(200000));
    RecordingBuf buf;
    buf.failWrites = true;
    std::ostream out(&buf);
    EXPECT_FALSE(utils::copyStream(out, in));
    EXPECT_EQ(buf.writes, std::vector<std::streamsize>{65536});
}

TEST(CopyStream, FailsWhenTheFinalFlushFails) {
    std::istringstream in("some bytes");
    RecordingBuf buf;
    buf.failSync = true;
    std::ostream out(&buf);
    EXPECT_FALSE(utils::copyStream(out, in));
}

TEST(CopyStream, FailsWhenTheInputBreaksMidway) {
    const std::string input = pattern(100000);
    BreakingBuf source(input);
    std::istream in(&source);
    RecordingBuf buf;
    std::ostream out(&buf);
    EXPECT_FALSE(utils::copyStream(out, in));
    EXPECT_TRUE(in.bad());
    ASSERT_GE(buf.data.size(), 65536u);
    EXPECT_EQ(buf.data, input.substr(0, buf.data.size()));
}

TEST(CopyStream, InputThatCannotBeOpenedCopiesNothingAndSucceeds) {
    std::ifstream in("/nonexistent/batch");
    RecordingBuf buf;
    std::ostream out(&buf);
    EXPECT_TRUE(utils::copyStream(out, in));
    EXPECT_TRUE(buf.data.empty());
}

}  // namespace
