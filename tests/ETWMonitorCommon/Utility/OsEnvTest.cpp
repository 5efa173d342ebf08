#include "ETWMonitorCommon/Utility/OsEnv.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

namespace {

namespace bfs = boost::filesystem;

// Named after the class so the cases read OsEnv.Behaviour; ::OsEnv is the class under test.
class OsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        root = bfs::temp_directory_path() / bfs::unique_path("osenv-%%%%-%%%%-%%%%");
        bfs::create_directories(root);
    }
    void TearDown() override { bfs::remove_all(root); }

    bfs::path file(const std::string& name, const std::string& content = "12345") {
        const bfs::path p = root / name;
        std::ofstream(p.string()) << content;
        return p;
    }

    bfs::path root;
    ::OsEnv env;
};

TEST_F(OsEnv, EnsureDirectoryAcceptsAnyExistingEntryAndCreatesParents) {
    const bfs::path regular = file("regular");
    EXPECT_TRUE(env.ensureDirectory(regular));  // the kind of entry is not checked
    EXPECT_TRUE(bfs::is_regular_file(regular));

    EXPECT_TRUE(env.ensureDirectory(root / "a" / "b" / "c"));
    EXPECT_TRUE(bfs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(env.ensureDirectory(root / "a"));

    EXPECT_FALSE(env.ensureDirectory(regular / "below-a-file"));
}

TEST_F(OsEnv, CreatedDirectoriesAreTheOwnersAlone) {
    const auto modeOf = [](const bfs::path& p) { return bfs::status(p).permissions(); };
    bfs::permissions(root, bfs::perms::all_all);
    // Without a umask, a mode left to it would show.
    const mode_t umaskBefore = ::umask(0);
    const bool made = env.ensureDirectory(root / "x" / "y");
    ::umask(umaskBefore);
    ASSERT_TRUE(made);
    EXPECT_EQ(modeOf(root / "x"), bfs::perms::owner_all);
    EXPECT_EQ(modeOf(root / "x" / "y"), bfs::perms::owner_all);
    EXPECT_EQ(modeOf(root), bfs::perms::all_all);  // existing levels keep their mode

    boost::system::error_code ec;
    const mode_t umaskAgain = ::umask(0);
    EXPECT_TRUE(env.createDirectory(root / "one", ec));
    ::umask(umaskAgain);
    EXPECT_FALSE(ec);
    EXPECT_EQ(modeOf(root / "one"), bfs::perms::owner_all);
    EXPECT_FALSE(env.createDirectory(root / "one", ec));  // already there
    EXPECT_FALSE(ec);
    EXPECT_FALSE(env.createDirectory(file("regular"), ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(env.createDirectory(root / "missing" / "leaf", ec));  // one level only
    EXPECT_TRUE(ec);
}

TEST_F(OsEnv, ListDirectoryGivesFullPathsOfEntriesOnly) {
    const bfs::path a = file("a");
    const bfs::path b = file("b");
    bfs::create_directory(root / "sub");
    file("sub/nested");
    boost::system::error_code ec;
    std::vector<bfs::path> listed = env.listDirectory(root, ec);
    EXPECT_FALSE(ec);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<bfs::path>{a, b, root / "sub"}));

    listed = env.listDirectory(root / "missing", ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(listed.empty());
}

TEST_F(OsEnv, FileQueriesAndRemovalReportThroughErrorCode) {
    const bfs::path f = file("data", "123456789");
    bfs::last_write_time(f, 1700000000);
    boost::system::error_code ec;
    EXPECT_EQ(env.fileSize(f, ec), 9u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(env.lastWriteTime(f, ec), 1700000000);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(env.isDirectory(f, ec));
    EXPECT_TRUE(env.isDirectory(root, ec));

    const bfs::path missing = root / "missing";
    env.fileSize(missing, ec);
    EXPECT_TRUE(ec);
    env.lastWriteTime(missing, ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(env.remove(missing, ec));
    EXPECT_FALSE(ec);  // nothing to remove is not an error

    EXPECT_TRUE(env.remove(f, ec));
    EXPECT_FALSE(bfs::exists(f));

    bfs::create_directories(root / "tree" / "deep");
    file("tree/one");
    file("tree/deep/two");
    EXPECT_EQ(env.removeAll(root / "tree", ec), 4u);  // tree, deep, one, two
    EXPECT_FALSE(bfs::exists(root / "tree"));
}

}  // namespace
