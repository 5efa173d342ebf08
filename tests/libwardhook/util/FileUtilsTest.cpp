#include "libwardhook/util/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/RegularFile_control.h"
#include "support/PythonOracle.h"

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

// Paths chosen by watched processes may name a FIFO or a device: neither blocks nor is read.
TEST(FileUtils, LoadFileReadsOnlyRegularFiles) {
    TempDir dir;
    const auto fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_file(fifo), std::string());
    EXPECT_EQ(load_file("/dev/zero"), std::string());
    EXPECT_EQ(load_file(dir.path().string()), std::string());
    EXPECT_FALSE(extract_service(fifo));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const int fd = open_regular_file(fifo);
    EXPECT_EQ(fd, -1);
    writeFile(dir.path() / "plain", "x");
    const int plain = open_regular_file((dir.path() / "plain").string());
    EXPECT_GE(plain, 0);
    close(plain);
}

// Puts the plain reads back however a test ends.
class FileUtilsLoad : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setRegularFileReadFault(std::nullopt); }
};

std::string xmlList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist SYSTEM \"PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

TEST(FileUtils, ExtractServiceLabels) {
    TempDir dir;
    const struct {
        std::string content;
        std::optional<std::string> label;
    } cases[] = {
        {xmlList("<dict><key>Label</key><string>com.example.agent</string>"
                 "<key>ProgramArguments</key><array><string>/bin/x</string></array></dict>"),
         "com.example.agent"},
        // launchd accepts a bare "&"; every one is dropped before reading.
        {xmlList("<dict><key>Label</key><string>com.a&b.c</string></dict>"), "com.ab.c"},
        {xmlList("<dict><key>Label</key><string>Z\xC3\xBCrich</string></dict>"), "Z\xC3\xBCrich"},
        {xmlList("<dict><key>Program</key><string>/bin/x</string></dict>"), std::nullopt},
        {xmlList("<dict><key>Label</key><integer>7</integer></dict>"), std::nullopt},
        {xmlList("<array><string>Label</string></array>"), std::nullopt},
        {xmlList("<dict><key>Label</key>"), std::nullopt},
        {"&&&", std::nullopt},
        {"", std::nullopt},
        {std::string(kMaxLoadedFileSize + 1, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = (dir.path() / "service.plist").string();
        writeFile(path, c.content);
        EXPECT_EQ(extract_service(path), c.label) << c.content.substr(0, 200);
    }
    EXPECT_FALSE(extract_service((dir.path() / "missing.plist").string()));
}

// A read that fails part-way gives an empty text, as a file that cannot be opened does,
// and no longer the bytes before the failure.
TEST_F(FileUtilsLoad, LoadFileThatFailsToReadIsEmpty) {
    TempDir dir;
    const auto path = (dir.path() / "service.plist").string();
    writeFile(path, xmlList("<dict><key>Label</key><string>com.example.agent</string></dict>"));
    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{10, EIO});
    EXPECT_EQ(load_file(path), std::string());
    EXPECT_FALSE(extract_service(path));
    platform_control::setRegularFileReadFault(std::nullopt);
    EXPECT_EQ(extract_service(path), "com.example.agent");
}

// A binary list made by Python's plistlib in which 0x26, the byte of "&", is the length of
// the 38-character label: dropping it as in XML text would break the list, so binary lists
// are read as they are.
TEST(FileUtils, ExtractServiceFromBinaryList) {
    TempDir dir;
    const auto path = (dir.path() / "service.plist").string();
    const std::string label = "com.example.endpoint.collector.helper2";
    ASSERT_EQ(label.size(), 0x26u);
    test_support::runPython(
        "import plistlib\n"
        "value = {'Label': '" +
        label +
        "', 'RunAtLoad': True, "
        "'ProgramArguments': ['/usr/local/bin/tool', '--serve']}\n"
        "open('" +
        path + "', 'wb').write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))\n");
    const std::string bytes = test_support::readFile(path);
    ASSERT_EQ(bytes.substr(0, 8), "bplist00");
    ASSERT_NE(bytes.find('&'), std::string::npos);
    EXPECT_EQ(extract_service(path), label);
}

}  // namespace
}  // namespace macOS_hips
