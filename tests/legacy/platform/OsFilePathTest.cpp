#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"
#include "support/FileTestSupport.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace bfs = boost::filesystem;

namespace {

std::uint64_t pathErrnoPair(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}
constexpr std::uint64_t kFileReplacedPair = std::uint64_t{96} << 32 | 2;

class OsFilePathTest : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content) const {
        return tmp_.addFile(name, content).string();
    }
    std::string at(const std::string& name) const { return (tmp_.path() / name).string(); }

    test_support::TempFolder tmp_;
};

TEST_F(OsFilePathTest, DeleteRemovesFilesAndRefusesEmptyPaths) {
    const std::string victim = file("victim", "x");
    EXPECT_EQ(OsDeleteFile(victim.c_str(), nullptr), 0);
    EXPECT_FALSE(bfs::exists(victim));
    EXPECT_EQ(OsDeleteFile(victim.c_str(), nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(ENOENT));
    EXPECT_EQ(OsDeleteFile("", nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(EPERM));

    // With a folder, only the name part counts, relative to that folder.
    const std::string kept = file("sub/name", "x");
    const std::string elsewhere = file("name", "x");
    const int folder = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(OsDeleteFileAt(folder, "/no/such/folder/name"), 0);
    ::close(folder);
    EXPECT_FALSE(bfs::exists(elsewhere));
    EXPECT_TRUE(bfs::exists(kept));
}

TEST_F(OsFilePathTest, IdentityChecksGuardDeleteAndTruncate) {
    const std::string path = file("f", "content");
    OsFile* handle = OsFileOpen(path.c_str(), nullptr, 1, 3);
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    ASSERT_EQ(OsFileGetIdentity(handle, &inode, &device), 0);
    OsFileClose(handle);

    // Replaced by another file of the same name: left alone.
    const std::string other = file("other", "replacement");
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(OsTruncateFileIfSame(path.c_str(), nullptr, 0, inode, device), -1);
    EXPECT_EQ(OsGetLastErrorPair(), kFileReplacedPair);
    EXPECT_EQ(OsDeleteFileIfSame(path.c_str(), nullptr, inode, device), -1);
    EXPECT_EQ(OsGetLastErrorPair(), kFileReplacedPair);
    EXPECT_EQ(test_support::readFile(path), "replacement");

    handle = OsFileOpen(path.c_str(), nullptr, 1, 3);
    ASSERT_EQ(OsFileGetIdentity(handle, &inode, &device), 0);
    OsFileClose(handle);
    EXPECT_EQ(OsTruncateFileIfSame(path.c_str(), nullptr, 3, inode, device), 0);
    EXPECT_EQ(test_support::readFile(path), "rep");
    EXPECT_EQ(OsDeleteFileIfSame(path.c_str(), nullptr, inode, device), 0);
    EXPECT_FALSE(bfs::exists(path));

    // Both 0: whatever file is there. A relative path has the working folder as its folder.
    const std::string any = file("any", "x");
    EXPECT_EQ(OsTruncateFileIfSame(any.c_str(), nullptr, 0, 0, 0), 0);
    EXPECT_EQ(test_support::readFile(any), "");
    const std::string cwd = bfs::current_path().string();
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    EXPECT_EQ(OsDeleteFileIfSame("any", nullptr, 0, 0), 0);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_FALSE(bfs::exists(any));
}

TEST_F(OsFilePathTest, MoveReplacesOnlyWhenAllowedAndNeverMovesADescriptor) {
    const std::string source = file("source", "new");
    const std::string target = file("target", "old");
    EXPECT_EQ(OsMoveFile(source.c_str(), nullptr, target.c_str(), nullptr, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(EEXIST));
    EXPECT_EQ(test_support::readFile(target), "old");
    // A dangling link is a name that is there as well.
    const std::string dangling = at("dangling");
    ASSERT_EQ(::symlink("/no/such/file", dangling.c_str()), 0);
    EXPECT_EQ(OsMoveFile(source.c_str(), nullptr, dangling.c_str(), nullptr, 0), -1);

    EXPECT_EQ(OsMoveFile(source.c_str(), nullptr, target.c_str(), nullptr, 1), 0);
    EXPECT_EQ(test_support::readFile(target), "new");
    EXPECT_FALSE(bfs::exists(source));
    EXPECT_EQ(OsMoveFile(target.c_str(), nullptr, at("fresh").c_str(), nullptr, 0), 0);

    const int fd = ::open(at("fresh").c_str(), O_RDONLY);
    const std::string descriptor = "/dev/fd/" + std::to_string(fd);
    EXPECT_EQ(OsMoveFile(descriptor.c_str(), nullptr, at("moved").c_str(), nullptr, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(EXDEV));
    EXPECT_EQ(OsMoveFile(at("fresh").c_str(), nullptr, descriptor.c_str(), nullptr, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(EXDEV));
    ::close(fd);
    EXPECT_TRUE(bfs::exists(at("fresh")));
}

TEST_F(OsFilePathTest, CopyCreatesReplacesOrAppendsAndCarriesTheAttributes) {
    const std::string source = file("source", "data");
    ASSERT_EQ(::chmod(source.c_str(), 0750), 0);
    const struct timeval times[2] = {{1000000000, 0}, {1100000000, 500000}};
    ASSERT_EQ(::utimes(source.c_str(), times), 0);
    const std::string target = file("target", "old");

    EXPECT_EQ(OsCopyFile(source.c_str(), nullptr, target.c_str(), nullptr, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(EEXIST));
    EXPECT_EQ(test_support::readFile(target), "old");
    EXPECT_EQ(OsCopyFile(at("missing").c_str(), nullptr, at("x").c_str(), nullptr, 1), -1);
    EXPECT_EQ(OsCopyFile(source.c_str(), nullptr, at("missing").c_str(), nullptr, 2), -1);

    EXPECT_EQ(OsCopyFile(source.c_str(), nullptr, target.c_str(), nullptr, 1), 0);
    EXPECT_EQ(test_support::readFile(target), "data");
    EXPECT_EQ(OsCopyFile(source.c_str(), nullptr, target.c_str(), nullptr, 2), 0);
    EXPECT_EQ(test_support::readFile(target), "datadata");
    EXPECT_EQ(OsCopyFile(source.c_str(), nullptr, at("new").c_str(), nullptr, 0), 0);
    struct stat status {};
    ASSERT_EQ(::stat(at("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500000000);
    // The access time is the source's as the copy left it (reading may have set it).
    struct stat read {};
    ASSERT_EQ(::stat(source.c_str(), &read), 0);
    EXPECT_EQ(status.st_atim.tv_sec, read.st_atim.tv_sec);
}

TEST(OsSplitPath, FolderLengthAndName) {
    const struct {
        const char* path;
        std::size_t folder;
        const char* name;
    } cases[] = {
        {"/a/b/name", 5, "name"}, {"name", 0, "name"}, {"/name", 1, "name"},
        {"a/b/", 4, "."},         {"/", 1, "."},       {"", 0, ""},
    };
    for (const auto& c : cases) {
        const char* name = nullptr;
        EXPECT_EQ(OsSplitPath(c.path, &name), c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_EQ(OsSplitPath(c.path, nullptr), c.folder);
    }
}

TEST(AppendPathSeparator, OnlyWhereMissingAndRoomRemains) {
    const struct {
        const char* text;
        std::size_t size;
        const char* result;
    } cases[] = {{"", 8, ""}, {"a/", 8, "a/"}, {"abc", 4, "abc"}, {"abc", 5, "abc/"}};
    for (const auto& c : cases) {
        char buffer[8] = {};
        std::snprintf(buffer, sizeof buffer, "%s", c.text);
        AppendPathSeparator(buffer, c.size);
        EXPECT_STREQ(buffer, c.result) << c.text << " " << c.size;
        // The same in 32-bit wide and UTF-16 characters.
        const std::string text = c.text;
        std::wstring wide(8, L'\0');
        std::u16string utf16(8, u'\0');
        std::copy(text.begin(), text.end(), wide.begin());
        std::copy(text.begin(), text.end(), utf16.begin());
        AppendPathSeparatorW(wide.data(), c.size);
        AppendPathSeparatorU16(utf16.data(), c.size);
        const std::string result = c.result;
        EXPECT_EQ(std::wstring(wide.c_str()), std::wstring(result.begin(), result.end()));
        EXPECT_EQ(std::u16string(utf16.c_str()), std::u16string(result.begin(), result.end()));
    }
}

// --- temporary files -----------------------------------------------------------------------

class OsTempFile : public ::testing::Test {
protected:
    test_support::TempFolder tmp_;
    test_support::ScopedEnvironment environment_;
};

TEST_F(OsTempFile, TheFolderIsTmpdirOrTmpEndedWithASlash) {
    char buffer[64];
    environment_.set("TMPDIR", std::nullopt);
    EXPECT_EQ(OsGetTempFolder(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/tmp/");
    environment_.set("TMPDIR", "");
    OsGetTempFolder(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/tmp/");
    environment_.set("TMPDIR", "/var/scratch/");
    OsGetTempFolder(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/var/scratch/");
    environment_.set("TMPDIR", "/var/scratch");
    OsGetTempFolder(buffer, 8);
    EXPECT_STREQ(buffer, "/var/sc");  // cut, and no room for the slash
}

TEST_F(OsTempFile, FilesFoldersDescriptorsAndHandlesGetUniqueNames) {
    const std::string folder = tmp_.path().string();
    const std::string pattern = folder + "/pre.";
    char path[512];
    char other[512];

    ASSERT_EQ(OsCreateTempFile("pre", path, sizeof path, folder.c_str()), 0);
    ASSERT_EQ(OsCreateTempFile("pre", other, sizeof other, (folder + "/").c_str()), 0);
    EXPECT_EQ(std::string(path).substr(0, pattern.size()), pattern);
    EXPECT_EQ(std::string(path).size(), pattern.size() + 6);
    EXPECT_STRNE(path, other);
    struct stat status {};
    ASSERT_EQ(::stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const int fd = OsCreateTempFileDescriptor("pre", path, sizeof path, folder.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    OsFile* handle = OsCreateTempFileHandle("pre", path, sizeof path, folder.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(OsFileWrite(handle, "xy", 2), 2);
    EXPECT_EQ(OsFileSeek(handle, 0, 0), 0);
    char back[2] = {};
    EXPECT_EQ(OsFileRead(handle, back, 2), 2);  // "w+" reads too
    OsFileClose(handle);
    EXPECT_EQ(test_support::readFile(path), "xy");

    ASSERT_EQ(OsCreateTempDirectory("dir", path, sizeof path, folder.c_str()), path);
    EXPECT_EQ(std::string(path).back(), '/');
    ASSERT_EQ(::stat(path, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    environment_.set("TMPDIR", folder);
    ASSERT_EQ(OsCreateTempFile("env", path, sizeof path, nullptr), 0);
    EXPECT_EQ(bfs::path(path).parent_path(), tmp_.path());
}

TEST_F(OsTempFile, ANameThatDoesNotFitCreatesNothing) {
    char path[16];
    EXPECT_EQ(OsCreateTempFile("prefix", path, sizeof path, tmp_.path().c_str()), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{8} << 32 | 2);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(OsCreateTempDirectory("prefix", path, sizeof path, tmp_.path().c_str()), nullptr);
    EXPECT_TRUE(bfs::is_empty(tmp_.path()));
    char longer[64];
    EXPECT_EQ(OsCreateTempFile("p", longer, sizeof longer, "/no/such/folder"), -1);
    EXPECT_EQ(OsGetLastErrorPair(), pathErrnoPair(ENOENT));
}

}  // namespace
