#include "legacy/HostFileServices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/OsTime.h"
#include "legacy/TextConversion.h"
#include "legacy/platform/MappingProtection.h"
#include "legacy/platform/OsCodeRegion.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;

std::u16string hostPath(const fs::path& path) {
    return Utf8ToUtf16String(path.c_str());
}

std::uint64_t hostErrnoPair(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}

class HostFileServicesTest : public ::testing::Test {
protected:
    // Opens for reading and writing, creating the file when missing.
    OsFile* openReadWrite(const fs::path& path) {
        OsFile* file = nullptr;
        EXPECT_EQ(HostFileOpen(hostPath(path).c_str(), nullptr, 3, 4, 0, &file), 0u);
        return file;
    }

    std::string readAll(OsFile* file) {
        std::string text(64, '\0');
        std::uint64_t count = 0;
        EXPECT_EQ(HostFileRead(file, text.data(), text.size(), 0, &count), 0u);
        text.resize(count);
        return text;
    }

    test_support::TempDir tmp_;
};

TEST_F(HostFileServicesTest, ReadsAndWritesAtTheCurrentPositionOrAtAnOffset) {
    const fs::path path = tmp_.path() / "data.bin";
    test_support::writeFile(path, "0123456789");
    OsFile* file = openReadWrite(path);
    ASSERT_NE(file, nullptr);

    char buffer[4] = {};
    std::uint64_t count = 0;
    ASSERT_EQ(HostFileRead(file, buffer, 3, kHostCurrentPosition, &count), 0u);
    EXPECT_EQ(std::string(buffer, count), "012");
    ASSERT_EQ(HostFileRead(file, buffer, 3, kHostCurrentPosition, &count), 0u);
    EXPECT_EQ(std::string(buffer, count), "345");
    ASSERT_EQ(HostFileRead(file, buffer, 2, 0, &count), 0u);
    EXPECT_EQ(std::string(buffer, count), "01");
    ASSERT_EQ(HostFileRead(file, buffer, 3, 20, nullptr), 0u);  // past the end: nothing
    ASSERT_EQ(HostFileRead(file, buffer, 3, 20, &count), 0u);
    EXPECT_EQ(count, 0u);

    std::uint64_t position = 0;
    ASSERT_EQ(HostFileSeek(file, -2, 2, &position), 0u);
    EXPECT_EQ(position, 8u);
    ASSERT_EQ(HostFileRead(file, buffer, 4, kHostCurrentPosition, &count), 0u);
    EXPECT_EQ(std::string(buffer, count), "89");
    EXPECT_EQ(HostFileSeek(file, 0, 3, &position), 7008u);
    EXPECT_EQ(HostFileSeek(file, -1, 0, nullptr), 7008u);
    EXPECT_EQ(HostFileRead(file, buffer, 1, kHostCurrentPosition - 1, &count), 7008u);

    ASSERT_EQ(HostFileWrite(file, "AB", 2, 4, &count), 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(HostFileWrite(file, "C", 1, kHostCurrentPosition, nullptr), 0u);
    EXPECT_EQ(readAll(file), "0123ABC789");

    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint32_t kind = 0;
    ASSERT_EQ(HostFileTruncate(file, 4), 0u);
    ASSERT_EQ(HostFileGetSize(file, &size), 0u);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(HostFileWrite(file, "xyz", 3, kHostCurrentPosition, nullptr), 0u);
    ASSERT_EQ(HostFileStat(file, &modified, &size, &kind), 0u);  // flushes first
    EXPECT_EQ(size, 7u);
    EXPECT_NE(kind & kOsFileKindRegular, 0u);
    EXPECT_NEAR(static_cast<double>(FileTimeToUnixTime(modified)),
                static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(HostFileStat(file, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(HostFileFlush(file), 0u);
    EXPECT_EQ(test_support::readFile(path), "0123xyz");
    EXPECT_EQ(HostFileGetSize(file, nullptr), 7010u);
    EXPECT_EQ(HostFileClose(file), 0u);
}

TEST_F(HostFileServicesTest, OpenFailuresAreTheLayersErrorsMapped) {
    OsFile* file = nullptr;
    const std::u16string missing = hostPath(tmp_.path() / "missing");
    EXPECT_EQ(HostFileOpen(missing.c_str(), nullptr, 1, 3, 0, &file), 7016u);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(HostFileOpen(nullptr, nullptr, 1, 3, 0, &file), 7010u);
    EXPECT_EQ(HostFileOpen(missing.c_str(), nullptr, 1, 3, 0, nullptr), 7010u);
    EXPECT_EQ(HostFileOpen(missing.c_str(), nullptr, 1, 9, 0, &file), 7010u);  // no such creation
    test_support::writeFile(tmp_.path() / "present", "x");
    EXPECT_EQ(HostFileOpen(hostPath(tmp_.path() / "present").c_str(), nullptr, 3, 1, 0, &file),
              5000u);  // created anew over an existing file: EEXIST
    EXPECT_EQ(OsGetLastErrorPair(), hostErrnoPair(EEXIST));
}

TEST_F(HostFileServicesTest, MovesReplaceOnlyWhenAskedAndNeverFromADescriptor) {
    const fs::path source = tmp_.path() / "source";
    const fs::path target = tmp_.path() / "target";
    test_support::writeFile(source, "new");
    test_support::writeFile(target, "old");
    EXPECT_EQ(HostMoveFile(hostPath(source).c_str(), nullptr, hostPath(target).c_str(), nullptr, 0),
              5000u);
    EXPECT_EQ(OsGetLastErrorPair(), hostErrnoPair(EEXIST));
    EXPECT_EQ(test_support::readFile(target), "old");
    ASSERT_EQ(HostMoveFile(hostPath(source).c_str(), nullptr, hostPath(target).c_str(), nullptr, 1),
              0u);
    EXPECT_EQ(test_support::readFile(target), "new");
    EXPECT_FALSE(fs::exists(source));

    EXPECT_EQ(HostMoveFile(u"/dev/fd/0", nullptr, hostPath(source).c_str(), nullptr, 1), 5000u);
    EXPECT_EQ(OsGetLastErrorPair(), hostErrnoPair(EXDEV));
    EXPECT_EQ(HostMoveFile(hostPath(target).c_str(), nullptr, u"/dev/fd/0", nullptr, 1), 5000u);
    EXPECT_EQ(OsGetLastErrorPair(), hostErrnoPair(EXDEV));
    EXPECT_EQ(HostMoveFile(nullptr, nullptr, hostPath(target).c_str(), nullptr, 1), 7010u);

    EXPECT_EQ(HostDeleteFile(hostPath(target).c_str(), nullptr), 0u);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(HostDeleteFile(hostPath(target).c_str(), nullptr), 7016u);
}

TEST_F(HostFileServicesTest, SearchesHandOutNamesAndEndWith5000) {
    test_support::writeFile(tmp_.path() / "x1.txt", "a");
    test_support::writeFile(tmp_.path() / "x2.txt", "bcd");
    test_support::writeFile(tmp_.path() / "y.txt", "");
    HostFindSearch* search = nullptr;
    ASSERT_EQ(HostFindFirst(hostPath(tmp_.path() / "x*.txt").c_str(), nullptr, &search), 0u);
    std::vector<std::u16string> names;
    std::vector<std::uint64_t> sizes;
    const char16_t* name = nullptr;
    OsFileInfo info{};
    while (HostFindNext(search, &name, &info) == 0u) {
        names.emplace_back(name);
        sizes.push_back(info.size);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"x1.txt", u"x2.txt"}));
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(HostFindNext(search, nullptr, nullptr), 5000u);
    EXPECT_EQ(HostFindClose(search), 0u);

    // A match that ends with "/" is named ".".
    fs::create_directories(tmp_.path() / "sub");
    ASSERT_EQ(HostFindFirst(hostPath(tmp_.path() / "sub/").c_str(), nullptr, &search), 0u);
    ASSERT_EQ(HostFindNext(search, &name, &info), 0u);
    EXPECT_EQ(std::u16string(name), u".");
    EXPECT_NE(info.kind & kOsFileKindDirectory, 0u);
    EXPECT_EQ(HostFindClose(search), 0u);

    search = reinterpret_cast<HostFindSearch*>(&names);
    EXPECT_EQ(HostFindFirst(hostPath(tmp_.path() / "z*").c_str(), nullptr, &search), 5000u);
    EXPECT_EQ(search, nullptr);
    EXPECT_EQ(HostFindFirst(nullptr, nullptr, &search), 7010u);
    EXPECT_EQ(HostFindNext(nullptr, &name, nullptr), 7010u);
    EXPECT_EQ(HostFindClose(nullptr), 7010u);
}

// Without a folder the file goes to the temporary folder, not to the working folder.
TEST_F(HostFileServicesTest, TemporaryFilesGoToTheFolderOrTheTemporaryFolder) {
    const fs::path temporary = tmp_.path() / "temporary";
    const fs::path working = tmp_.path() / "working";
    fs::create_directories(temporary);
    fs::create_directories(working);
    test_support::ScopedEnvironment environment({{"TMPDIR", temporary.string()}});
    const fs::path previous = fs::current_path();
    fs::current_path(working);

    char16_t path[512] = {};
    OsFile* file = nullptr;
    const std::uint32_t created = HostCreateTempFile(u"mod", path, 512, nullptr, &file);
    fs::current_path(previous);
    ASSERT_EQ(created, 0u);
    const fs::path made = Utf16ToUtf8String(path);
    EXPECT_EQ(made.parent_path(), temporary);
    EXPECT_EQ(made.filename().string().substr(0, 4), "mod.");
    EXPECT_TRUE(fs::is_empty(working));
    ASSERT_EQ(HostFileWrite(file, "kept", 4, kHostCurrentPosition, nullptr), 0u);
    EXPECT_EQ(readAll(file), "kept");
    EXPECT_EQ(HostFileClose(file), 0u);
    EXPECT_EQ(test_support::readFile(made), "kept");

    const fs::path own = tmp_.path() / "own";
    fs::create_directories(own);
    ASSERT_EQ(HostCreateTempFile(u"p", path, 512, hostPath(own).c_str(), &file), 0u);
    EXPECT_EQ(fs::path(Utf16ToUtf8String(path)).parent_path(), own);
    EXPECT_EQ(HostFileClose(file), 0u);

    // A path that does not fit the caller's buffer makes no file.
    fs::remove(made);
    EXPECT_EQ(HostCreateTempFile(u"mod", path, 8, nullptr, &file), 7009u);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_EQ(HostCreateTempFile(u"mod", path, 512, nullptr, nullptr), 7010u);
}

// A UTF-16 path whose narrow form does not fit the 1,024-byte buffer is refused: cut short it
// would name another file, here one that must survive.
TEST_F(HostFileServicesTest, PathsLongerThanTheBufferAreRefusedNotCut) {
    fs::path cut = tmp_.path();
    for (;;) {
        const std::size_t remaining = 1023 - cut.string().size() - 1;
        if (remaining <= 200) {
            cut /= std::string(remaining, 'f');
            break;
        }
        cut /= std::string(std::min<std::size_t>(200, remaining - 100), 'd');
    }
    ASSERT_EQ(cut.string().size(), 1023u);
    fs::create_directories(cut.parent_path());
    test_support::writeFile(cut, "survives");
    const std::u16string longer = hostPath(cut.string() + "-longer");

    EXPECT_EQ(HostDeleteFile(longer.c_str(), nullptr), 7009u);
    EXPECT_EQ(OsGetLastErrorPair(), hostErrnoPair(ENAMETOOLONG));
    OsFile* file = nullptr;
    EXPECT_EQ(HostFileOpen(longer.c_str(), nullptr, 3, 5, 0, &file), 7009u);
    EXPECT_EQ(test_support::readFile(cut), "survives");

    // The longest path that fits is taken whole.
    file = openReadWrite(cut);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readAll(file), "survives");
    EXPECT_EQ(HostFileClose(file), 0u);
}

TEST(HostMemoryServices, PagesAreNeverExecutableAndCodeRegionsAreTheLoadersAlone) {
    void* block = &block;
    EXPECT_EQ(HostAllocPages(100, 1, &block), 7018u);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(HostAllocPages(100, 0, &block), 0u);
    EXPECT_EQ(
        reinterpret_cast<std::uintptr_t>(block) % static_cast<std::uintptr_t>(::getpagesize()),
        32u);
    EXPECT_EQ(test_support::mappingProtection(block), "rw-p");
    EXPECT_EQ(HostFreePages(block), 0u);
    EXPECT_EQ(HostAllocPages(100, 0, nullptr), 7010u);
    EXPECT_EQ(HostFreePages(nullptr), 7010u);

    const auto page = static_cast<std::uint64_t>(::getpagesize());
    OsCodeRegion* region = reinterpret_cast<OsCodeRegion*>(&block);
    EXPECT_EQ(HostCodeRegionCreate(page, 0, 0, &region), 7018u);
    EXPECT_EQ(region, nullptr);
    EXPECT_EQ(HostCodeRegionCreate(page, 0, 0, nullptr), 7010u);

    // A region the loader made: its address and release are served, its protection is not.
    region = OsCodeRegionCreate(page, 0, 0);
    ASSERT_NE(region, nullptr);
    void* base = nullptr;
    ASSERT_EQ(HostCodeRegionAddress(region, &base), 0u);
    EXPECT_EQ(base, OsCodeRegionAddress(region));
    EXPECT_EQ(HostCodeRegionProtect(region), 7018u);
    EXPECT_EQ(test_support::mappingProtection(base), "rw-p");
    EXPECT_EQ(HostCodeRegionFree(region), 0u);
    EXPECT_EQ(HostCodeRegionAddress(nullptr, &base), 7010u);
    EXPECT_EQ(HostCodeRegionProtect(nullptr), 7010u);
    EXPECT_EQ(HostCodeRegionFree(nullptr), 7010u);
}

TEST(HostMemoryServices, HeapBlocksGrowAndKeepTheirBytes) {
    void* block = nullptr;
    ASSERT_EQ(HostMemAlloc(4, &block), 0u);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    void* grown = nullptr;
    ASSERT_EQ(HostMemRealloc(block, 4096, &grown), 0u);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);
    EXPECT_EQ(HostMemFree(grown), 0u);
    EXPECT_EQ(HostMemFree(nullptr), 0u);
    EXPECT_EQ(HostMemAlloc(4, nullptr), 7010u);
    EXPECT_EQ(HostMemRealloc(nullptr, 4, nullptr), 7010u);
}

}  // namespace
