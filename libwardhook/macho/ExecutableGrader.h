#pragma once
// Choosing the image of a Mach-O file that this machine would run: the host's processor
// type, the grade of a slice of a universal file, and the offset of the image to read.
//
// Stateless apart from the grader's host type; any thread may call.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "libwardhook/macho/FileIO.h"

namespace macOS_hips {

inline constexpr std::uint32_t CPU_ARCH_ABI64 = 0x01000000;

inline constexpr std::uint32_t MH_MAGIC = 0xFEEDFACE;
inline constexpr std::uint32_t MH_MAGIC_64 = 0xFEEDFACF;
// Universal headers are stored big-endian: these are their first four bytes read as a
// little-endian value, then the same magics when a file holds them byte-swapped.
inline constexpr std::uint32_t FAT_CIGAM = 0xBEBAFECA;
inline constexpr std::uint32_t FAT_CIGAM_64 = 0xBFBAFECA;
inline constexpr std::uint32_t FAT_MAGIC = 0xCAFEBABE;
inline constexpr std::uint32_t FAT_MAGIC_64 = 0xCAFEBABF;

// hw.cputype, with the 64-bit ABI bit added on a 64-bit capable host; absent when either
// sysctl fails.
std::optional<std::uint32_t> get_host_cputype();
// hw.cpusubtype; absent when the sysctl fails.
std::optional<std::uint32_t> get_host_cpusubtype();

struct ExecutableGrader {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;

    // The slice cpusubtypes a host cpusubtype accepts, most preferred first.
    static const std::map<std::uint32_t, std::vector<std::uint32_t>> subtype_map;

    // How well a slice suits the host; 0 means it cannot run here. The host's 32-bit
    // variant scores 1; a slice of the host's type scores by its place in subtype_map.
    std::uint32_t grade(std::uint32_t slice_cputype, std::uint32_t slice_cpusubtype) const;
};

// The byte orders of a universal header's fields.
struct LEReader {
    static std::uint32_t u32(std::uint32_t stored) { return stored; }
    static std::uint64_t u64(std::uint64_t stored) { return stored; }
};
struct BEReader {
    static std::uint32_t u32(std::uint32_t stored) { return __builtin_bswap32(stored); }
    static std::uint64_t u64(std::uint64_t stored) { return __builtin_bswap64(stored); }
};

// The two kinds of universal-header entries, as the file lays them out.
struct fat_arch {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t align;
};
static_assert(sizeof(fat_arch) == 20);

struct fat_arch_64 {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t align;
    std::uint32_t reserved;
};
static_assert(sizeof(fat_arch_64) == 32);

// The file offset of the image to read: 0 for a thin image in host byte order, the best
// slice of a universal file, absent for anything else.
std::optional<std::uint64_t> locate_macho_offset(FileIO& file, const ExecutableGrader& grader);

// The offset of the best-graded slice of a universal file (the first of equal grades);
// absent when no slice suits the host or the entry table cannot be read whole.
template <typename Arch, typename Reader>
std::optional<std::uint64_t> fat_locate_macho(FileIO& file, const ExecutableGrader& grader);

}  // namespace macOS_hips
