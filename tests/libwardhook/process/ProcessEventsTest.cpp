/*
 * Checks the functions that make up spawn, fork and exec events from what the system says about a
 * pid. One test compares a real child process with what the C library and the id command report;
 * another feeds a fake process table whose records lack a path or arguments. The last one needs no
 * process at all, because fake_fork works from the event it is given.
 */
#include "libwardhook/process/ProcessEvents.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/libproc/libproc_control.h"
#include "support/LiveProcessSupport.h"

namespace {

using namespace macOS_hips;

using test_support::firstLine;

TEST(ProcessEvents, SpawnOfALiveProcess) {
    // The second command keeps sh running as a process of its own, where a lone sleep could
    // replace it. The empty argument is there to show that it is missing from the event's argv.
    test_support::SpawnedProcess child({"/bin/sh", "-c", "sleep 30; exit 0", "", "x"});
    const auto event = build_posix_spawn(child.pid());
    ASSERT_TRUE(event);
    const auto& spawn = std::get<PosixSpawnEvent>(*event);
    EXPECT_EQ(spawn.pid, ::getpid());
    EXPECT_EQ(spawn.child_pid, child.pid());
    char shell[PATH_MAX];
    // /bin/sh may be a symbolic link. The event's path is the resolved file, while argv[0] stays
    // as it was passed.
    ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
    EXPECT_EQ(spawn.path, shell);
    EXPECT_EQ(spawn.argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; exit 0", "x"}));
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(spawn.cwd, cwd);
    EXPECT_EQ(spawn.ssid, firstLine(test_support::commandOutput("id -un")) + ":" +
                              firstLine(test_support::commandOutput("id -gn")));
    EXPECT_EQ(spawn.program_type, program_type::undetermined);
    EXPECT_FALSE(spawn.sha1 || spawn.sha256);
}

class ProcessEventsFake : public ::testing::Test {
protected:
    // The live test reads the real process table, so a fake one must not outlast its test.
    void TearDown() override { platform_control::clearFakeProcesses(); }
};

TEST_F(ProcessEventsFake, UnreadableProcessesBuildNothing) {
    platform_control::setFakeProcesses(
        {{.pid = 5, .ppid = 1, .argv = {{"a"}}}, {.pid = 6, .ppid = 1, .path = "/bin/b"}});
    EXPECT_EQ(build_posix_spawn(5), std::nullopt);  // no path
    EXPECT_EQ(build_posix_spawn(6), std::nullopt);  // no arguments
    EXPECT_EQ(fake_execve(6), std::nullopt);
    EXPECT_EQ(build_posix_spawn(7), std::nullopt);  // no record
    EXPECT_EQ(resolve_fork(7), std::nullopt);
    // Process 6 has no arguments, which stops a spawn and an exec but not a fork.
    ASSERT_TRUE(resolve_fork(6));
    EXPECT_EQ(std::get<ForkEvent>(*resolve_fork(6)).child_pid, 6);
}

TEST(ProcessEvents, InventedForkComesFromLaunchdForExecsOnly) {
    // The invented fork takes its time and ssid from this exec, and the exec's own pid becomes the
    // child of pid 1.
    const EventVariant exec = ExecveEvent(41, {7, 70000001}, "ann:staff", "/bin/x", {}, "/");
    const auto fork = std::get<ForkEvent>(fake_fork(exec));
    EXPECT_EQ(fork.pid, 1);
    EXPECT_EQ(fork.child_pid, 41);
    EXPECT_EQ(fork.timestamp, (HighResolutionTimestamp{7, 70000001}));
    EXPECT_EQ(fork.ssid, "ann:staff");
    const EventVariant exit = ExitEvent(41, {7, 0}, std::nullopt);
    // An event that is not an exec comes back as an ErrorEvent inside the variant; there is no
    // empty result to test for.
    EXPECT_TRUE(std::holds_alternative<ErrorEvent>(fake_fork(exit)));
}

}  // namespace
