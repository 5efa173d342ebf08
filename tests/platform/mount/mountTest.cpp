#include "platform/mount/mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "platform/mount/mount_control.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

class Getmntinfo : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setMountInfoPath(std::nullopt); }

    static std::vector<std::string> folders() {
        struct platform::mount::statfs* table = nullptr;
        const int count = platform::mount::getmntinfo(&table, platform::mount::MNT_NOWAIT);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.emplace_back(table[i].f_mntonname);
        }
        return names;
    }
};

TEST_F(Getmntinfo, ListsTheKernelsMountsWithTheRootAmongThem) {
    const auto names = folders();
    EXPECT_NE(std::find(names.begin(), names.end(), "/"), names.end());
}

TEST_F(Getmntinfo, DecodesTheTablesEscapesInOrder) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/mountinfo"));
    EXPECT_EQ(folders(), (std::vector<std::string>{
                             "/sys", "/", "/Volumes/USB Disk", "/Volumes/Data", "/Volumes/Database",
                             "/Volumes/", "/mnt/Volumes/Net", "/VOLUMES/Tab\tNäme\\x"}));
}

TEST_F(Getmntinfo, AnUnreadableTableGivesNoEntries) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/absent"));
    struct platform::mount::statfs* table = nullptr;
    EXPECT_EQ(platform::mount::getmntinfo(&table, platform::mount::MNT_NOWAIT), 0);
}

}  // namespace

namespace {

class VolumeStatus : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setVolumeStatusSource({}); }
};

TEST_F(VolumeStatus, CountsAndFlagsAgreeWithPythonsStatvfs) {
    // /proc is a file system of its own, on another device than "/".
    for (const char* path : {"/", "/proc/self"}) {
        const auto reference = test_support::splitLines(test_support::runPython(
            fmt::format("import os\ns = os.statvfs('{}')\n"
                        "print(s.f_frsize, s.f_blocks, int(bool(s.f_flag & os.ST_RDONLY)),"
                        " int(bool(s.f_flag & os.ST_NOEXEC)))\n"
                        "print(int(os.stat('{}').st_dev == os.stat('/').st_dev))\n",
                        path, path)));
        ASSERT_EQ(reference.size(), 2u);
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY);
        struct platform::mount::statfs byPath {};
        struct platform::mount::statfs byDescriptor {};
        ASSERT_EQ(platform::mount::statfs(path, &byPath), 0);
        ASSERT_EQ(platform::mount::fstatfs(fd, &byDescriptor), 0);
        ::close(fd);
        for (const auto& status : {byPath, byDescriptor}) {
            const std::uint32_t flags = status.f_flags;
            EXPECT_EQ(fmt::format("{} {} {} {}", status.f_bsize, status.f_blocks,
                                  (flags & platform::mount::MNT_RDONLY) != 0 ? 1 : 0,
                                  (flags & platform::mount::MNT_NOEXEC) != 0 ? 1 : 0),
                      reference[0])
                << path;
            EXPECT_EQ((flags & platform::mount::MNT_ROOTFS) != 0 ? "1" : "0", reference[1]) << path;
            EXPECT_NE(flags & platform::mount::MNT_LOCAL, 0u) << path;
            EXPECT_EQ(flags & platform::mount::MNT_QUOTA, 0u) << path;
        }
    }
    struct platform::mount::statfs status {};
    EXPECT_EQ(platform::mount::statfs("/no/such/folder", &status), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VolumeStatus, ATestSourceAnswersInsteadOfTheKernel) {
    platform_control::setVolumeStatusSource(
        [](const char* path, int fd, struct platform::mount::statfs* out) {
            out->f_flags = platform::mount::MNT_QUOTA;
            out->f_bsize = path != nullptr ? 512 : static_cast<std::uint32_t>(fd);
            return 0;
        });
    struct platform::mount::statfs status {};
    ASSERT_EQ(platform::mount::statfs("/anything", &status), 0);
    EXPECT_EQ(status.f_flags, platform::mount::MNT_QUOTA);
    EXPECT_EQ(status.f_bsize, 512u);
    ASSERT_EQ(platform::mount::fstatfs(9, &status), 0);
    EXPECT_EQ(status.f_bsize, 9u);
}

}  // namespace
