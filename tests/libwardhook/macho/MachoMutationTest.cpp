// Damaged Mach-O files, copies of the real fixtures written into a scratch folder: an image
// reads as valid or not, a valid one only with commands that fit in the file and names
// paid for from its budget, and the dependency walk from it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libwardhook/macho/DylibResolver.h"
#include "libwardhook/macho/ExecutableGrader.h"
#include "libwardhook/macho/Macho.h"
#include "libwardhook/macho/MachoFixtures.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/MutationRun.h"
#include "support/Mutations.h"

namespace macOS_hips {
namespace {

constexpr std::uint32_t kMachoMutationSeed = 0x4D414348;
constexpr std::size_t kMachoMutationCount = 600;
constexpr std::uint32_t kMachoCpuX86_64 = 0x01000007;
constexpr std::size_t kMachoSlack = 16;

std::uint32_t machoLe32(const std::string& bytes, std::size_t at) {
    return at + 4 <= bytes.size() ? hv::loadLe32(bytes.data() + at) : 0;
}
std::uint32_t machoBe32(const std::string& bytes, std::size_t at) {
    return __builtin_bswap32(machoLe32(bytes, at));
}

// The bytes the reader looks at: header and load commands of a thin image, the entry
// table and the heads of the x86_64 slices of a universal one, and a few bytes after them
// (a name is read with one byte past its command). Mutations spent on code and padding
// would test nothing.
std::string machoHead(const std::string& bytes) {
    if (machoLe32(bytes, 0) == MH_MAGIC_64) {
        return bytes.substr(0, 32 + machoLe32(bytes, 20) + kMachoSlack);
    }
    if (machoBe32(bytes, 0) != FAT_MAGIC) {
        return bytes;
    }
    std::size_t end = 8 + 20 * std::size_t{machoBe32(bytes, 4)};
    for (std::uint32_t i = 0; i < machoBe32(bytes, 4); ++i) {
        const std::size_t entry = 8 + 20 * std::size_t{i};
        if (machoBe32(bytes, entry) == kMachoCpuX86_64) {
            const std::size_t slice = machoBe32(bytes, entry + 8);
            end = std::max(end, slice + 32 + machoLe32(bytes, slice + 20) + kMachoSlack);
        }
    }
    return bytes.substr(0, end);
}

void checkMachoInput(const std::string& path, const std::string& input) {
    const std::string where = test_support::hexOf(input);
    test_support::writeFile(path, input);
    const Macho image(path, kStringBudget);
    if (image.valid) {
        // Every command is at least its 8-byte head, and all of them were read.
        const std::uint64_t headerSize = image.is_64 ? 32 : 28;
        EXPECT_LE(image.offset + headerSize + 8 * std::uint64_t{image.header.ncmds}, input.size())
            << where;
        std::uint64_t spent = 0;
        for (const auto& [cmd, list] : image.dylibs) {
            for (const auto& dylib : list) {
                spent += dylib.name.size() + 16;
            }
        }
        for (const auto& rpath : image.rpaths) {
            spent += rpath.size();
        }
        EXPECT_EQ(spent, kStringBudget - image.string_budget) << where;
    }
    // A budget that the fixtures' names overrun.
    const Macho tight(path, 64);
    EXPECT_LE(tight.string_budget, 64u) << where;
    resolve_dylibs(path);
}

TEST(MachoMutations, ImagesReadValidOrNotAndWalksEnd) {
    const test_support::MachoFixtures fixtures;
    std::vector<std::string> seeds;
    for (const char* name :
         {"bin/app", "bin/app-upward", "lib/liba.dylib", "lib/libc.dylib", "sys/libSystem.B.dylib",
          "bin/app-universal", "lib/libfat.dylib", "lib/libxa.dylib"}) {
        seeds.push_back(machoHead(test_support::readFile(fixtures(name))));
    }
    const auto scratch = std::make_shared<test_support::TempDir>();
    std::filesystem::create_directories(scratch->path() / "bin");
    const std::string path = (scratch->path() / "bin/app").string();
    for (const auto& seed : seeds) {
        test_support::writeFile(path, seed);
        ASSERT_TRUE(Macho(path, kStringBudget).valid) << seed.size();
    }
    EXPECT_TRUE(test_support::parsesWithin(
        std::chrono::seconds(60),
        test_support::mutations(seeds, kMachoMutationSeed, kMachoMutationCount),
        [scratch, path](const std::string& input) { checkMachoInput(path, input); }));
}

}  // namespace
}  // namespace macOS_hips
