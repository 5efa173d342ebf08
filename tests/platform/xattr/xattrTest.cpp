/*
 * Checks that the xattr calls, which take bare names, store attributes under Linux's user
 * namespace, and that sizes, errno values, options and symbolic links behave as expected. The
 * first two tests share a fixture that makes a fresh file for each test and skips it where the
 * file system refuses user attributes. The last test needs no such support: it switches to the
 * in-memory store and reaches one file by path and by descriptor.
 */
#include "platform/xattr/xattr.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/xattr/xattr_control.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"

namespace {

namespace xattr = platform::xattr;

// Whether the folder's file system keeps user attributes at all (tmpfs before Linux 6.6
// does not).
bool userAttributesSupported(const std::string& file) {
    // The removal runs only after a successful write and leaves no probe name behind, which would
    // lengthen the lists the tests measure.
    return xattr::setxattr(file.c_str(), "probe", "1", 1, 0, 0) == 0 &&
           xattr::removexattr(file.c_str(), "probe", 0) == 0;
}

class Xattr : public ::testing::Test {
protected:
    void SetUp() override {
        if (!userAttributesSupported(file_)) {
            GTEST_SKIP() << "no user extended attributes on " << tmp_.path();
        }
    }

    // Declared before file_, whose initializer creates the file in this folder.
    test_support::TempFolder tmp_;
    const std::string file_ = tmp_.addFile("f", "x").string();
};

TEST_F(Xattr, NamesLieInTheUserNamespaceWhereGetfattrReadsThem) {
    ASSERT_EQ(xattr::setxattr(file_.c_str(), "com.example.tag", "blue", 4, 0, 0), 0);
    EXPECT_EQ(test_support::commandOutput("getfattr --only-values -n user.com.example.tag '" +
                                          file_ + "'"),
              "blue");
    // Goes the other way: an attribute written by the system tool must be readable under its name
    // without the prefix.
    ASSERT_EQ(
        test_support::runCommand("setfattr -n user.second -v 0x0102 '" + file_ + "'").exitCode, 0);
    // Another namespace stays out of the list.
    ASSERT_EQ(test_support::runCommand("setfattr -n trusted.hidden -v 1 '" + file_ + "'").exitCode,
              0);

    char value[8] = {};
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "second", value, sizeof value, 0, 0), 2);
    EXPECT_EQ(std::string(value, 2), std::string("\x01\x02", 2));
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "second", nullptr, 0, 0, 0), 2);  // size query

    // Each name ends in a NUL and lacks the user prefix: 15 + 1 + 6 + 1 = 23 bytes, so the hidden
    // name would show up as a larger size.
    const std::string expected = std::string("com.example.tag") + '\0' + "second" + '\0';
    ASSERT_EQ(xattr::listxattr(file_.c_str(), nullptr, 0, 0),
              static_cast<ssize_t>(expected.size()));
    std::string names(expected.size(), '\0');
    ASSERT_EQ(xattr::listxattr(file_.c_str(), names.data(), names.size(), 0),
              static_cast<ssize_t>(expected.size()));
    // The order is the file system's; both names are there.
    EXPECT_NE(names.find(std::string("com.example.tag") + '\0'), std::string::npos);
    EXPECT_NE(names.find(std::string("second") + '\0'), std::string::npos);
    // Four bytes can't hold the 23-byte list, so the call must fail rather than cut it short.
    char small[4];
    EXPECT_EQ(xattr::listxattr(file_.c_str(), small, sizeof small, 0), -1);
    EXPECT_EQ(errno, ERANGE);

    EXPECT_EQ(xattr::removexattr(file_.c_str(), "second", 0), 0);
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "second", value, sizeof value, 0, 0), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(Xattr, OptionsPositionsAndLinks) {
    EXPECT_EQ(xattr::setxattr(file_.c_str(), "a", "1", 1, 0, 0x0004), -1);  // replace: none yet
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(xattr::setxattr(file_.c_str(), "a", "1", 1, 0, 0x0002), 0);  // create
    EXPECT_EQ(xattr::setxattr(file_.c_str(), "a", "2", 1, 0, 0x0002), -1);
    EXPECT_EQ(errno, EEXIST);
    // A nonzero position is refused even for a size query on an existing attribute.
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "a", nullptr, 0, 4, 0), -1);  // resource fork only
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "a", nullptr, 0, 0, 0x0100), -1);
    EXPECT_EQ(errno, EINVAL);

    const auto link = (tmp_.path() / "link").string();
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
    char value[4] = {};
    EXPECT_EQ(xattr::getxattr(link.c_str(), "a", value, sizeof value, 0, 0), 1);  // the target's
    // Linux keeps no user attributes on a link: the link itself answers, never its target.
    EXPECT_EQ(xattr::getxattr(link.c_str(), "a", value, sizeof value, 0, xattr::XATTR_NOFOLLOW),
              -1);
    // The read on the next line proves that this refusal left the target's attribute alone.
    EXPECT_EQ(xattr::removexattr(link.c_str(), "a", xattr::XATTR_NOFOLLOW), -1);
    EXPECT_EQ(xattr::getxattr(file_.c_str(), "a", value, sizeof value, 0, 0), 1);
}

TEST(XattrMemory, TheTestStoreStandsInForFileSystemsWithoutAttributes) {
    test_support::TempFolder tmp;
    const std::string file = tmp.addFile("f", "x").string();
    platform_control::useMemoryExtendedAttributes(true);
    EXPECT_EQ(xattr::setxattr(file.c_str(), "k", "v", 1, 0, 0), 0);
    const int fd = ::open(file.c_str(), O_RDONLY);
    char value[2] = {};
    EXPECT_EQ(xattr::fgetxattr(fd, "k", value, sizeof value, 0, 0), 1);
    EXPECT_EQ(value[0], 'v');
    // One name and its NUL: "k" counts as 2 bytes.
    EXPECT_EQ(xattr::flistxattr(fd, nullptr, 0, 0), 2);
    EXPECT_EQ(xattr::fremovexattr(fd, "k", 0), 0);
    EXPECT_EQ(xattr::fgetxattr(fd, "k", value, sizeof value, 0, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    ::close(fd);
    // The checks above use EXPECT, so a failed one still reaches this reset.
    platform_control::useMemoryExtendedAttributes(false);
}

}  // namespace
