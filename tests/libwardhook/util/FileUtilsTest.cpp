#include "libwardhook/util/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/PythonOracle.h"

namespace macOS_hips {
namespace {

using test_support::TempDir;
using test_support::writeFile;

TEST(FileUtils, SizeAndModificationTime) {
    TempDir dir;
    const auto path = (dir.path() / "f").string();
    writeFile(path, "hello");
    const timespec times[2] = {{1700000000, 0}, {1700000123, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(file_size(path), 5u);
    EXPECT_EQ(modification_time(path), 1700000123ull * 1'000'000);  // sub-second part dropped
    EXPECT_FALSE(file_size((dir.path() / "missing").string()));
    EXPECT_FALSE(modification_time((dir.path() / "missing").string()));
}

TEST(FileUtils, LoadFileUpToOneMebibyte) {
    TempDir dir;
    const auto limit = (dir.path() / "limit").string();
    const auto over = (dir.path() / "over").string();
    writeFile(limit, std::string(kMaxLoadedFileSize, 'x'));
    writeFile(over, std::string(kMaxLoadedFileSize + 1, 'x'));
    ASSERT_TRUE(load_file(limit));
    EXPECT_EQ(load_file(limit)->size(), kMaxLoadedFileSize);
    EXPECT_FALSE(load_file(over));
    EXPECT_EQ(load_file((dir.path() / "missing").string()), std::string());
    writeFile(limit, std::string("a\0b", 3));
    EXPECT_EQ(load_file(limit), std::string("a\0b", 3));
}

TEST(FileUtils, IterateDirectoryFilesVisitsRegularFilesAndLinksToThem) {
    TempDir dir;
    const auto& d = dir.path();
    writeFile(d / "a.plist", "a");
    writeFile(d / "b.plist", "b");
    std::filesystem::create_directory(d / "sub");
    writeFile(d / "sub" / "deep", "not visited");
    std::filesystem::create_symlink(d / "a.plist", d / "link-to-file");
    std::filesystem::create_symlink(d / "sub", d / "link-to-dir");
    std::filesystem::create_symlink(d / "gone", d / "dangling");

    for (const std::string& base : {d.string(), d.string() + "/"}) {
        std::vector<std::string> seen;
        iterate_directory_files(base, [&](const std::string& path) { seen.push_back(path); });
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen,
                  (std::vector<std::string>{(d / "a.plist").string(), (d / "b.plist").string(),
                                            (d / "link-to-file").string()}));
    }
    int calls = 0;
    iterate_directory_files("", [&](const std::string&) { ++calls; });
    iterate_directory_files((d / "missing").string(), [&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace macOS_hips
