#include "legacy/platform/OsCodeRegion.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/platform/MappingProtection.h"
#include "legacy/platform/OsLastError.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TestPaths.h"

namespace {

using test_support::mappingProtection;

std::size_t codeRegionPage() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t lastErrorPairOf(std::uint32_t kind, std::uint32_t value) {
    return static_cast<std::uint64_t>(value) << 32 | kind;
}

// gcc's instructions for norvs_region_combine(a, b) = a * 7 + b, copied into a region that is
// then made executable, run where they landed.
TEST(OsCodeRegion, RunsGeneratedCodeOnceItsPartsAreProtected) {
    const std::string code =
        test_support::readFile(test_support::codeFixturesDir() + "/region.bin");
    ASSERT_FALSE(code.empty());
    const std::size_t page = codeRegionPage();
    OsCodeRegion* region = OsCodeRegionCreate(page, page, page);
    ASSERT_NE(region, nullptr);
    auto* base = static_cast<unsigned char*>(OsCodeRegionAddress(region));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(mappingProtection(base), "rw-p");
    std::memcpy(base, code.data(), code.size());
    base[page] = 0x5A;

    ASSERT_EQ(OsCodeRegionProtect(region), 0);
    EXPECT_EQ(mappingProtection(base), "r-xp");
    EXPECT_EQ(mappingProtection(base + page), "r--p");
    EXPECT_EQ(mappingProtection(base + 2 * page), "rw-p");
    EXPECT_EQ(base[page], 0x5A);
    const auto combine = reinterpret_cast<long (*)(long, long)>(base);
    EXPECT_EQ(combine(6, 5), 47);
    EXPECT_EQ(combine(-3, 1), -20);
    OsCodeRegionFree(region);
    EXPECT_EQ(mappingProtection(base), "");
    OsCodeRegionFree(nullptr);
}

TEST(OsCodeRegion, TakesWholePagesOnlyAndLeavesEmptyPartsAlone) {
    const std::size_t page = codeRegionPage();
    const struct {
        std::size_t code, readOnly, writable;
    } refused[] = {{page, page / 2, 0}, {page + 1, 0, 0}, {0, 0, 3}};
    for (const auto& sizes : refused) {
        OsSetLastError(LastErrorKind::System, 0);
        EXPECT_EQ(OsCodeRegionCreate(sizes.code, sizes.readOnly, sizes.writable), nullptr);
        EXPECT_EQ(OsGetLastErrorPair(), lastErrorPairOf(0, EINVAL));
    }
    // No read-only part: the code part is followed directly by the writable one.
    OsCodeRegion* region = OsCodeRegionCreate(page, 0, page);
    ASSERT_NE(region, nullptr);
    auto* base = static_cast<unsigned char*>(OsCodeRegionAddress(region));
    ASSERT_EQ(OsCodeRegionProtect(region), 0);
    EXPECT_EQ(mappingProtection(base), "r-xp");
    EXPECT_EQ(mappingProtection(base + page), "rw-p");
    OsCodeRegionFree(region);
}

TEST(OsAllocPages, KeepsItsLengthInA32ByteHeader) {
    const std::size_t page = codeRegionPage();
    auto* block = static_cast<unsigned char*>(OsAllocPages(1, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % page, 32u);
    std::uint64_t length = 0;
    std::memcpy(&length, block - 32, sizeof length);
    EXPECT_EQ(length, page);
    EXPECT_EQ(mappingProtection(block), "rw-p");
    block[page - 33] = 1;  // the last byte of the page
    OsFreePages(block);
    EXPECT_EQ(mappingProtection(block), "");

    // One byte more than a page holds behind the header takes a second page, executable here.
    block = static_cast<unsigned char*>(OsAllocPages(page - 31, 1));
    ASSERT_NE(block, nullptr);
    std::memcpy(&length, block - 32, sizeof length);
    EXPECT_EQ(length, 2 * page);
    EXPECT_EQ(mappingProtection(block), "rwxp");
    OsFreePages(block);
    OsFreePages(nullptr);
}

// The folder is chosen once per process: the first call decides, later candidates are not
// looked at. No other test calls it.
TEST(OsGetCodeMapFolder, TakesTheEnvironmentsFolderFirstAndKeepsIt) {
    test_support::TempDir mapped;
    test_support::ScopedEnvironment environment({{"MODMAPDIR", mapped.path().string()}});
    const char* folder = OsGetCodeMapFolder("/nonexistent-first", "/tmp");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(std::string(folder), mapped.path().string());
    environment.restore();
    EXPECT_EQ(std::string(OsGetCodeMapFolder("/tmp", nullptr)), mapped.path().string());
}

}  // namespace
