#include "ETWMonitorCommon/Utility/MachineData.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/Foundation/Foundation_control.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

using machine_data::hasFullDiskAccess;
using machine_data::isOperatingSystemAtLeast;

TEST(IsOperatingSystemAtLeast, ComparesMajorMinorPatch) {
    platform_control::setOperatingSystemVersion(
        platform::foundation::OperatingSystemVersion{10, 14, 0});
    EXPECT_TRUE(isOperatingSystemAtLeast(10, 14, 0));
    EXPECT_TRUE(isOperatingSystemAtLeast(10, 13, 9));
    EXPECT_FALSE(isOperatingSystemAtLeast(10, 14, 1));
    EXPECT_FALSE(isOperatingSystemAtLeast(11, 0, 0));
    EXPECT_TRUE(machine_data::isFullDiskAccessSupported());
    platform_control::setOperatingSystemVersion(
        platform::foundation::OperatingSystemVersion{10, 13, 6});
    EXPECT_FALSE(machine_data::isFullDiskAccessSupported());
    platform_control::setOperatingSystemVersion(std::nullopt);
    EXPECT_TRUE(isOperatingSystemAtLeast(10, 14, 0));
}

// Runs `probe` in a child process without privileges (as "nobody" when the tests run as
// root, who may read any file) and returns its answer.
bool runUnprivileged(const std::function<bool()>& probe) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ::_exit(probe() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_LT(WEXITSTATUS(status), 2) << "the child could not drop its privileges";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(HasFullDiskAccess, EveryExistingProbeMustBeReadable) {
    test_support::TempRoot root;
    ::chmod(root.path().c_str(), 0755);  // let the unprivileged child in
    test_support::writeFile(root.path() / "readable", "");
    test_support::writeFile(root.path() / "secret", "");
    ::chmod((root.path() / "readable").c_str(), 0644);
    ::chmod((root.path() / "secret").c_str(), ::geteuid() == 0 ? 0600 : 0000);

    EXPECT_TRUE(runUnprivileged([] {
        return hasFullDiskAccess({"/missing", "/readable", ""}, dummyReporting());
    }));
    EXPECT_FALSE(runUnprivileged([] {
        return hasFullDiskAccess({"/readable", "/secret"}, dummyReporting());
    }));
    EXPECT_FALSE(runUnprivileged([] {
        return hasFullDiskAccess({"/secret", "/missing"}, dummyReporting());
    }));
}

TEST(HasFullDiskAccess, NoExistingProbeIsAnError) {
    test_support::TempRoot root;
    RecordingReporting log;
    EXPECT_FALSE(hasFullDiskAccess({"/missing", "", "/also/missing"}, &log));
    EXPECT_FALSE(hasFullDiskAccess({}, &log));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(
        log.lines[0],
        RecordingReporting::Line(
            ReportingLevelError,
            "Full Disk Access couldn't be verified, no file from the specified list exists!"));
}

}  // namespace
