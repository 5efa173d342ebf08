// Extended attributes of the OS layer on real files, with Debian's getfattr and setfattr as
// the outside view: by descriptor and by path (a final link never followed, long paths
// included), and the enumeration of names, also through a symbolic link.

#include "legacy/OsXattr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"

namespace bfs = boost::filesystem;

namespace {

std::uint64_t xattrErrnoPair(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}

class OsXattr : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpfs before Linux 6.6 keeps no user attributes.
        if (OsXattrSetPath(file_.c_str(), "probe", "1", 1, 0) != 0 ||
            OsXattrRemovePath(file_.c_str(), "probe") != 0) {
            GTEST_SKIP() << "no user extended attributes on " << tmp_.path();
        }
    }

    std::set<std::string> enumerated(const char* path, int options, std::string* named) {
        std::set<std::string> names;
        OsXattrEnum* enumeration = OsXattrEnumOpen(path, options);
        EXPECT_NE(enumeration, nullptr) << path;
        const char* at = nullptr;
        const char* name = nullptr;
        while (OsXattrEnumNext(enumeration, &at, &name) == 0) {
            names.insert(name);
            *named = at;
        }
        EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{6} << 32 | 2);
        OsXattrEnumClose(enumeration);
        return names;
    }

    test_support::TempFolder tmp_;
    const std::string file_ = tmp_.addFile("f", "x").string();
};

TEST_F(OsXattr, WhatIsSetByPathGetfattrReadsAndTheDescriptorFormsSee) {
    ASSERT_EQ(OsXattrSetPath(file_.c_str(), "com.example.tag", "blue", 4, 0), 0);
    EXPECT_EQ(test_support::commandOutput("getfattr --only-values -n user.com.example.tag '" +
                                          file_ + "'"),
              "blue");
    ASSERT_EQ(std::system(("setfattr -n user.other -v 0x0102 '" + file_ + "'").c_str()), 0);

    const int fd = ::open(file_.c_str(), O_RDWR);
    char value[8] = {};
    EXPECT_EQ(OsXattrGetHandle(fd, "other", value, sizeof value, 0), 2);
    EXPECT_EQ(std::string(value, 2), "\x01\x02");
    EXPECT_EQ(OsXattrGetHandle(fd, "com.example.tag", nullptr, 0, 0), 4);
    char names[64] = {};
    const ssize_t listed = OsXattrListHandle(fd, names, sizeof names);
    EXPECT_EQ(std::set<std::string>({names, names + std::strlen(names) + 1}),
              (std::set<std::string>{"com.example.tag", "other"}));
    EXPECT_EQ(listed, static_cast<ssize_t>(sizeof "com.example.tag" + sizeof "other"));
    EXPECT_EQ(OsXattrListPath(file_.c_str(), nullptr, 0), listed);

    EXPECT_EQ(OsXattrSetHandle(fd, "other", "3", 1, 0), 0);
    EXPECT_EQ(test_support::commandOutput("getfattr --only-values -n user.other '" + file_ + "'"),
              "3");
    EXPECT_EQ(OsXattrRemoveHandle(fd, "other"), 0);
    EXPECT_EQ(OsXattrGetHandle(fd, "other", value, sizeof value, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), xattrErrnoPair(ENODATA));
    EXPECT_EQ(OsGetLastError(), 11u);
    // A position is for a resource fork, which this system never touches.
    EXPECT_EQ(OsXattrGetPath(file_.c_str(), "com.example.tag", value, sizeof value, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), xattrErrnoPair(EINVAL));
    EXPECT_EQ(OsXattrSetHandle(fd, "x", "1", 1, 8), -1);
    EXPECT_EQ(OsGetLastErrorPair(), xattrErrnoPair(EINVAL));
    EXPECT_EQ(OsXattrRemovePath(file_.c_str(), "com.example.tag"), 0);
    EXPECT_EQ(OsXattrListPath(file_.c_str(), names, sizeof names), 0);
    ::close(fd);
}

TEST_F(OsXattr, PathFormsActOnALinkItselfAndOnPathsOfAnyLength) {
    const std::string link = (tmp_.path() / "link").string();
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
    // Linux keeps no user attributes on a link; its target is left alone.
    EXPECT_EQ(OsXattrSetPath(link.c_str(), "tag", "1", 1, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), xattrErrnoPair(EPERM));
    EXPECT_EQ(OsXattrListPath(file_.c_str(), nullptr, 0), 0);

    std::string deep = tmp_.path().string();
    while (deep.size() < 1200) {
        deep += "/" + std::string(100, 'd');
    }
    bfs::create_directories(deep);
    const std::string longFile =
        tmp_.addFile(deep.substr(tmp_.path().string().size() + 1) + "/f", "x").string();
    ASSERT_GT(longFile.size(), 1024u);
    ASSERT_EQ(OsXattrSetPath(longFile.c_str(), "deep", "yes", 3, 0), 0);
    char value[8] = {};
    EXPECT_EQ(OsXattrGetPath(longFile.c_str(), "deep", value, sizeof value, 0), 3);
    EXPECT_STREQ(value, "yes");
    EXPECT_EQ(OsXattrRemovePath(longFile.c_str(), "deep"), 0);
}

TEST_F(OsXattr, EnumerationFollowsALinkToItsTarget) {
    ASSERT_EQ(OsXattrSetPath(file_.c_str(), "one", "1", 1, 0), 0);
    ASSERT_EQ(OsXattrSetPath(file_.c_str(), "two", "2", 1, 0), 0);
    const std::set<std::string> both = {"one", "two"};
    std::string named;
    EXPECT_EQ(enumerated(file_.c_str(), 0, &named), both);
    EXPECT_EQ(named, file_);

    // A relative link in another folder leads to the file by way of the link's folder.
    tmp_.addFolder("links");
    const std::string relative = (tmp_.path() / "links" / "relative").string();
    ASSERT_EQ(::symlink("../f", relative.c_str()), 0);
    EXPECT_EQ(enumerated(relative.c_str(), 0, &named), both);
    EXPECT_EQ(named, (tmp_.path() / "links" / "../f").string());
    const std::string absolute = (tmp_.path() / "links" / "absolute").string();
    ASSERT_EQ(::symlink(file_.c_str(), absolute.c_str()), 0);
    EXPECT_EQ(enumerated(absolute.c_str(), 0, &named), both);
    EXPECT_EQ(named, file_);

    // A folder's path is kept without its trailing "/".
    const std::string folder = tmp_.addFolder("dir").string();
    ASSERT_EQ(OsXattrSetPath(folder.c_str(), "three", "3", 1, 0), 0);
    EXPECT_EQ(enumerated((folder + "//").c_str(), 0, &named), std::set<std::string>{"three"});
    EXPECT_EQ(named, folder);
}

TEST_F(OsXattr, EnumerationOfAFileWithoutAttributesIsNone) {
    EXPECT_EQ(OsXattrEnumOpen(file_.c_str(), 0), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{6} << 32 | 2);
    // The link itself, when asked for, has none here.
    ASSERT_EQ(OsXattrSetPath(file_.c_str(), "one", "1", 1, 0), 0);
    const std::string link = (tmp_.path() / "link").string();
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
    EXPECT_EQ(OsXattrEnumOpen(link.c_str(), 1), nullptr);
    EXPECT_EQ(OsXattrEnumOpen((tmp_.path() / "missing").c_str(), 0), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), xattrErrnoPair(ENOENT));
    EXPECT_EQ(OsXattrEnumNext(nullptr, nullptr, nullptr), -1);
    OsXattrEnumClose(nullptr);

    OsFile* handle = OsFileOpen(file_.c_str(), nullptr, 1, kOsOpenExisting);
    EXPECT_EQ(OsFileHasXattrs(handle), 1);
    ASSERT_EQ(OsXattrRemovePath(file_.c_str(), "one"), 0);
    EXPECT_EQ(OsFileHasXattrs(handle), 0);
    OsFileClose(handle);
}

}  // namespace
