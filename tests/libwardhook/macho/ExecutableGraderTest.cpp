#include "libwardhook/macho/ExecutableGrader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libwardhook/macho/MachoFixtures.h"
#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

using test_support::TempDir;

constexpr std::uint32_t kX86_64 = 0x01000007;
constexpr std::uint32_t kI386 = 7;
constexpr std::uint32_t kArm64 = 0x0100000C;

struct ResetProcessor {
    ~ResetProcessor() { platform_control::setProcessorType(std::nullopt); }
};

TEST(ExecutableGrader, HostTypeFromSysctl) {
    ResetProcessor reset;
    using platform_control::ProcessorType;
    const struct {
        ProcessorType processor;
        std::optional<std::uint32_t> cputype;
        std::optional<std::uint32_t> cpusubtype;
    } cases[] = {
        {{7, 3, 1}, kX86_64, 3},
        {{7, 8, 1}, kX86_64, 8},
        {{7, 3, 0}, kI386, 3},
        {{std::nullopt, 3, 1}, std::nullopt, 3},
        {{7, 3, std::nullopt}, std::nullopt, 3},
        {{7, std::nullopt, 1}, kX86_64, std::nullopt},
    };
    for (const auto& c : cases) {
        platform_control::setProcessorType(c.processor);
        EXPECT_EQ(get_host_cputype(), c.cputype);
        EXPECT_EQ(get_host_cpusubtype(), c.cpusubtype);
    }
}

TEST(ExecutableGrader, GradesSlicesAgainstTheHost) {
    const struct {
        ExecutableGrader host;
        std::uint32_t cputype;
        std::uint32_t cpusubtype;
        std::uint32_t grade;
    } cases[] = {
        // x86_64h host: its own subtype first, then the 64-bit library forms, then plain.
        {{kX86_64, 8}, kX86_64, 8, 6},
        {{kX86_64, 8}, kX86_64, 0x80000008, 5},
        {{kX86_64, 8}, kX86_64, 0x80000003, 4},
        {{kX86_64, 8}, kX86_64, 3, 3},
        {{kX86_64, 8}, kX86_64, 4, 0},
        {{kX86_64, 3}, kX86_64, 3, 4},
        {{kX86_64, 3}, kX86_64, 0x80000003, 3},
        {{kX86_64, 3}, kX86_64, 8, 0},
        // The 32-bit variant always scores 1; a host subtype without a list accepts only 4.
        {{kX86_64, 3}, kI386, 3, 1},
        {{kX86_64, 4}, kX86_64, 3, 0},
        {{kX86_64, 4}, kI386, 3, 1},
        {{kX86_64, 4}, kX86_64, 4, 1},
        {{kX86_64, 8}, kArm64, 0, 0},
        {{kX86_64, 8}, 0x0000000C, 9, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.host.grade(c.cputype, c.cpusubtype), c.grade)
            << std::hex << c.host.cpusubtype << " " << c.cputype << "/" << c.cpusubtype;
    }
}

struct Slice {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint64_t offset;
};

void put32(std::string& out, std::uint32_t value, bool big) {
    for (int i = 0; i < 4; ++i) {
        const int shift = big ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

void put64(std::string& out, std::uint64_t value, bool big) {
    put32(out, static_cast<std::uint32_t>(big ? value >> 32 : value), big);
    put32(out, static_cast<std::uint32_t>(big ? value : value >> 32), big);
}

// A universal header as the format stores it (big-endian), or byte-swapped; `declared`
// slices are announced and only the given ones written.
std::string universalHeader(bool wide, bool big, const std::vector<Slice>& slices,
                            std::optional<std::uint32_t> declared = std::nullopt) {
    std::string out;
    put32(out, wide ? 0xCAFEBABF : 0xCAFEBABE, big);
    put32(out, declared.value_or(static_cast<std::uint32_t>(slices.size())), big);
    for (const Slice& slice : slices) {
        put32(out, slice.cputype, big);
        put32(out, slice.cpusubtype, big);
        if (wide) {
            put64(out, slice.offset, big);
            put64(out, 0x1000, big);
            put32(out, 12, big);
            put32(out, 0, big);
        } else {
            put32(out, static_cast<std::uint32_t>(slice.offset), big);
            put32(out, 0x1000, big);
            put32(out, 12, big);
        }
    }
    return out;
}

std::optional<std::uint64_t> locate(const std::string& bytes, ExecutableGrader host) {
    TempDir dir;
    const auto path = (dir.path() / "f").string();
    test_support::writeFile(path, bytes);
    FileIO file(path);
    return locate_macho_offset(file, host);
}

TEST(ExecutableGrader, LocatesTheBestSliceOfEveryHeaderKind) {
    const std::vector<Slice> slices = {
        {kArm64, 0, 0x4000}, {kX86_64, 3, 0x8000}, {kX86_64, 8, 0xC000}};
    for (bool wide : {false, true}) {
        for (bool big : {true, false}) {
            const std::string header = universalHeader(wide, big, slices);
            EXPECT_EQ(locate(header, {kX86_64, 8}), 0xC000u) << wide << big;
            EXPECT_EQ(locate(header, {kX86_64, 3}), 0x8000u) << wide << big;
            EXPECT_EQ(locate(header, {kX86_64, 4}), std::nullopt) << wide << big;
        }
    }
    // Offsets beyond 4 GiB survive the 64-bit form.
    EXPECT_EQ(locate(universalHeader(true, true, {{kX86_64, 3, 0x123456789}}), {kX86_64, 3}),
              0x123456789u);
}

TEST(ExecutableGrader, LocateEdgeCases) {
    const ExecutableGrader host{kX86_64, 3};
    // Equal grades: the first slice in the file wins.
    EXPECT_EQ(
        locate(universalHeader(false, true, {{kX86_64, 3, 0x1000}, {kX86_64, 3, 0x2000}}), host),
        0x1000u);
    // An entry table that ends early is refused, even after a usable entry.
    EXPECT_EQ(locate(universalHeader(false, true, {{kX86_64, 3, 0x1000}}, 2), host), std::nullopt);
    EXPECT_EQ(locate(universalHeader(false, true, {}), host), std::nullopt);
    // Thin images: read at 0 without grading, even for another architecture; a thin image
    // in the other byte order is not ours to read.
    std::string thin;
    put32(thin, 0xFEEDFACF, false);
    put32(thin, kArm64, false);
    EXPECT_EQ(locate(thin, host), 0u);
    std::string thin32;
    put32(thin32, 0xFEEDFACE, false);
    EXPECT_EQ(locate(thin32, host), 0u);
    std::string swapped;
    put32(swapped, 0xFEEDFACF, true);
    EXPECT_EQ(locate(swapped, host), std::nullopt);
    EXPECT_EQ(locate("#!/bin/sh\n", host), std::nullopt);
    EXPECT_EQ(locate("ab", host), std::nullopt);
    FileIO missing("/nonexistent/file");
    EXPECT_EQ(locate_macho_offset(missing, host), std::nullopt);
}

// Offsets of the slices of a universal file by llvm-otool-14 -f, by cpusubtype.
std::map<std::uint32_t, std::uint64_t> otoolSliceOffsets(const std::string& path) {
    std::map<std::uint32_t, std::uint64_t> offsets;
    std::uint32_t subtype = 0;
    for (const auto& line :
         test_support::splitLines(test_support::commandOutput("llvm-otool-14 -f '" + path + "'"))) {
        std::istringstream words(line);
        std::string key;
        std::uint64_t value = 0;
        if (words >> key >> value) {
            if (key == "cpusubtype") {
                subtype = static_cast<std::uint32_t>(value);
            } else if (key == "offset") {
                offsets[subtype] = value;
            }
        }
    }
    return offsets;
}

TEST(ExecutableGrader, ChoosesSlicesOfRealUniversalFiles) {
    const test_support::MachoFixtures fixtures;
    const auto fat = fixtures("lib/libfat.dylib");
    const auto offsets = otoolSliceOffsets(fat);
    ASSERT_EQ(offsets.size(), 2u);
    {
        FileIO file(fat);
        EXPECT_EQ(locate_macho_offset(file, {kX86_64, 8}), offsets.at(8));
    }
    {
        FileIO file(fat);
        EXPECT_EQ(locate_macho_offset(file, {kX86_64, 3}), offsets.at(3));
    }
    // x86_64 next to arm64: the x86_64 slice, whichever the host subtype.
    const auto mixed = fixtures("lib/libxa.dylib");
    const auto lipo = test_support::commandOutput("llvm-lipo-14 -archs '" + mixed + "'");
    EXPECT_EQ(lipo, "x86_64 arm64 \n");
    FileIO file(mixed);
    const auto offset = locate_macho_offset(file, {kX86_64, 3});
    ASSERT_TRUE(offset);
    const auto x86 = otoolSliceOffsets(mixed);
    EXPECT_EQ(*offset, x86.at(3));
}

}  // namespace
}  // namespace macOS_hips
