#include "platform/libproc/libproc.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/libproc/ProcessTable.h"
#include "platform/libproc/libproc_control.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"

namespace {

using platform_control::FakeProcess;

class Libproc : public ::testing::Test {
protected:
    void TearDown() override { platform_control::clearFakeProcesses(); }
};

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

TEST_F(Libproc, LiveProcessPathDirectoryAndStart) {
    test_support::TempFolder folder;
    const std::string cwd = resolved(folder.path().string());
    const std::time_t before = std::time(nullptr);
    test_support::SpawnedProcess child({"/bin/sleep", "30"}, cwd);
    const std::time_t after = std::time(nullptr);

    char path[4096];
    const int length = proc_pidpath(child.pid(), path, sizeof(path));
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(path, static_cast<std::size_t>(length)), resolved("/bin/sleep"));

    proc_vnodepathinfo directory{};
    ASSERT_EQ(proc_pidinfo(child.pid(), PROC_PIDVNODEPATHINFO, 0, &directory, sizeof(directory)),
              static_cast<int>(sizeof(directory)));
    const std::string pwdx = test_support::commandOutput("pwdx " + std::to_string(child.pid()));
    EXPECT_EQ(pwdx, std::to_string(child.pid()) + ": " + cwd + "\n");
    EXPECT_EQ(std::string(directory.pvi_cdir.vip_path), cwd);

    proc_bsdinfo info{};
    ASSERT_EQ(proc_pidinfo(child.pid(), PROC_PIDTBSDINFO, 0, &info, sizeof(info)),
              static_cast<int>(sizeof(info)));
    // Checked against the wall clock around the spawn: ps's elapsed time is not reliable in
    // every container. The start is read in clock ticks since boot, and the boot time is whole
    // seconds, so it may read up to two seconds early.
    EXPECT_GE(static_cast<std::time_t>(info.pbi_start_tvsec), before - 2);
    EXPECT_LE(static_cast<std::time_t>(info.pbi_start_tvsec), after + 1);
}

TEST_F(Libproc, FailuresSetErrno) {
    platform_control::setFakeProcesses(
        {FakeProcess{.pid = 10, .ppid = 1, .path = "/usr/bin/true", .cwd = "/"},
         FakeProcess{.pid = 11, .ppid = 1}});
    struct Case {
        const char* what;
        int pid;
        int flavor;  // 0: proc_pidpath
        int size;
        int error;
    };
    const Case cases[] = {
        {"missing process path", 12, 0, 4096, ESRCH},
        {"hidden path", 11, 0, 4096, EACCES},
        {"short path buffer", 10, 0, 13, ENOMEM},
        {"hidden directory", 11, PROC_PIDVNODEPATHINFO, sizeof(proc_vnodepathinfo), EACCES},
        {"short directory buffer", 10, PROC_PIDVNODEPATHINFO, 100, ENOMEM},
        {"missing process start", 12, PROC_PIDTBSDINFO, sizeof(proc_bsdinfo), ESRCH},
        {"unknown flavour", 10, 4, 4096, EINVAL},
    };
    for (const Case& c : cases) {
        char buffer[4096];
        errno = 0;
        const int result = c.flavor == 0
                               ? proc_pidpath(c.pid, buffer, static_cast<std::uint32_t>(c.size))
                               : proc_pidinfo(c.pid, c.flavor, 0, buffer, c.size);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    char buffer[14];
    EXPECT_EQ(proc_pidpath(10, buffer, sizeof(buffer)), 13);
    EXPECT_STREQ(buffer, "/usr/bin/true");
}

TEST_F(Libproc, OverlongWorkingDirectoryFailsRatherThanCut) {
    platform_control::setFakeProcesses(
        {FakeProcess{.pid = 10, .ppid = 1, .cwd = "/" + std::string(1023, 'd')}});
    proc_vnodepathinfo directory{};
    errno = 0;
    EXPECT_EQ(proc_pidinfo(10, PROC_PIDVNODEPATHINFO, 0, &directory, sizeof(directory)), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace

namespace {

// A read that fails after a successful open (a directory gives EISDIR, as an ended
// process's entry gives ESRCH) is nothing, never an exception out of the table read.
TEST(ProcFile, ReadsWholeFilesAndGivesNothingWhenTheReadFails) {
    EXPECT_FALSE(platform_detail::readProcFile("/proc/self"));
    EXPECT_FALSE(platform_detail::readProcFile("/proc/self/no such entry"));

    const auto status = platform_detail::readProcFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Tgid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);

    test_support::TempFolder folder;
    const std::string path = (folder.path() / "long").string();
    std::string content;
    for (int i = 0; content.size() < 10000; ++i) {
        content += std::to_string(i) + '\n';
    }
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(platform_detail::readProcFile(path), content);
}

}  // namespace
