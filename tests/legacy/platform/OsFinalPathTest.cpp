/*
 * Checks how an open file's real path is found, in normal cases from its descriptor and, for paths
 * too long for that query, from its device and inode through a resolver. Hooks then may rewrite
 * the answer, one for firmlinks on request and one for alias files. Hooks and resolver are
 * process-wide state, so the fixture clears them after a test. The copying of path text into fixed
 * buffers is tested separately at the end.
 */
#include "legacy/platform/OsFinalPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/fspath/fspath_control.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

// What the hooks of the layers above answer in these tests.
std::optional<std::string> firmlinkedForm(const std::string& path) {
    return "/firmlinked" + path;
}
// Turns "/t/file.alias" into "/t/file". An empty result means that the path is no alias, and the
// caller then keeps the path it had.
std::string aliasTarget(const std::string& path) {
    return path.size() > 6 && path.substr(path.size() - 6) == ".alias"
               ? path.substr(0, path.size() - 6)
               : std::string();
}

class OsFinalPathTest : public ::testing::Test {
protected:
    // The resolver set below captures a test's locals by reference, so it must not outlive that
    // test.
    void TearDown() override {
        platform_control::setFileIdPathResolver({});
        OsSetFinalPathHooks({});
    }

    test_support::TempFolder tmp_;
    // The temporary folder may itself be reached through a link, so expected paths start from its
    // resolved form.
    const std::string canonical_ = bfs::canonical(tmp_.path()).string();
};

TEST_F(OsFinalPathTest, TheFinalPathIsWhereTheOpenFileLies) {
    const std::string file = tmp_.addFile("file", "x").string();
    ASSERT_EQ(::symlink(file.c_str(), (tmp_.path() / "link").c_str()), 0);
    const auto viaLink = OsFinalPathOfPath((tmp_.path() / "link").c_str(), 0);
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(*viaLink, canonical_ + "/file");

    char buffer[512];
    ASSERT_EQ(OsGetFinalPath(file.c_str(), nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), canonical_ + "/file");
    // The path is five characters longer than canonical_ and also needs a terminator, so this size
    // is exactly one byte short.
    EXPECT_EQ(OsGetFinalPath(file.c_str(), nullptr, buffer, canonical_.size() + 5), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{8} << 32 | 2);
    EXPECT_EQ(OsGetFinalPath((tmp_.path() / "missing").c_str(), nullptr, buffer, sizeof buffer),
              -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOENT} << 32);

    // A FIFO is opened without waiting for a writer.
    const std::string fifo = (tmp_.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OsFinalPathOfPath(fifo.c_str(), 0), canonical_ + "/fifo");

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // A pipe has no place in the file system, so there is no path to give.
    EXPECT_EQ(OsFinalPathOfDescriptor(pipe[0], 0), std::nullopt);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST_F(OsFinalPathTest, AliasFilesLeadToTheirTargetThroughTheHook) {
    const std::string file = tmp_.addFile("file", "x").string();
    tmp_.addFile("file.alias", "alias data");
    // Without a hook an alias file is an ordinary file and its own path is the answer.
    EXPECT_EQ(OsFinalPathOfPath((file + ".alias").c_str(), 0), canonical_ + "/file.alias");
    // The first hook handles firmlinks, the second aliases; a null one is left out.
    OsSetFinalPathHooks({nullptr, aliasTarget});
    EXPECT_EQ(OsFinalPathOfPath((file + ".alias").c_str(), 0), canonical_ + "/file");
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 0), canonical_ + "/file");
}

TEST_F(OsFinalPathTest, APathTooLongForTheDescriptorQueryIsFoundByTheFilesIdentity) {
    std::string folder = canonical_;
    // A round adds 101 characters, and the loop ends at 1100 or more, beyond the 1,024 bytes of
    // the first buffer. Single names stay at 100 characters because file systems limit them
    // separately.
    while (folder.size() < 1100) {
        folder += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const std::string file = folder + "/file";
    const int created = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(created, 0);
    struct stat status {};
    // Device and inode are kept so that the resolver below can recognise this one file.
    ASSERT_EQ(::fstat(created, &status), 0);
    ::close(created);

    // Without a resolver the platform cannot tell.
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 0), std::nullopt);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{ENOTSUP} << 32);

    int asked = 0;
    platform_control::setFileIdPathResolver(
        [&](std::uint64_t device, std::uint64_t fileId) -> std::optional<std::string> {
            ++asked;
            if (device != status.st_dev || fileId != status.st_ino) {
                return std::nullopt;
            }
            return file;
        });
    // The answer does not fit the first 1,024 bytes: the buffer grows.
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 0), file);
    // One call for the first buffer and one for the larger. Checked here because later lookups
    // raise the count.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 1), file);  // no firmlink applies
    OsSetFinalPathHooks({firmlinkedForm, nullptr});
    // The firmlink form needs both the hook and a second argument of 1; with 0 the hook is
    // ignored.
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 1), "/firmlinked" + file);
    EXPECT_EQ(OsFinalPathOfPath(file.c_str(), 0), file);
}

TEST(OsCopyPathText, CopiesUnchangedAndCut) {
    char buffer[8];
    EXPECT_EQ(OsCopyPathText("/a/b", nullptr, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "/a/b");
    // The text has 11 characters, but 8 bytes hold 7 and the terminator. The return value is the
    // length copied, so a cut is not reported as an error.
    EXPECT_EQ(OsCopyPathText("/abcdefghij", nullptr, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "/abcdef");
    // With size 0 there is no room even for the terminator, so the call fails.
    EXPECT_EQ(OsCopyPathText("/a", nullptr, buffer, 0), -1);
}

}  // namespace
