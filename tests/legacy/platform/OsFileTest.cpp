#include "legacy/platform/OsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsLastError.h"
#include "platform/volfs/volfs_control.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

std::uint64_t errnoPair(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}
constexpr std::uint64_t kLayerInvalidArgument = std::uint64_t{10} << 32 | 2;

class OsFileTest : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setVolumeFileOpener({}); }
    std::string content() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test_support::TempFolder tmp_;
    const bfs::path folder_ = tmp_.path();
    const std::string file_ = tmp_.addFile("f", "abc").string();
};

TEST_F(OsFileTest, AccessValuesOpenTheExistingFileUntruncated) {
    for (std::uint32_t access : {0u, 1u, 0x120001u, 0x1000001u}) {
        OsFile* file = OsFileOpen(file_.c_str(), nullptr, access, 3);
        ASSERT_NE(file, nullptr) << access;
        EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file)), "abc");
        EXPECT_EQ(OsFileClose(file), 0);
    }
    OsFile* writer = OsFileOpen(file_.c_str(), nullptr, 2, 3);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(::write(OsFileGetDescriptor(writer), "X", 1), 1);
    EXPECT_EQ(::read(OsFileGetDescriptor(writer), nullptr, 0), -1);  // write only
    OsFileClose(writer);
    EXPECT_EQ(content(), "Xbc");

    OsFile* both = OsFileOpen(file_.c_str(), nullptr, 3, 3);
    ASSERT_NE(both, nullptr);
    const int fd = OsFileGetDescriptor(both);
    EXPECT_EQ(test_support::readDescriptor(fd), "Xbc");
    EXPECT_EQ(::write(fd, "d", 1), 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    OsFileClose(both);
    EXPECT_EQ(content(), "Xbcd");
}

TEST_F(OsFileTest, FailuresLeaveTheReasonAndCreateNothing) {
    const auto missing = (folder_ / "missing").string();
    for (std::uint32_t access : {1u, 2u, 3u}) {
        OsSetLastError(0, 0);
        EXPECT_EQ(OsFileOpen(missing.c_str(), nullptr, access, 3), nullptr);
        EXPECT_EQ(OsGetLastErrorPair(), errnoPair(ENOENT));
    }
    EXPECT_FALSE(bfs::exists(missing));

    const struct {
        const char* path;
        std::uint32_t access;
        std::uint32_t disposition;
    } refused[] = {
        {file_.c_str(), 4, 3},      {file_.c_str(), 0x101, 3},  // the lock bit
        {file_.c_str(), 0x8001, 3}, {file_.c_str(), 1, 6},
        {file_.c_str(), 1, 0},      {nullptr, 1, 3},
    };
    for (const auto& c : refused) {
        OsSetLastError(0, 0);
        EXPECT_EQ(OsFileOpen(c.path, nullptr, c.access, c.disposition), nullptr)
            << c.access << " " << c.disposition;
        EXPECT_EQ(OsGetLastErrorPair(), kLayerInvalidArgument);
    }
    EXPECT_EQ(content(), "abc");
    EXPECT_EQ(OsFileClose(nullptr), 0);
}

TEST_F(OsFileTest, LastErrorBelongsToTheThread) {
    OsSetLastError(1, 7);
    std::thread([] {
        EXPECT_EQ(OsGetLastErrorPair(), 0u);
        OsSetLastErrorCode(3);
    }).join();
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{7} << 32 | 1);
}

TEST_F(OsFileTest, DescriptorPathDuplicatesTheDescriptor) {
    const int fd = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
    const std::string path = "/dev/fd/" + std::to_string(fd);

    OsFile* file = OsFileOpen(path.c_str(), nullptr, 1, 3);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(OsFileGetDescriptor(file), fd);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file)),
              "bc");  // the offset is shared
    EXPECT_EQ(OsFileClose(file), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0);  // still open, and not marked by the duplicate

    // Digits end at the first non-digit, as in "/dev/fd/3abc".
    file = OsFileOpen((path + "x").c_str(), nullptr, 1, 3);
    EXPECT_NE(file, nullptr);
    OsFileClose(file);

    OsSetLastError(0, 0);
    EXPECT_EQ(OsFileOpen(path.c_str(), nullptr, 2, 3), nullptr);  // read-only descriptor
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));
    ::close(fd);
    EXPECT_EQ(OsFileOpen(path.c_str(), nullptr, 1, 3), nullptr);  // closed now
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));
}

TEST_F(OsFileTest, AnInheritedDescriptorIsReadAndWrittenFromItsStart) {
    const int fd = ::open(file_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 3);  // where the sender left it

    OsFile* file = OsFileOpenDescriptor(fd, 3);
    ASSERT_NE(file, nullptr);
    char bytes[8] = {};
    EXPECT_EQ(OsFileRead(file, bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(OsFileSeek(file, 0, 0), 0);
    EXPECT_EQ(OsFileWrite(file, "X", 1), 1);
    EXPECT_EQ(OsFileClose(file), 0);
    EXPECT_EQ(content(), "Xbc");  // rewound, not truncated
    ::close(fd);

    const int writeOnly = ::open(file_.c_str(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    OsSetLastError(0, 0);
    EXPECT_EQ(OsFileOpenDescriptor(writeOnly, 1), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));
    ::close(writeOnly);
}

TEST_F(OsFileTest, VolumePathsGoThroughTheVolumeFileSystem) {
    std::int32_t device = 0;
    std::uint64_t fileId = 0;
    int flags = 0;
    const std::string target = file_;
    platform_control::setVolumeFileOpener([&](std::int32_t d, std::uint64_t f, int fl) {
        device = d;
        fileId = f;
        flags = fl;
        return ::open(target.c_str(), fl);
    });
    OsFile* file = OsFileOpen("/.vol/16777220/12345", nullptr, 1, 3);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file)), "abc");
    OsFileClose(file);
    EXPECT_EQ(device, 16777220);
    EXPECT_EQ(fileId, 12345u);
    EXPECT_EQ(flags, O_RDONLY | O_CLOEXEC);
}

}  // namespace

namespace {

TEST_F(OsFileTest, CopyDataCopiesToTheEndOrUpToTheLimit) {
    std::string data(4096, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    const std::string big = tmp_.addFile("big", data).string();
    const std::string small = tmp_.addFile("small", data.substr(0, 300)).string();
    struct Case {
        std::string source;
        std::int64_t limit;
        std::int64_t copied;
    };
    for (const Case& c :
         {Case{big, -1, 4096}, Case{big, 1500, 1500}, Case{small, 1500, 300}, Case{small, 0, 0}}) {
        const std::string target = (folder_ / "copy").string();
        OsFile* source = OsFileOpen(c.source.c_str(), nullptr, 1, 3);
        OsFile* destination = OsFileOpen(target.c_str(), nullptr, 2, 1);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
        EXPECT_EQ(OsFileCopyData(source, destination, c.limit), c.copied) << c.limit;
        OsFileClose(source);
        OsFileClose(destination);
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  data.substr(0, static_cast<std::size_t>(c.copied)));
        bfs::remove(target);
    }
}

TEST_F(OsFileTest, CopyDataFailsWhenTheDestinationCannotBeWritten) {
    OsFile* source = OsFileOpen(file_.c_str(), nullptr, 1, 3);
    OsFile* readOnly = OsFileOpen(file_.c_str(), nullptr, 1, 3);
    EXPECT_EQ(OsFileCopyData(source, readOnly, -1), -1);
    OsFileClose(source);
    OsFileClose(readOnly);
}

}  // namespace
