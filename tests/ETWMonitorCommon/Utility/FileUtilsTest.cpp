#include "ETWMonitorCommon/Utility/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "platform/base/RegularFile_control.h"
#include "support/FifoSupport.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"
#include "support/LocaleGuard.h"

namespace bfs = boost::filesystem;
using test_support::TempFolder;

namespace {

// du's apparent size of every non-folder entry below `folder` (du itself also counts the
// folders' own sizes, which are not part of the sum).
std::uint64_t duOfFiles(const bfs::path& folder) {
    const auto out = test_support::commandOutput(
        "find '" + folder.string() + "' ! -type d -print0 | du -b -c --files0-from=- | tail -n1");
    return std::stoull(out);
}

}  // namespace

TEST(FileUtils, ReadGivesWholeFileAndEmptyWhenMissing) {
    TempFolder tmp;
    const std::string bytes("a\0b\r\nc\xff", 7);
    const auto file = tmp.addFile("f.bin", bytes);
    const auto empty = tmp.addFile("empty", "");
    for (bool binary : {true, false}) {
        EXPECT_EQ(utils::readFile(file, binary), bytes);
        EXPECT_EQ(utils::readFile(empty, binary), "");
        EXPECT_EQ(utils::readFile(tmp.path() / "missing", binary), "");
        EXPECT_EQ(utils::readFile(tmp.path(), binary), "");  // a folder reads as nothing
    }
}

// A setting may name a FIFO or a device: the open used to wait for a writer to the FIFO (for
// ever when none came) and read a device to its end, if it had one.
TEST(FileUtils, ReadOfAFifoOrDeviceIsEmptyAtOnce) {
    TempFolder tmp;
    const auto fifo = tmp.path() / "fifo";
    std::string narrow = "unset";
    std::wstring wide = L"unset";
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(fifo.string(), [&] {
        narrow = utils::readFile(fifo, true);
        wide = utils::readWideFile(fifo, false);
    }));
    EXPECT_EQ(narrow, "");
    EXPECT_EQ(wide, L"");
    EXPECT_EQ(utils::readFile("/dev/null", true), "");
}

// Puts the plain reads back however a test ends.
class FileUtilsRead : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setRegularFileReadFault(std::nullopt); }
};

// A read that breaks off part-way gives nothing, not the part before it.
TEST_F(FileUtilsRead, ReadThatFailsPartWayIsEmpty) {
    TempFolder tmp;
    const std::string bytes(200000, 'r');
    const auto file = tmp.addFile("f", bytes);
    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{70000, EIO});
    EXPECT_EQ(utils::readFile(file, true), "");
    EXPECT_EQ(utils::readWideFile(file, true), L"");
    platform_control::setRegularFileReadFault(std::nullopt);
    EXPECT_EQ(utils::readFile(file, true), bytes);
}

// What a wide file stream reads from the file through the global locale.
std::wstring wideStreamText(const bfs::path& file) {
    std::wifstream stream(file.string());
    std::wostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The wide read converts as a wide file stream with the global locale does, but where the
// strict UTF-8 facet throws at a byte it rejects: a stream swallowed that exception and
// ended at some buffer boundary before the byte, passing a damaged file off as a shorter
// one; the read now gives nothing.
TEST(FileUtils, ReadWideFileConvertsAsAWideStreamButFailsWithTheStrictFacet) {
    LocaleGuard utf8("C.UTF-8");
    TempFolder tmp;
    const std::string valid[] = {
        "",
        "plain ASCII\n",
        "Z\xC3\xBCrich \xE4\xB8\xAD\xF0\x9F\x98\x80",
        std::string("nul\0inside", 10),
        std::string(70000, 'a') + "\xE4\xB8\xAD" + std::string(70000, 'b'),
        "cut at the end \xE4\xB8",  // an incomplete last character ends the text before it
    };
    const std::string rejected[] = {
        "before\xFF"
        "after",             // a byte that begins no character
        "before\xC3(after",  // a character broken off by another one
        std::string(70000, 'a') + "\xE4\xB8\xAD" + std::string(70000, 'b') + "\x80",
    };
    const std::pair<const char*, std::locale> locales[] = {
        {"strict", utils::makeUtf8Locale(false)},
        {"lenient", utils::makeUtf8Locale(true)},  // a rejected byte reads as "?"
        {"C.UTF-8", std::locale("C.UTF-8")},       // the text ends before a rejected byte
    };
    for (const auto& [name, locale] : locales) {
        SCOPED_TRACE(name);
        std::locale::global(locale);
        for (const auto& content : valid) {
            SCOPED_TRACE(content.substr(0, 40));
            const auto file = tmp.addFile("valid", content);
            EXPECT_EQ(utils::readWideFile(file, false), wideStreamText(file));
        }
        for (const auto& content : rejected) {
            SCOPED_TRACE(content.substr(0, 40));
            const auto file = tmp.addFile("rejected", content);
            const std::wstring text = utils::readWideFile(file, false);
            if (std::string(name) == "strict") {
                EXPECT_EQ(text, L"");
            } else {
                EXPECT_EQ(text, wideStreamText(file));
                EXPECT_NE(text, L"");
            }
        }
    }
    std::locale::global(utils::makeUtf8Locale(false));
    EXPECT_EQ(utils::readWideFile(tmp.addFile("valid", valid[2]), false),
              utils::utf8ToWide(valid[2]));
    EXPECT_EQ(utils::readWideFile(tmp.addFile("valid", valid[5]), false), L"cut at the end ");
}

TEST(FileUtils, WriteHonoursModeAndReportsFailure) {
    TempFolder tmp;
    const auto file = tmp.path() / "out";
    ASSERT_TRUE(utils::writeFile(file, "abc", 3, std::ios::binary));
    ASSERT_TRUE(utils::writeFile(file, "de", 2, std::ios::app));
    EXPECT_EQ(utils::readFile(file, true), "abcde");
    ASSERT_TRUE(utils::writeFile(file, "x", 1, std::ios::trunc));
    EXPECT_EQ(utils::readFile(file, true), "x");

    EXPECT_FALSE(utils::writeFile(tmp.path() / "no" / "such" / "folder", "a", 1, {}));
    // The device accepts the open and the buffered write; the loss only shows on flush.
    EXPECT_FALSE(utils::writeFile("/dev/full", "a", 1, {}));
    EXPECT_FALSE(utils::writeWideFile("/dev/full", L"a", 1, {}));
}

TEST(FileUtils, WideFilesAreUtf8OnDisk) {
    LocaleGuard utf8("C.UTF-8");
    std::locale::global(utils::makeUtf8Locale(false));
    TempFolder tmp;
    const auto file = tmp.path() / "wide.txt";
    const std::wstring text = L"Zürich \x4E2D\x1F600\n";
    ASSERT_TRUE(utils::writeWideFile(file, text.data(), text.size(), {}));
    EXPECT_EQ(utils::readFile(file, true), utils::wideToUtf8(text));
    EXPECT_EQ(utils::readWideFile(file, false), text);
    EXPECT_EQ(utils::readWideFile(tmp.path() / "missing", false), L"");
}

TEST(FileUtils, DirectorySizeMatchesDu) {
    TempFolder tmp;
    tmp.addFile("ten", "0123456789");
    tmp.addFile("sub/five", "abcde");
    tmp.addFile("sub/deeper/big", std::string(70000, 'x'));
    tmp.addFile("sub/empty", "");
    tmp.addFolder("sub/empty-folder");
    EXPECT_EQ(utils::directorySize(tmp.path()), 10u + 5 + 70000);
    EXPECT_EQ(utils::directorySize(tmp.path()), duOfFiles(tmp.path()));
    EXPECT_EQ(utils::directorySize(tmp.path() / "sub" / "empty-folder"), 0u);
}

TEST(FileUtils, DirectorySizeDoesNotFollowLinksToFolders) {
    TempFolder tmp, outside;
    outside.addFile("huge", std::string(50000, 'y'));
    tmp.addFile("ten", "0123456789");
    bfs::create_directory_symlink(outside.path(), tmp.path() / "link");
    bfs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
    EXPECT_EQ(utils::directorySize(tmp.path()), 10u);
}

TEST(FileUtils, DirectorySizeOfMissingFolderThrows) {
    TempFolder tmp;
    EXPECT_THROW(utils::directorySize(tmp.path() / "missing"), bfs::filesystem_error);
}

TEST(FileUtils, MakeAbsolute) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"a/../b", "/base/b"},
        {"./a//b/./c", "/base/a/b/c"},
        {"../x", "/x"},
        {"/x/./y", "/x/./y"},  // absolute: returned as it is
        {"/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::makeAbsolute(c.path, "/base").string(), c.expected) << c.path;
    }
}

TEST(FileUtils, ExpandWildcardPathListsMatchingFilesOnly) {
    TempFolder tmp;
    tmp.addFile("Users/a/Library/x.plist", "1");
    tmp.addFile("Users/c/Library/x.plist", "2");
    tmp.addFolder("Users/b/Library/x.plist");  // a folder of the same name is no match
    tmp.addFolder("Users/d");
    tmp.addFile("Users/file/Library/x.plist", "3");
    tmp.addFile("Users/plain", "not a folder");
    const auto users = utils::utf8ToWide((tmp.path() / "Users").string());

    auto found = utils::expandWildcardPath(users + L"/*/Library/x.plist");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::wstring>{users + L"/a/Library/x.plist",
                                                users + L"/c/Library/x.plist",
                                                users + L"/file/Library/x.plist"}));

    // Without a leading "/" in the second part a separator is put in between.
    found = utils::expandWildcardPath(users + L"/*Library/x.plist");
    EXPECT_EQ(found.size(), 3u);

    for (const std::wstring& pattern :
         {users + L"/a/Library/x.plist", users + L"/*/*/x.plist", users + L"/missing/*/x",
          users + L"/plain/*/x", std::wstring(L"*"), users + L"/*"}) {
        EXPECT_TRUE(utils::expandWildcardPath(pattern).empty()) << utils::wideToUtf8(pattern);
    }
}
