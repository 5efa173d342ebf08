#include "legacy/platform/OsVolume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/platform/OsLastError.h"
#include "platform/chflags/chflags.h"
#include "platform/chflags/chflags_control.h"
#include "platform/mount/mount_control.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

namespace {

class OsVolumeTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform_control::setVolumeStatusSource({});
        platform_control::useMemoryFileFlags(false);
    }
    static std::uint32_t flagsOf(const char* path) {
        unsigned char out[8];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(OsGetVolumeFlags(path, nullptr, 1, out, sizeof out), 0) << path;
        EXPECT_EQ(out[4] | out[5] | out[6] | out[7], 0);  // cleared to the length
        std::uint32_t flags = 0;
        std::memcpy(&flags, out, sizeof flags);
        return flags;
    }

    test_support::TempFolder tmp_;
};

TEST_F(OsVolumeTest, FreeSpaceAgreesWithPythonsStatvfs) {
    const std::string python =
        test_support::runPython("import os\ns = os.statvfs('" + tmp_.path().string() +
                                "')\nprint(s.f_frsize * s.f_bavail)\n");
    const std::int64_t ours = OsGetFreeSpace(tmp_.path().c_str());
    const std::int64_t theirs = std::stoll(python);
    // Other builds write to the same disk meanwhile.
    EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(theirs), 256.0 * 1024 * 1024);
    EXPECT_EQ(OsGetFreeSpace((tmp_.path() / "missing").c_str()), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);
}

TEST_F(OsVolumeTest, TheRootVolumeIsLocalAndTheRootFileSystem) {
    EXPECT_EQ(flagsOf("/") & (kOsVolumeLocal | kOsVolumeRemote | kOsVolumeRootFileSystem),
              kOsVolumeLocal | kOsVolumeRootFileSystem);
    EXPECT_EQ(flagsOf("/proc") & kOsVolumeRootFileSystem, 0u);

    unsigned char out[4];
    EXPECT_EQ(OsGetVolumeFlags("/", nullptr, 2, out, sizeof out), -1);
    EXPECT_EQ(OsGetVolumeFlags("/", nullptr, 1, out, 3), -1);
    EXPECT_EQ(OsGetVolumeFlags("/no/such", nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);
}

TEST_F(OsVolumeTest, MountFlagsBecomeVolumeFlags) {
    const struct {
        std::uint32_t mounted;
        std::uint32_t flags;
    } cases[] = {
        {0, kOsVolumeRemote},
        {platform::mount::MNT_LOCAL, kOsVolumeLocal},
        {platform::mount::MNT_LOCAL | platform::mount::MNT_RDONLY | platform::mount::MNT_NOEXEC,
         kOsVolumeLocal | kOsVolumeReadOnly | kOsVolumeNoExecute},
        {platform::mount::MNT_QUOTA | platform::mount::MNT_ROOTFS,
         kOsVolumeRemote | kOsVolumeQuotas | kOsVolumeRootFileSystem},
    };
    for (const auto& c : cases) {
        platform_control::setVolumeStatusSource(
            [&](const char*, int, struct platform::mount::statfs* out) {
                out->f_flags = c.mounted;
                return 0;
            });
        EXPECT_EQ(flagsOf("/any"), c.flags) << c.mounted;
    }
}

TEST_F(OsVolumeTest, ImmutableAndAppendOnlyFlagsAreClearedAndOthersKept) {
    const int fd = ::open(tmp_.addFile("f", "x").c_str(), O_RDONLY);
    platform_control::useMemoryFileFlags(true);
    const std::uint32_t kept = platform::chflags::UF_NODUMP | 0x8000;
    ASSERT_EQ(platform::chflags::fchflags(
                  fd, kept | platform::chflags::UF_IMMUTABLE | platform::chflags::UF_APPEND |
                          platform::chflags::SF_IMMUTABLE | platform::chflags::SF_APPEND),
              0);
    EXPECT_EQ(OsClearImmutableFlags(fd), 0);
    std::uint32_t flags = 0;
    ASSERT_EQ(platform::chflags::fgetflags(fd, &flags), 0);
    EXPECT_EQ(flags, kept);
    ::close(fd);
    EXPECT_EQ(OsClearImmutableFlags(-1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EBADF} << 32);
}

TEST_F(OsVolumeTest, AnImmutableFileOnDiskBecomesWritableAgain) {
    const std::string file = tmp_.addFile("f", "x").string();
    if (test_support::runCommand("chattr +i '" + file + "' 2>/dev/null").exitCode != 0) {
        GTEST_SKIP() << "chattr +i needs CAP_LINUX_IMMUTABLE and inode flags";
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_EQ(OsClearImmutableFlags(fd), 0);
    ::close(fd);
    const std::string flags = test_support::commandOutput("lsattr '" + file + "'");
    test_support::runCommand("chattr -i '" + file + "' 2>/dev/null");
    EXPECT_EQ(flags.substr(0, flags.find(' ')).find('i'), std::string::npos);
}

}  // namespace
