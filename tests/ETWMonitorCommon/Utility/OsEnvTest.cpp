#include "ETWMonitorCommon/Utility/OsEnv.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

namespace {

namespace fs = boost::filesystem;

// Named after the class so the cases read OsEnv.Behaviour; ::OsEnv is the class under test.
class OsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("osenv-%%%%-%%%%-%%%%");
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path file(const std::string& name, const std::string& content = "12345") {
        const fs::path p = root / name;
        std::ofstream(p.string()) << content;
        return p;
    }

    fs::path root;
    ::OsEnv env;
};

TEST_F(OsEnv, EnsureDirectoryAcceptsAnyExistingEntryAndCreatesParents) {
    const fs::path regular = file("regular");
    EXPECT_TRUE(env.ensureDirectory(regular));  // the kind of entry is not checked
    EXPECT_TRUE(fs::is_regular_file(regular));

    EXPECT_TRUE(env.ensureDirectory(root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(env.ensureDirectory(root / "a"));

    EXPECT_FALSE(env.ensureDirectory(regular / "below-a-file"));
}

TEST_F(OsEnv, ListDirectoryGivesFullPathsOfEntriesOnly) {
    const fs::path a = file("a");
    const fs::path b = file("b");
    fs::create_directory(root / "sub");
    file("sub/nested");
    boost::system::error_code ec;
    std::vector<fs::path> listed = env.listDirectory(root, ec);
    EXPECT_FALSE(ec);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{a, b, root / "sub"}));

    listed = env.listDirectory(root / "missing", ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(listed.empty());
}

TEST_F(OsEnv, FileQueriesAndRemovalReportThroughErrorCode) {
    const fs::path f = file("data", "123456789");
    fs::last_write_time(f, 1700000000);
    boost::system::error_code ec;
    EXPECT_EQ(env.fileSize(f, ec), 9u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(env.lastWriteTime(f, ec), 1700000000);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(env.isDirectory(f, ec));
    EXPECT_TRUE(env.isDirectory(root, ec));

    const fs::path missing = root / "missing";
    env.fileSize(missing, ec);
    EXPECT_TRUE(ec);
    env.lastWriteTime(missing, ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(env.remove(missing, ec));
    EXPECT_FALSE(ec);  // nothing to remove is not an error

    EXPECT_TRUE(env.remove(f, ec));
    EXPECT_FALSE(fs::exists(f));

    fs::create_directories(root / "tree" / "deep");
    file("tree/one");
    file("tree/deep/two");
    EXPECT_EQ(env.removeAll(root / "tree", ec), 4u);  // tree, deep, one, two
    EXPECT_FALSE(fs::exists(root / "tree"));
}

}  // namespace
