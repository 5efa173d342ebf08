// The file helpers on real files: range inserts and deletes against a python3 model of the
// bytes over random offsets (the end and past it included), whole reads and writes, and
// reading up to a delimiter.

#include "legacy/OsFileHelpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "support/FileSizeLimit.h"
#include "support/FileTestSupport.h"
#include "support/PythonOracle.h"

namespace {

struct HelperFileCloser {
    void operator()(OsFile* file) const { OsFileClose(file); }
};
using HelperFilePtr = std::unique_ptr<OsFile, HelperFileCloser>;

constexpr std::uint32_t kHelperReadWrite = 3;

class OsFileHelpersTest : public ::testing::Test {
protected:
    HelperFilePtr open(const std::string& content) {
        const std::string path = tmp_.addFile("f", content).string();
        return HelperFilePtr(OsFileOpen(path.c_str(), nullptr, kHelperReadWrite, kOsOpenExisting));
    }
    std::string content() const { return test_support::readFile((tmp_.path() / "f").string()); }

    test_support::TempFolder tmp_;
};

TEST_F(OsFileHelpersTest, ReplaceKeepsTheOldFileWholeUntilTheNewIsWritten) {
    const std::string path = tmp_.addFile("50%d.ini", "old state").string();
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string big(8192, 'n');
    {
        const test_support::FileSizeLimit fullDisk(4096);
        EXPECT_EQ(OsReplaceFileContents(path.c_str(), big.data(), big.size()), -1);
        EXPECT_EQ(OsGetLastErrorPair(), static_cast<std::uint64_t>(EFBIG) << 32);
    }
    EXPECT_EQ(test_support::readFile(path), "old state");
    ASSERT_EQ(OsReplaceFileContents(path.c_str(), big.data(), big.size()), 0);
    EXPECT_EQ(test_support::readFile(path), big);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U) << "the file keeps its permission bits";
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(tmp_.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"50%d.ini"}) << "no new file is left behind";
    // A new file is made 0600; a folder in the file's place is not replaced.
    const std::string fresh = (tmp_.path() / "fresh").string();
    ASSERT_EQ(OsReplaceFileContents(fresh.c_str(), "x", 1), 0);
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    boost::filesystem::create_directory(tmp_.path() / "folder");
    EXPECT_EQ(OsReplaceFileContents((tmp_.path() / "folder").c_str(), "x", 1), -1);
}

TEST_F(OsFileHelpersTest, PrivateDirectoriesAreMadeOrSetToTheOwnerAlone) {
    const boost::filesystem::path open = tmp_.path() / "open";
    boost::filesystem::create_directory(open);
    boost::filesystem::permissions(open, boost::filesystem::perms::all_all);
    boost::filesystem::create_directory_symlink(open, tmp_.path() / "link");
    tmp_.addFile("file", "x");
    struct Case {
        const char* name;
        int result;
    };
    for (const Case& c : {Case{"open", 0}, Case{"open/", 0}, Case{"made/deeper", 0},
                          Case{"link", -1}, Case{"link/", -1}, Case{"file", -1}}) {
        SCOPED_TRACE(c.name);
        const std::string path = (tmp_.path() / c.name).string();
        EXPECT_EQ(OsEnsurePrivateDirectory(path.c_str()), c.result);
        if (c.result == 0) {
            struct stat status {};
            ASSERT_EQ(::stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700U);
        }
    }
    struct stat status {};
    ASSERT_EQ(::stat((tmp_.path() / "made").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0U) << "a parent made on the way is private too";
}

// Random edits of a file that starts longer than two move blocks. Each is applied to the file
// and, as a line, to python's model: "I offset hex" inserts, "D offset length" deletes; python
// answers each result (the length, or -1 where the range lies outside) and the final bytes.
TEST_F(OsFileHelpersTest, RangeEditsMatchAModelOfTheBytes) {
    std::mt19937 random(20240229);
    std::string initial;
    for (int i = 0; i < 5000; ++i) {
        initial += static_cast<char>('a' + random() % 26);
    }
    HelperFilePtr file = open(initial);
    ASSERT_NE(file, nullptr);

    std::string operations;
    std::vector<std::int64_t> results;
    std::uint64_t size = initial.size();
    for (int step = 0; step < 60; ++step) {
        const int kind = static_cast<int>(random() % 6);
        // Offsets anywhere, at the end, or just past it.
        const std::uint64_t offset = kind == 4   ? size
                                     : kind == 5 ? size + 1 + random() % 3
                                                 : random() % (size + 1);
        if (step % 2 == 0) {
            std::string data(1 + random() % 3000, '\0');
            for (char& c : data) {
                c = static_cast<char>(random() % 256);
            }
            results.push_back(OsFileInsertRange(file.get(), offset, data.data(), data.size()));
            operations += fmt::format("I {} {}\n", offset, test_support::hexOf(data));
        } else {
            const std::uint64_t length =
                kind == 3 ? size - std::min(size, offset) + random() % 2 : random() % 2500;
            results.push_back(OsFileDeleteRange(file.get(), offset, length));
            operations += fmt::format("D {} {}\n", offset, length);
        }
        const std::int64_t now = OsFileGetSize(file.get());
        ASSERT_GE(now, 0);
        size = static_cast<std::uint64_t>(now);
    }
    ASSERT_EQ(OsFileClose(file.release()), 0);

    const std::vector<std::string> expected = test_support::runPython(
        fmt::format("import sys\n"
                    "b = bytearray('{}', 'ascii')\n"
                    "for line in sys.stdin:\n"
                    "    kind, offset, rest = line.split()\n"
                    "    offset = int(offset)\n"
                    "    if kind == 'I':\n"
                    "        data = bytes.fromhex(rest)\n"
                    "        if offset > len(b): print(-1); continue\n"
                    "        b[offset:offset] = data; print(len(data))\n"
                    "    else:\n"
                    "        length = int(rest)\n"
                    "        if length == 0: print(0); continue\n"
                    "        if offset + length > len(b): print(-1); continue\n"
                    "        del b[offset:offset + length]; print(length)\n"
                    "print(b.hex())\n",
                    initial),
        operations);
    ASSERT_EQ(expected.size(), results.size() + 1);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(std::to_string(results[i]), expected[i]) << "operation " << i;
    }
    EXPECT_EQ(test_support::hexOf(content()), expected.back());
}

TEST_F(OsFileHelpersTest, RangeEditsOutsideTheFileChangeNothing) {
    HelperFilePtr file = open("0123456789");
    EXPECT_EQ(OsFileInsertRange(file.get(), 11, "x", 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{10} << 32 | 2);
    EXPECT_EQ(OsFileDeleteRange(file.get(), 8, 3), -1);
    EXPECT_EQ(OsFileDeleteRange(file.get(), UINT64_MAX, 2), -1);
    EXPECT_EQ(OsFileInsertRange(file.get(), 0, "x", 0), 0);
    EXPECT_EQ(OsFileDeleteRange(file.get(), 99, 0), 0);
    // The last bytes: only a truncation. At the end: an append.
    EXPECT_EQ(OsFileDeleteRange(file.get(), 7, 3), 3);
    EXPECT_EQ(OsFileInsertRange(file.get(), 7, "xyz", 3), 3);
    ASSERT_EQ(OsFileClose(file.release()), 0);
    EXPECT_EQ(content(), "0123456xyz");
}

TEST_F(OsFileHelpersTest, WholeReadsStopOnlyAtTheEnd) {
    HelperFilePtr file = open("");
    const std::string data(70000, 'q');
    EXPECT_EQ(OsFileWriteAll(file.get(), data.data(), data.size()), 70000);
    ASSERT_EQ(OsFileSeek(file.get(), 1, 0), 1);
    std::string back(80000, '\0');
    EXPECT_EQ(OsFileReadAll(file.get(), back.data(), back.size()), 69999);
    EXPECT_EQ(OsFileReadAll(file.get(), back.data(), back.size()), 0);
}

TEST_F(OsFileHelpersTest, DelimitedReadsGrowTheBufferAndEndEmpty) {
    const std::string longLine = std::string(3000, 'L') + "\n";
    HelperFilePtr file = open("one\n" + longLine + "last");
    char* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(OsReadDelimited(file.get(), &buffer, &size, '\n'), 4);
    EXPECT_STREQ(buffer, "one\n");
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(OsReadDelimited(file.get(), &buffer, &size, '\n'), 3001);
    EXPECT_EQ(std::string(buffer), longLine);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(OsReadDelimited(file.get(), &buffer, &size, '\n'), 4);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(OsReadDelimited(file.get(), &buffer, &size, '\n'), 0);
    EXPECT_STREQ(buffer, "");
    std::free(buffer);

    // A caller's buffer of one byte: doubled before each store that would fill it.
    ASSERT_EQ(OsFileSeek(file.get(), 0, 0), 0);
    buffer = static_cast<char*>(std::malloc(1));
    size = 1;
    EXPECT_EQ(OsReadDelimited(file.get(), &buffer, &size, 'e'), 3);
    EXPECT_STREQ(buffer, "one");
    EXPECT_EQ(size, 4u);
    std::free(buffer);
}

}  // namespace
