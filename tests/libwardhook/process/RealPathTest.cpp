/*
 * Checks the two ways of resolving a path. heuristic_realpath works on the text alone, while
 * get_realpath joins a relative path to a directory and follows links if the result exists,
 * falling back to the cleaned-up text if it does not. The link test builds a small tree on disk so
 * that both outcomes can be told apart.
 */
#include "libwardhook/process/RealPath.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

using macOS_hips::get_realpath;
using macOS_hips::heuristic_realpath;

TEST(RealPath, HeuristicResolutionByText) {
    // The result is always rooted, even for an empty or relative path, and ".." at the root stays
    // there: "/a/b/../../.." drops b, then a, then nothing, and gives "/". A name of three dots is
    // an ordinary name.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"/..", "/"},
        {"a//b/", "/a/b"},
        {"", "/"},
        {"../../x", "/x"},
        {"/a/b/../../..", "/"},
        {"./.", "/"},
        {"/a/.../b", "/a/.../b"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(heuristic_realpath(path), expected) << path;
    }
}

TEST(RealPath, RelativePathsFollowLinksWhenTheyExist) {
    test_support::TempDir dir;
    // The temporary directory may itself lie behind a link; resolving it first keeps such a link
    // out of the expected paths.
    const auto real = std::filesystem::canonical(dir.path());
    std::filesystem::create_directory(real / "private");
    std::filesystem::create_directory_symlink(real / "private", real / "tmp");
    test_support::writeFile(real / "private" / "b", "x");
    const std::string link = (real / "tmp").string();

    EXPECT_EQ(get_realpath("b", link), (real / "private" / "b").string());
    // Nothing on disk: the joined text, cleaned up but with the link kept.
    EXPECT_EQ(get_realpath("c", link), link + "/c");
    EXPECT_EQ(get_realpath("a/../c", link), link + "/c");
    EXPECT_EQ(get_realpath("./b", link), (real / "private" / "b").string());
}

TEST(RealPath, NeedsAnAbsoluteDirectoryForRelativePaths) {
    EXPECT_EQ(get_realpath("b", ""), std::nullopt);
    EXPECT_EQ(get_realpath("b", "tmp"), std::nullopt);
    EXPECT_EQ(get_realpath("", "/tmp"), std::nullopt);
    // Absolute paths come back untouched, ".." and all.
    EXPECT_EQ(get_realpath("/x/../y", ""), "/x/../y");
    EXPECT_EQ(get_realpath("/x/../y", "/tmp"), "/x/../y");
}

}  // namespace
