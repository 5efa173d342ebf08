#include "platform/chflags/chflags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/chflags/chflags_control.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"

namespace {

namespace chflags = platform::chflags;

// lsattr's letters of the file's inode flags.
std::string inodeFlags(const std::string& file) {
    const std::string line = test_support::commandOutput("lsattr -d '" + file + "'");
    return line.substr(0, line.find(' '));
}

TEST(Chflags, BsdFlagsMapOntoTheInodeFlagsThatLsattrShows) {
    test_support::TempFolder tmp;
    const std::string file = tmp.addFile("f", "x").string();
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::uint32_t flags = 0;
    if (chflags::fgetflags(fd, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no inode flags on " << tmp.path() << ": " << errno;
    }
    // No-dump needs no privilege.
    ASSERT_EQ(chflags::fchflags(fd, flags | chflags::UF_NODUMP), 0);
    EXPECT_NE(inodeFlags(file).find('d'), std::string::npos);
    ASSERT_EQ(chflags::fgetflags(fd, &flags), 0);
    EXPECT_EQ(flags & chflags::UF_NODUMP, chflags::UF_NODUMP);

    // The user immutable flag is Linux's only one, which reads back as the system flag.
    if (chflags::fchflags(fd, flags | chflags::UF_IMMUTABLE) == 0) {
        EXPECT_NE(inodeFlags(file).find('i'), std::string::npos);
        ASSERT_EQ(chflags::fgetflags(fd, &flags), 0);
        EXPECT_EQ(flags, chflags::UF_NODUMP | chflags::SF_IMMUTABLE);
        ASSERT_EQ(chflags::fchflags(fd, chflags::UF_NODUMP), 0);
    } else {
        EXPECT_EQ(errno, EPERM);  // no CAP_LINUX_IMMUTABLE
    }
    ASSERT_EQ(chflags::fchflags(fd, 0), 0);
    EXPECT_EQ(inodeFlags(file).find_first_of("id"), std::string::npos);
    ::close(fd);
}

TEST(Chflags, TheTestStoreKeepsEveryFlag) {
    test_support::TempFolder tmp;
    const int fd = ::open(tmp.addFile("f", "x").c_str(), O_RDONLY);
    platform_control::useMemoryFileFlags(true);
    std::uint32_t flags = 7;
    EXPECT_EQ(chflags::fgetflags(fd, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(chflags::fchflags(fd, chflags::UF_APPEND | 0x8000), 0);
    EXPECT_EQ(chflags::fgetflags(fd, &flags), 0);
    EXPECT_EQ(flags, chflags::UF_APPEND | 0x8000);
    platform_control::useMemoryFileFlags(false);
    ::close(fd);
}

}  // namespace
