#include "legacy/platform/OsFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsTime.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/xattr/xattr.h"
#include "platform/xattr/xattr_control.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"

namespace bfs = boost::filesystem;

namespace {

// The Finder record of a file with that type and creator code.
std::string finderInfo(const char* type, const char* creator) {
    std::string record(32, '\0');
    std::memcpy(record.data(), type, 4);
    std::memcpy(record.data() + 4, creator, 4);
    return record;
}

class OsFileInfoTest : public ::testing::Test {
protected:
    std::string at(const std::string& relative) const { return (tmp_.path() / relative).string(); }
    // Writes the Finder record through the real attribute calls where the file system keeps
    // user attributes, else through the stand-in's test store.
    void setFinderInfo(const std::string& path, const std::string& record) {
        if (platform::xattr::setxattr(path.c_str(), platform::xattr::XATTR_FINDERINFO_NAME,
                                      record.data(), record.size(), 0, 0) != 0) {
            ASSERT_EQ(errno, ENOTSUP);
            platform_control::useMemoryExtendedAttributes(true);
            memoryAttributes_ = true;
            setFinderInfo(path, record);
        }
    }
    void TearDown() override {
        if (memoryAttributes_) {
            platform_control::useMemoryExtendedAttributes(false);
        }
    }
    static std::uint32_t kindOf(const std::string& path) {
        std::uint32_t kind = 0xDEAD;
        EXPECT_EQ(OsGetPathKind(path.c_str(), nullptr, &kind), 0) << path;
        return kind;
    }

    test_support::TempFolder tmp_;
    bool memoryAttributes_ = false;
};

TEST_F(OsFileInfoTest, KindFlagsTellTypeExecutionLinksAndTheFinderCreator) {
    const std::string folder = tmp_.addFolder("folder").string();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string file = tmp_.addFile("file", "x").string();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(file.c_str(), at("link").c_str()), 0);
    const std::string tool = tmp_.addFile("tool", "x").string();
    ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
    const std::string app = tmp_.addFile("app", "x").string();
    ASSERT_NO_FATAL_FAILURE(setFinderInfo(tool, finderInfo("APPL", "    ")));
    ASSERT_NO_FATAL_FAILURE(setFinderInfo(app, finderInfo("APPL", "ABCD")));

    EXPECT_EQ(kindOf(folder), kOsFileKindDirectory | kOsFileKindExecutable);
    EXPECT_EQ(kindOf(file), kOsFileKindRegular);
    EXPECT_EQ(kindOf(at("link")), kOsFileKindRegular | kOsFileKindSymbolicLink);
    EXPECT_EQ(kindOf(tool), kOsFileKindRegular | kOsFileKindExecutable);
    EXPECT_EQ(kindOf(app), kOsFileKindRegular | kOsFileKindFinderCreator);
    EXPECT_EQ(kindOf("/dev/null"), 0u);

    EXPECT_EQ(OsHasFinderCreator(app.c_str(), -1), 0x101u);
    EXPECT_EQ(OsHasFinderCreator(tool.c_str(), -1), 0x100u);
    const int fd = ::open(app.c_str(), O_RDONLY);
    EXPECT_EQ(OsHasFinderCreator(nullptr, fd), 0x101u);
    ::close(fd);
    OsSetLastError(LastErrorKind::System, 0);
    EXPECT_EQ(OsHasFinderCreator(file.c_str(), -1), 0u);  // no record at all
    EXPECT_EQ(OsGetLastError(), 11u);
    EXPECT_EQ(OsHasFinderCreator(nullptr, -1), 0u);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{10} << 32 | 2);
    // Shorter records: a type without a creator, a creator cut by a zero byte.
    ASSERT_NO_FATAL_FAILURE(setFinderInfo(file, finderInfo("AP\0\0", "ABCD")));
    EXPECT_EQ(OsHasFinderCreator(file.c_str(), -1), 0x100u);
    ASSERT_NO_FATAL_FAILURE(setFinderInfo(file, finderInfo("APPL", "AB\0D")));
    EXPECT_EQ(OsHasFinderCreator(file.c_str(), -1), 0x100u);
}

TEST_F(OsFileInfoTest, RecordsOfPathsDescriptorsAndHandles) {
    const std::string file = tmp_.addFile("file", "12345").string();
    const struct timeval times[2] = {{1000000000, 250000}, {1200000000, 750000}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const std::uint64_t fileTime = UnixTimeToFileTime(1200000000);  // whole seconds

    std::uint64_t time = 0;
    std::uint64_t size = 0;
    std::uint32_t kind = 0;
    ASSERT_EQ(OsStatPath(file.c_str(), nullptr, &time, &size, &kind), 0);
    EXPECT_EQ(time, fileTime);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(OsGetPathModTime(file.c_str(), nullptr, &time), 0);
    EXPECT_EQ(time, fileTime);

    OsFileInfoEx extended{};
    extended.reserved1 = 77;
    ASSERT_EQ(OsStatPathEx(file.c_str(), nullptr, &extended, 1), 0);
    EXPECT_EQ(extended.size, 5u);
    EXPECT_EQ(extended.fileNumber, status.st_ino);
    EXPECT_EQ(extended.device, status.st_dev);
    EXPECT_EQ(extended.reserved1, 0u);  // cleared
    EXPECT_EQ(extended.modificationTime, fileTime);
    EXPECT_EQ(OsStatPathEx(at("missing").c_str(), nullptr, &extended, 1), -1);
    EXPECT_EQ(extended.kind, 0xFFFFFFFFu);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);

    // A descriptor path is answered by its descriptor, even once the name is gone.
    const int fd = ::open(file.c_str(), O_RDONLY);
    const std::string moved = at("moved");
    ASSERT_EQ(::rename(file.c_str(), moved.c_str()), 0);
    const std::string descriptor = "/dev/fd/" + std::to_string(fd);
    ASSERT_EQ(OsStatPath(descriptor.c_str(), nullptr, nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 5u);
    OsFileInfo info{};
    ASSERT_EQ(OsGetFileInfo(nullptr, fd, &info), 0);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(OsGetFileInfo(nullptr, fd, nullptr), 0);
    ::close(fd);

    // A handle's record counts what it still buffers.
    OsFile* handle = OsFileOpen(moved.c_str(), nullptr, 3, 3);
    ASSERT_EQ(OsFileSeek(handle, 0, 2), 5);
    ASSERT_EQ(OsFileWrite(handle, "678", 3), 3);
    ASSERT_EQ(OsFileStat(handle, nullptr, &size, &kind), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(kind, kOsFileKindRegular);
    ASSERT_EQ(OsFileStatEx(handle, &extended), 0);
    EXPECT_EQ(extended.fileNumber, status.st_ino);
    OsFileClose(handle);
}

TEST_F(OsFileInfoTest, TrailingSlashesAreDroppedButTheRootStays) {
    const std::string folder = tmp_.addFolder("folder").string();
    std::uint32_t kind = 0;
    EXPECT_EQ(OsGetPathKind((folder + "///").c_str(), nullptr, &kind), 0);
    EXPECT_EQ(kind & kOsFileKindDirectory, kOsFileKindDirectory);
    // The link itself, not the folder it leads to, once its "/" is gone.
    ASSERT_EQ(::symlink(folder.c_str(), at("link").c_str()), 0);
    struct stat status {};
    int isLink = 0;
    ASSERT_EQ(OsStatTrimmed((at("link") + "//").c_str(), &status, &isLink, 0), 0);
    EXPECT_EQ(isLink, 1);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(OsStatTrimmed("/", &status, &isLink, 0), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(isLink, 0);
    OsFileInfo info{};
    EXPECT_EQ(OsGetFileInfo("/", -1, &info), 0);
    EXPECT_EQ(info.kind & kOsFileKindDirectory, kOsFileKindDirectory);
}

TEST_F(OsFileInfoTest, UnixAttributesHaveOneSizeAndATag) {
    const std::string file = tmp_.addFile("file", "x").string();
    unsigned char record[48] = {};
    std::uint32_t size = 39;
    EXPECT_EQ(OsGetUnixAttributes(file.c_str(), nullptr, record, &size), -1);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{8} << 32 | 2);
    size = 48;
    ASSERT_EQ(OsGetUnixAttributes(file.c_str(), nullptr, record, &size), 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(std::memcmp(record, "\x55\x4E\x49\x58", 4), 0);

    EXPECT_EQ(OsSetUnixAttributes(file.c_str(), nullptr, record, 39), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{10} << 32 | 2);
    EXPECT_EQ(OsSetUnixAttributes(file.c_str(), nullptr, record, 41), -1);

    // Not tagged: ignored, nothing changes.
    unsigned char untagged[40] = {};
    std::memcpy(untagged, record, 40);
    untagged[0] = 'X';
    const std::uint32_t mode = 0600 | S_IFREG;
    std::memcpy(untagged + 4, &mode, 4);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(OsSetUnixAttributes(file.c_str(), nullptr, untagged, 40), 0);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(OsFileInfoTest, UnixAttributesRoundTripOntoAnotherFile) {
    const std::string source = tmp_.addFile("source", "x").string();
    ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
    const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    UnixAttributes attributes{};
    std::uint32_t size = sizeof attributes;
    ASSERT_EQ(OsGetUnixAttributes(source.c_str(), nullptr, &attributes, &size), 0);
    struct stat status {};
    ASSERT_EQ(::stat(source.c_str(), &status), 0);
    EXPECT_EQ(attributes.mode, status.st_mode);
    EXPECT_EQ(attributes.user, status.st_uid);
    EXPECT_EQ(attributes.accessSeconds, 1000000000);
    EXPECT_EQ(attributes.accessNanoseconds, 123456789);
    EXPECT_EQ(attributes.modificationSeconds, 1100000000);
    EXPECT_EQ(attributes.modificationNanoseconds, 987654321);

    // Onto a path, a descriptor path and a handle: permissions and times, to the microsecond.
    for (int route = 0; route < 3; ++route) {
        const std::string target = tmp_.addFile("target" + std::to_string(route), "y").string();
        const int fd = ::open(target.c_str(), O_RDWR);
        const std::string descriptor = "/dev/fd/" + std::to_string(fd);
        OsFile* handle = OsFileOpen(target.c_str(), nullptr, 3, 3);
        const int result =
            route == 0   ? OsSetUnixAttributes(target.c_str(), nullptr, &attributes, 40)
            : route == 1 ? OsSetUnixAttributes(descriptor.c_str(), nullptr, &attributes, 40)
                         : OsFileApplyUnixAttributes(handle, &attributes, 40);
        EXPECT_EQ(result, 0) << route;
        OsFileClose(handle);
        ::close(fd);
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0751u) << route;
        EXPECT_EQ(status.st_atim.tv_sec, 1000000000) << route;
        EXPECT_EQ(status.st_atim.tv_nsec, 123456000) << route;
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000) << route;
        EXPECT_EQ(status.st_mtim.tv_nsec, 987654000) << route;
    }
    EXPECT_EQ(OsSetUnixAttributes(at("missing").c_str(), nullptr, &attributes, 40), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);
}

TEST_F(OsFileInfoTest, RestoringTheAccessTimeAfterAReadKeepsTheModificationTime) {
    const std::string file = tmp_.addFile("file", "content").string();
    const struct timespec old[2] = {{1000000000, 111}, {1100000000, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

    OsFile* handle = OsFileOpen(file.c_str(), nullptr, 1, 3);
    int ok = 1;
    OsFileTimes saved{};
    OsFileSaveTimes(handle, &ok, &saved);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(saved.accessSeconds, 1000000000);
    EXPECT_EQ(saved.accessNanoseconds, 111);
    char buffer[16];
    ASSERT_EQ(OsFileRead(handle, buffer, sizeof buffer), 7);
    // What a read does where the mount keeps access times (noatime mounts do not).
    const struct timespec touched[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(::futimens(OsFileGetDescriptor(handle), touched), 0);
    OsFileRestoreAccessTime(handle, ok, &saved);
    OsFileClose(handle);

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(status.st_atim.tv_nsec, 111);
    EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 222);

    // A clear flag stays clear and nothing is read; a bad descriptor clears it.
    ok = 0;
    OsDescriptorSaveTimes(0, &ok, &saved);
    EXPECT_EQ(ok, 0);
    ok = 1;
    OsDescriptorSaveTimes(-1, &ok, &saved);
    EXPECT_EQ(ok, 0);
}

TEST_F(OsFileInfoTest, TimesAreReadAndSetToTheMicrosecond) {
    const std::string file = tmp_.addFile("file", "x").string();
    const OsFileTimes times{1000000000, 123456789, 1100000000, 1999};
    EXPECT_EQ(OsSetFileTimes(-1, file.c_str(), &times), 0);
    OsFileTimes read{};
    ASSERT_EQ(OsGetPathTimes(file.c_str(), &read), 0);
    EXPECT_EQ(read.accessNanoseconds, 123456000);
    EXPECT_EQ(read.modificationSeconds, 1100000000);
    EXPECT_EQ(read.modificationNanoseconds, 1000);
    const int fd = ::open(file.c_str(), O_RDONLY);
    const OsFileTimes other{5, 0, 6, 0};
    EXPECT_EQ(OsSetFileTimes(fd, nullptr, &other), 0);
    ASSERT_EQ(OsGetDescriptorTimes(fd, &read), 0);
    EXPECT_EQ(read.accessSeconds, 5);
    EXPECT_EQ(read.modificationSeconds, 6);
    ::close(fd);
    EXPECT_EQ(OsGetPathTimes(at("missing").c_str(), &read), 1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);

    const struct timespec a { 1, 2 };
    const struct timespec b { 1, 3 };
    EXPECT_EQ(OsTimesDiffer(&a, &a), 0);
    EXPECT_NE(OsTimesDiffer(&a, &b), 0);
}

TEST_F(OsFileInfoTest, GetfattrReadsWhatTheAttributeCallsWrote) {
    const std::string file = tmp_.addFile("file", "x").string();
    if (OsSetXattrPath(file.c_str(), "com.example.note", "hello", 5, 0, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes on " << tmp_.path();
    }
    EXPECT_EQ(test_support::commandOutput("getfattr --only-values -n user.com.example.note '" +
                                          file + "'"),
              "hello");
    char names[64];
    const ssize_t length = OsListXattrPath(file.c_str(), names, sizeof names, 0);
    EXPECT_EQ(std::string(names, static_cast<std::size_t>(length)),
              std::string("com.example.note") + '\0');
    EXPECT_EQ(OsRemoveXattrPath(file.c_str(), "com.example.note", 0), 0);
    EXPECT_EQ(
        test_support::runCommand("getfattr -n user.com.example.note '" + file + "' 2>/dev/null")
            .exitCode,
        1);
}

}  // namespace
