#include "libwardhook/kill/ShaKiller.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/files/ShaHasher.h"
#include "support/PythonOracle.h"

extern char** environ;

namespace macOS_hips {
namespace {

using test_support::TempDir;

Sha1Digest sha1Of(std::uint8_t seed) {
    Sha1Digest digest;
    digest.fill(seed);
    return digest;
}

Sha256Digest sha256Of(std::uint8_t seed) {
    Sha256Digest digest;
    digest.fill(seed);
    return digest;
}

EventVariant forkEvent(std::int32_t parent, std::int32_t child) {
    return ForkEvent(parent, {}, std::nullopt, child);
}

EventVariant execEvent(std::int32_t pid, std::optional<Sha1Digest> sha1,
                       std::optional<Sha256Digest> sha256) {
    ExecveEvent event(pid, {}, std::nullopt, "/bin/tool", {"tool"}, std::nullopt);
    event.sha1 = sha1;
    event.sha256 = sha256;
    return event;
}

// Records the signals instead of sending them; answers with `result`.
struct Recorder {
    ShaKiller::SignalSender sender() {
        return [this](pid_t pid, int signal) {
            signals.emplace_back(pid, signal);
            return result;
        };
    }
    std::vector<std::pair<pid_t, int>> signals;
    int result = 0;
};

std::vector<std::pair<pid_t, int>> kills(std::initializer_list<pid_t> pids) {
    std::vector<std::pair<pid_t, int>> expected;
    for (const pid_t pid : pids) {
        expected.emplace_back(pid, SIGKILL);
    }
    return expected;
}

TEST(ShaKiller, KillsEveryMatchingProcessLowestPidFirst) {
    Recorder recorder;
    ShaKiller killer(recorder.sender());
    killer.check_event(execEvent(300, sha1Of(1), sha256Of(1)));
    killer.check_event(execEvent(100, sha1Of(1), sha256Of(1)));
    killer.check_event(execEvent(200, sha1Of(2), sha256Of(2)));

    EXPECT_TRUE(killer.kill_by_hash_sha1(sha1Of(1)));
    EXPECT_EQ(recorder.signals, kills({100, 300}));
    recorder.signals.clear();
    EXPECT_TRUE(killer.kill_by_hash_sha256(sha256Of(2)));
    EXPECT_EQ(recorder.signals, kills({200}));
    recorder.signals.clear();

    // Nobody runs it: nothing signalled, and that is success.
    EXPECT_TRUE(killer.kill_by_hash_sha1(sha1Of(9)));
    EXPECT_TRUE(recorder.signals.empty());

    // A signal that was not delivered (the process had gone) makes the request fail, but
    // every match is still tried.
    recorder.result = -1;
    EXPECT_FALSE(killer.kill_by_hash_sha1(sha1Of(1)));
    EXPECT_EQ(recorder.signals, kills({100, 300}));
}

TEST(ShaKiller, KillByPidAndHashNeedsThatPidsDigestOfThatKind) {
    Recorder recorder;
    ShaKiller killer(recorder.sender());
    killer.check_event(execEvent(100, sha1Of(1), std::nullopt));  // known to the SHA-1 map only

    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha256(100, sha256Of(1)));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(100, sha1Of(2)));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(101, sha1Of(1)));
    EXPECT_TRUE(recorder.signals.empty());

    EXPECT_TRUE(killer.kill_by_pid_and_hash_sha1(100, sha1Of(1)));
    EXPECT_EQ(recorder.signals, kills({100}));
    recorder.result = -1;
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(100, sha1Of(1)));
}

TEST(ShaKiller, ProcessesAreFollowedThroughForkExecAndExit) {
    Recorder recorder;
    ShaKiller killer(recorder.sender());
    killer.check_event(execEvent(10, sha1Of(1), sha256Of(1)));
    // The child inherits, then execs something whose SHA-1 could not be taken: it keeps
    // the inherited SHA-1 and gets the new SHA-256.
    killer.check_event(forkEvent(10, 11));
    killer.check_event(execEvent(11, std::nullopt, sha256Of(2)));
    // A spawn's digests belong to the new process.
    killer.check_event([] {
        PosixSpawnEvent spawn(10, {}, std::nullopt, 12, "/bin/other", {}, std::nullopt);
        spawn.sha1 = sha1Of(3);
        return EventVariant(spawn);
    }());

    EXPECT_TRUE(killer.kill_by_hash_sha1(sha1Of(1)));
    EXPECT_EQ(recorder.signals, kills({10, 11}));
    recorder.signals.clear();
    EXPECT_TRUE(killer.kill_by_hash_sha256(sha256Of(2)));
    EXPECT_TRUE(killer.kill_by_hash_sha1(sha1Of(3)));
    EXPECT_EQ(recorder.signals, kills({11, 12}));
    recorder.signals.clear();

    // A kill event leaves the entries (the exit follows); the exit removes them.
    killer.check_event(KilledEvent(10, {}, std::nullopt, 1));
    EXPECT_TRUE(killer.kill_by_pid_and_hash_sha256(10, sha256Of(1)));
    killer.check_event(ExitEvent(10, {}, std::nullopt));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(10, sha1Of(1)));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha256(10, sha256Of(1)));
    EXPECT_EQ(recorder.signals, kills({10}));
}

// A fork of an unknown parent gives parent and child all-zero entries, which stand for
// "never hashed". Killing by the zero digest would therefore hit every process whose
// executable was never learned, this test's own process included.
TEST(ShaKiller, RefusesTheAllZeroDigest) {
    Recorder recorder;
    ShaKiller killer(recorder.sender());
    killer.check_event(forkEvent(20, 21));
    killer.check_event(forkEvent(20, 22));

    EXPECT_FALSE(killer.kill_by_hash_sha1(Sha1Digest{}));
    EXPECT_FALSE(killer.kill_by_hash_sha256(Sha256Digest{}));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(21, Sha1Digest{}));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha256(21, Sha256Digest{}));
    EXPECT_TRUE(recorder.signals.empty());

    // The entries exist all the same: the child's exec fills them.
    killer.check_event(execEvent(21, sha1Of(4), std::nullopt));
    EXPECT_TRUE(killer.kill_by_pid_and_hash_sha1(21, sha1Of(4)));
    EXPECT_EQ(recorder.signals, kills({21}));
}

// A failed vfork reports its error code as the child pid; kill(2) takes -1 as "every
// process" and 0 as "my process group".
TEST(ShaKiller, NeverSignalsPidsBelowOne) {
    Recorder recorder;
    ShaKiller killer(recorder.sender());
    killer.check_event(execEvent(30, sha1Of(5), sha256Of(5)));
    for (const std::int32_t bad : {-1, 0, -35}) {
        killer.check_event(forkEvent(30, bad));
        killer.check_event(forkEvent(bad, 31));
        killer.check_event(execEvent(bad, sha1Of(5), sha256Of(5)));
        PosixSpawnEvent spawn(30, {}, std::nullopt, bad, "/bin/tool", {}, std::nullopt);
        spawn.sha1 = sha1Of(5);
        killer.check_event(spawn);
        EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(bad, sha1Of(5)));
    }
    EXPECT_TRUE(killer.kill_by_hash_sha1(sha1Of(5)));
    EXPECT_TRUE(killer.kill_by_hash_sha256(sha256Of(5)));
    EXPECT_EQ(recorder.signals, kills({30, 30}));
}

// Real processes: copies of sleep whose content is made unique, so that their digest
// names them and nothing else on the machine.
class ShaKillerLive : public ::testing::Test {
protected:
    void TearDown() override {
        for (const pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string uniqueSleep(const std::string& name) {
        const auto path = dir_.path() / name;
        std::filesystem::copy_file("/bin/sleep", path);
        // Bytes past the end of an ELF image are never loaded; they change only the digest.
        std::random_device random;
        std::ofstream(path, std::ios::binary | std::ios::app)
            << "norvs-test-" << random() << '-' << random() << '-' << ::getpid();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // Starts the program as sleep 30 and tells the killer as the event sources would.
    pid_t start(ShaKiller& killer, const std::string& path) {
        char arg0[] = "sleep";
        char arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children_.push_back(pid);
        ExecveEvent event(pid, {}, std::nullopt, path, {"sleep", "30"}, std::nullopt);
        event.sha1 = hasher_.hash_sha1(path, nullptr);
        event.sha256 = hasher_.hash_sha256(path, nullptr);
        EXPECT_TRUE(event.sha1 && event.sha256);
        killer.check_event(ForkEvent(::getpid(), {}, std::nullopt, pid));
        killer.check_event(event);
        return pid;
    }

    // The signal that ended the child, 0 if it is still running after `wait`.
    int endedBy(pid_t pid, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                std::erase(children_, pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TempDir dir_;
    ShaHasher hasher_;
    std::vector<pid_t> children_;
};

TEST_F(ShaKillerLive, KillByHashKillsTheProcessesThatRunTheFileAndNoOther) {
    ShaKiller killer;
    const std::string target = uniqueSleep("target");
    const std::string other = uniqueSleep("other");
    const pid_t first = start(killer, target);
    const pid_t second = start(killer, target);
    const pid_t bystander = start(killer, other);

    ASSERT_TRUE(killer.kill_by_hash_sha256(*hasher_.hash_sha256(target, nullptr)));
    EXPECT_EQ(endedBy(first, std::chrono::seconds(10)), SIGKILL);
    EXPECT_EQ(endedBy(second, std::chrono::seconds(10)), SIGKILL);
    EXPECT_EQ(endedBy(bystander, std::chrono::milliseconds(200)), 0);
    // The test itself has an all-zero entry from the forks; it must still be here to see
    // this, and so must its parent.
    EXPECT_FALSE(killer.kill_by_hash_sha1(Sha1Digest{}));
    EXPECT_EQ(endedBy(bystander, std::chrono::milliseconds(50)), 0);

    // The killed processes are gone from the tables once their exits are seen.
    killer.check_event(ExitEvent(first, {}, std::nullopt));
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(first, *hasher_.hash_sha1(target, nullptr)));
}

TEST_F(ShaKillerLive, KillByPidAndHashKillsOnlyThatProcess) {
    ShaKiller killer;
    const std::string target = uniqueSleep("target");
    const pid_t first = start(killer, target);
    const pid_t second = start(killer, target);
    const Sha1Digest digest = *hasher_.hash_sha1(target, nullptr);

    EXPECT_TRUE(killer.kill_by_pid_and_hash_sha1(second, digest));
    EXPECT_EQ(endedBy(second, std::chrono::seconds(10)), SIGKILL);
    EXPECT_EQ(endedBy(first, std::chrono::milliseconds(200)), 0);
    // Another file's digest for a running process: refused.
    EXPECT_FALSE(killer.kill_by_pid_and_hash_sha1(
        first, *hasher_.hash_sha1(uniqueSleep("another"), nullptr)));
    EXPECT_EQ(endedBy(first, std::chrono::milliseconds(50)), 0);
}

}  // namespace
}  // namespace macOS_hips
