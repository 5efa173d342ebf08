#include "platform/volfs/volfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/volfs/volfs_control.h"
#include "support/FileTestSupport.h"

namespace {

class VolFs : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setVolumeFileOpener({}); }
};

TEST_F(VolFs, VolumePathsReachTheOpenerAndOthersOpenNormally) {
    struct Call {
        std::int32_t device;
        std::uint64_t fileId;
    };
    std::vector<Call> calls;
    platform_control::setVolumeFileOpener([&](std::int32_t device, std::uint64_t fileId, int) {
        calls.push_back({device, fileId});
        return ::open("/dev/null", O_RDONLY);
    });
    const std::pair<const char*, Call> opened[] = {
        {"/.vol/16777220/12345", {16777220, 12345}},
        {"/.vol/-33554432/7", {-33554432, 7}},  // majors from 128 up make it negative
        {"/.vol/0/18446744073709551615", {0, UINT64_MAX}},
    };
    for (const auto& [path, expected] : opened) {
        calls.clear();
        const int fd = volfs_open(path, O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        ::close(fd);
        ASSERT_EQ(calls.size(), 1u) << path;
        EXPECT_EQ(calls[0].device, expected.device);
        EXPECT_EQ(calls[0].fileId, expected.fileId);
    }
    calls.clear();
    for (const char* malformed :
         {"/.vol/", "/.vol/1", "/.vol/1/", "/.vol//1", "/.vol/x/1", "/.vol/1/2/3", "/.vol/1/-2",
          "/.vol/1/+2", "/.vol/2147483648/1", "/.vol/1/18446744073709551616", "/.vol/../etc/1"}) {
        errno = 0;
        EXPECT_EQ(volfs_open(malformed, O_RDONLY), -1) << malformed;
        EXPECT_EQ(errno, ENOENT) << malformed;
    }
    EXPECT_TRUE(calls.empty());

    test_support::TempFolder tmp;
    const int plain = volfs_open(tmp.addFile("plain", "xyz").c_str(), O_RDONLY);
    EXPECT_EQ(test_support::readDescriptor(plain), "xyz");
    ::close(plain);
    EXPECT_EQ(volfs_open((tmp.path() / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The default opener, on the real file system of the temporary folder. It needs the
// privilege to open by handle and a file system with inode handles; elsewhere it fails
// with EPERM or EOPNOTSUPP, which ends the test early.
TEST_F(VolFs, DefaultOpenerOpensByDeviceAndInode) {
    test_support::TempFolder tmp;
    const auto file = tmp.addFile("target", "by inode");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto device = static_cast<std::int32_t>(major(st.st_dev) << 24 | minor(st.st_dev));
    const std::string path = "/.vol/" + std::to_string(device) + "/" + std::to_string(st.st_ino);
    const int fd = volfs_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
        GTEST_SKIP() << "no open by handle here: " << std::strerror(errno);
    }
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(test_support::readDescriptor(fd), "by inode");
    ::close(fd);

    // The handle carries no generation, so a freed inode that a new file took opens that file:
    // this test's next file or, with tests running side by side, any other. What must never
    // open is the removed file itself.
    boost::filesystem::remove(file);
    tmp.addFile("other", "x");
    errno = 0;
    const int stale = volfs_open(path.c_str(), O_RDONLY);
    if (stale < 0) {
        EXPECT_EQ(errno, ENOENT);
    } else {
        EXPECT_NE(test_support::readDescriptor(stale), "by inode");
        ::close(stale);
    }
    const std::string unknownDevice = "/.vol/" + std::to_string(0x7F000000 | 0x00FFFFFE) + "/2";
    EXPECT_EQ(volfs_open(unknownDevice.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
