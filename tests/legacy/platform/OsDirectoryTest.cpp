#include "legacy/platform/OsDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

class OsDirectoryTest : public ::testing::Test {
protected:
    std::string at(const std::string& relative) const { return (tmp_.path() / relative).string(); }
    static mode_t modeOf(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    static uid_t ownerOf(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_uid : 0;
    }

    test_support::TempFolder tmp_;
};

TEST_F(OsDirectoryTest, CreationMakesMissingParentsAndReportsWhatExisted) {
    const mode_t mask = ::umask(022);
    tmp_.addFolder("a");
    const struct {
        const char* path;
        int result;
        std::uint64_t lastError;
    } cases[] = {
        {"a/b/c", 0, 0},                            // b and c made
        {"a/b/c", 0, std::uint64_t{20} << 32 | 2},  // there already
        {"a/d/", 0, 0},                             // a trailing "/" names the folder itself
        {"f/x", -1, std::uint64_t{ENOTDIR} << 32},
        {"", -1, std::uint64_t{ENOENT} << 32},
    };
    tmp_.addFile("f", "a file in the way");
    for (const auto& c : cases) {
        OsSetLastError(LastErrorKind::Resolver, 1);
        const std::string path = *c.path == '\0' ? "" : at(c.path);
        EXPECT_EQ(OsCreateDirectory(path.c_str()), c.result) << c.path;
        EXPECT_EQ(OsGetLastErrorPair(), c.lastError) << c.path;
    }
    EXPECT_TRUE(bfs::is_directory(at("a/d")));
    // Not 0777: a root process must not leave folders others can write into.
    EXPECT_EQ(modeOf(at("a/b")), 0755u);
    EXPECT_EQ(modeOf(at("a/b/c")), 0755u);
    ::umask(mask);
}

TEST_F(OsDirectoryTest, CreationGivesTheFoldersItMadeTheOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root gives folders away";
    }
    tmp_.addFolder("kept");
    const uid_t nobody = 65534;
    EXPECT_EQ(OsCreateDirectoryEx(at("kept/made/deeper").c_str(), 0700, nobody, nobody), 0);
    EXPECT_EQ(ownerOf(at("kept/made")), nobody);
    EXPECT_EQ(ownerOf(at("kept/made/deeper")), nobody);
    EXPECT_EQ(modeOf(at("kept/made/deeper")), 0700u);
    EXPECT_EQ(ownerOf(at("kept")), 0u);
    // An existing folder keeps its owner.
    EXPECT_EQ(OsCreateDirectoryEx(at("kept").c_str(), 0700, nobody, nobody), 0);
    EXPECT_EQ(ownerOf(at("kept")), 0u);
}

TEST_F(OsDirectoryTest, RemovalTakesEmptyFoldersOnly) {
    tmp_.addFile("full/x", "");
    tmp_.addFolder("empty");
    EXPECT_EQ(OsRemoveDirectory(at("full").c_str()), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOTEMPTY} << 32);
    EXPECT_EQ(OsRemoveDirectory(at("empty").c_str()), 0);
    EXPECT_FALSE(bfs::exists(at("empty")));
}

TEST_F(OsDirectoryTest, AListingHandsOutEveryEntryButTheDotsWithItsInformation) {
    OsDirectoryListing* empty = OsOpenDirectory(tmp_.addFolder("empty").c_str());
    ASSERT_NE(empty, nullptr);
    OsSetLastError(LastErrorKind::Resolver, 1);
    const char* name = nullptr;
    EXPECT_EQ(OsReadDirectory(empty, &name, nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), 0u);
    EXPECT_EQ(OsGetLastError(), 0u);
    EXPECT_EQ(OsCloseDirectory(empty), 0);

    tmp_.addFile("full/file", "12345");
    tmp_.addFolder("full/sub");
    ASSERT_EQ(::symlink("file", at("full/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", at("full/dangling").c_str()), 0);
    OsDirectoryListing* listing = OsOpenDirectory(at("full").c_str());
    ASSERT_NE(listing, nullptr);
    std::map<std::string, OsFileInfo> seen;
    OsFileInfo info{};
    while (OsReadDirectory(listing, &name, &info) == 0) {
        seen[name] = info;
        info = {};
    }
    OsCloseDirectory(listing);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen["file"].kind, kOsFileKindRegular);
    EXPECT_EQ(seen["file"].size, 5u);
    EXPECT_EQ(seen["sub"].kind, kOsFileKindDirectory | kOsFileKindExecutable);
    EXPECT_EQ(seen["link"].kind, kOsFileKindRegular | kOsFileKindSymbolicLink);
    EXPECT_EQ(seen["dangling"].kind, 0u);  // its information cannot be read: passed over

    listing = OsOpenDirectory(at("full").c_str());
    OsFileInfoEx extended{};
    std::map<std::string, std::uint32_t> kinds;
    while (OsReadDirectoryEx(listing, &name, &extended, 0) == 0) {
        kinds[name] = extended.kind;
    }
    OsCloseDirectory(listing);
    EXPECT_EQ(kinds["link"] & (kOsFileKindRegular | kOsFileKindSymbolicLink),
              kOsFileKindSymbolicLink);  // the link itself
    EXPECT_EQ(kinds["dangling"] & kOsFileKindSymbolicLink, kOsFileKindSymbolicLink);

    EXPECT_EQ(OsOpenDirectory(at("full/file").c_str()), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOTDIR} << 32);
    EXPECT_EQ(OsCloseDirectory(nullptr), 0);
}

TEST_F(OsDirectoryTest, ASearchHandsOutTheMatchesInOrder) {
    tmp_.addFile("b.log", "22");
    tmp_.addFile("a.log", "1");
    tmp_.addFile("c.txt", "");
    OsSetLastError(LastErrorKind::Resolver, 1);
    EXPECT_EQ(OsFindFirst(at("*.none").c_str(), nullptr), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{1} << 32 | 1);  // left alone

    OsFindSearch* search = OsFindFirst(at("*.log").c_str(), nullptr);
    ASSERT_NE(search, nullptr);
    const char* name = nullptr;
    OsFileInfo info{};
    ASSERT_EQ(OsFindNext(search, &name, &info), 0);
    EXPECT_STREQ(name, "a.log");
    EXPECT_EQ(info.size, 1u);
    ASSERT_EQ(OsFindNext(search, &name, &info), 0);
    EXPECT_STREQ(name, "b.log");
    EXPECT_EQ(info.size, 2u);
    OsSetLastError(LastErrorKind::Resolver, 1);
    EXPECT_EQ(OsFindNext(search, &name, &info), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{1} << 32 | 1);
    OsFindClose(search);
    OsFindClose(nullptr);

    // A descriptor path is its own one match, whatever the folder holds.
    search = OsFindFirst("/dev/fd/0", nullptr);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(OsFindNext(search, &name, nullptr), 0);
    EXPECT_STREQ(name, "0");
    EXPECT_EQ(OsFindNext(search, &name, nullptr), -1);
    OsFindClose(search);
}

}  // namespace
