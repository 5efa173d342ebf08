#include "platform/fspath/fspath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/fspath/fspath_control.h"
#include "support/FileTestSupport.h"

namespace {

namespace fspath = platform::fspath;

class Fspath : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setFileIdPathResolver({}); }

    test_support::TempFolder tmp_;
};

TEST_F(Fspath, GetpathAnswersTheOpenFilesPathWhileItFits) {
    const std::string file = tmp_.addFile("f", "x").string();
    const int fd = ::open(file.c_str(), O_RDONLY);
    char buffer[fspath::kGetPathBufferSize];
    for (int command : {fspath::F_GETPATH, fspath::F_GETPATH_NOFIRMLINK}) {
        ASSERT_EQ(fspath::fcntl_getpath(fd, command, buffer), 0);
        EXPECT_EQ(std::string(buffer), boost::filesystem::canonical(file).string());
    }
    EXPECT_EQ(fspath::fcntl_getpath(fd, 1, buffer), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    EXPECT_EQ(fspath::fcntl_getpath(fd, fspath::F_GETPATH, buffer), -1);
    EXPECT_EQ(errno, EBADF);

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_EQ(fspath::fcntl_getpath(pipe[0], fspath::F_GETPATH, buffer), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(pipe[0]);
    ::close(pipe[1]);

    // 1,023 bytes with the terminator fit; 1,024 do not.
    std::string folder = boost::filesystem::canonical(tmp_.path()).string();
    while (folder.size() < 1000) {
        folder += "/" + std::string(std::min<std::size_t>(200, 1000 - folder.size()), 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    for (const std::size_t length : {std::size_t{1023}, std::size_t{1024}}) {
        const std::string path = folder + "/" + std::string(length - folder.size() - 1, 'n');
        const int named = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(named, 0);
        EXPECT_EQ(fspath::fcntl_getpath(named, fspath::F_GETPATH, buffer), length == 1023 ? 0 : -1);
        EXPECT_EQ(errno, length == 1023 ? errno : ENOSPC);
        ::close(named);
    }
}

TEST_F(Fspath, FileIdentityAndItsPathThroughTheResolver) {
    const std::string file = tmp_.addFile("f", "x").string();
    const int fd = ::open(file.c_str(), O_RDONLY);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);

    fspath::attrlist request{};
    request.bitmapcount = fspath::ATTR_BIT_MAP_COUNT;
    request.commonattr = fspath::ATTR_CMN_FSID | fspath::ATTR_CMN_FILEID;
    unsigned char answer[32] = {};
    ASSERT_EQ(fspath::fgetattrlist(fd, &request, answer, sizeof answer, 0), 0);
    std::uint32_t length = 0;
    fspath::fsid_t fsid{};
    std::uint64_t fileId = 0;
    std::memcpy(&length, answer, 4);
    std::memcpy(&fsid, answer + 4, 8);
    std::memcpy(&fileId, answer + 12, 8);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(fileId, status.st_ino);
    EXPECT_EQ(static_cast<std::uint32_t>(fsid.val[0]), static_cast<std::uint32_t>(status.st_dev));
    request.commonattr = fspath::ATTR_CMN_FILEID;
    ASSERT_EQ(fspath::fgetattrlist(fd, &request, answer, sizeof answer, 0), 0);
    std::memcpy(&length, answer, 4);
    EXPECT_EQ(length, 12u);
    request.commonattr |= 0x1;  // an attribute the stand-in does not know
    EXPECT_EQ(fspath::fgetattrlist(fd, &request, answer, sizeof answer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);

    char path[16];
    EXPECT_EQ(fspath::fsgetpath(path, sizeof path, &fsid, fileId), -1);
    EXPECT_EQ(errno, ENOTSUP);
    std::uint64_t askedDevice = 0;
    platform_control::setFileIdPathResolver(
        [&](std::uint64_t device, std::uint64_t id) -> std::optional<std::string> {
            askedDevice = device;
            return id == fileId ? std::optional<std::string>("/a/b") : std::nullopt;
        });
    EXPECT_EQ(fspath::fsgetpath(path, sizeof path, &fsid, fileId), 5);  // with its terminator
    EXPECT_STREQ(path, "/a/b");
    EXPECT_EQ(askedDevice, status.st_dev);
    EXPECT_EQ(fspath::fsgetpath(path, 4, &fsid, fileId), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fspath::fsgetpath(path, sizeof path, &fsid, fileId + 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
