/*
 * Picks which image inside a Mach-O file to read. The first four bytes decide the path: a thin
 * image answers with offset 0, while a universal header sends control to the table scan
 * instantiated for its entry size and byte order. The scan decodes one entry at a time, has the
 * grader score it against the host type, and keeps the offset of the highest score. Nothing is
 * cached, and the FileIO's position is left wherever the last read ended.
 */
#include "libwardhook/macho/ExecutableGrader.h"

#include <algorithm>

#include "platform/sysctl/sysctl.h"

namespace macOS_hips {

namespace {

std::optional<std::uint32_t> sysctl_u32(const char* name) {
    std::int32_t value = 0;
    std::size_t size = sizeof value;
    if (platform::sysctlbyname(name, &value, &size, nullptr, 0) != 0) {
        return std::nullopt;
    }
    // The cast keeps the bit pattern, so a value with the top bit set compares equal to entries
    // such as 0x80000003.
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> get_host_cputype() {
    const auto cputype = sysctl_u32("hw.cputype");
    const auto capable64 = sysctl_u32("hw.cpu64bit_capable");
    if (!cputype || !capable64) {
        return std::nullopt;
    }
    // The bit is OR-ed in, so a type that already carries it is unchanged: 7 becomes 0x01000007,
    // and 0x01000007 stays as it is.
    return *capable64 != 0 ? *cputype | CPU_ARCH_ABI64 : *cputype;
}

std::optional<std::uint32_t> get_host_cpusubtype() {
    return sysctl_u32("hw.cpusubtype");
}

// Order matters here: grade() turns a subtype's place in its list into the score, so moving an
// entry changes which slice wins.
const std::map<std::uint32_t, std::vector<std::uint32_t>> ExecutableGrader::subtype_map = {
    {3, {3, 0x80000003}},
    {8, {8, 0x80000008, 0x80000003, 3}},
};

std::uint32_t ExecutableGrader::grade(std::uint32_t slice_cputype,
                                      std::uint32_t slice_cpusubtype) const {
    const bool is_32bit_variant = slice_cputype == (cputype & ~CPU_ARCH_ABI64);
    if (slice_cputype != cputype && !is_32bit_variant) {
        return 0;
    }
    // Subtype 4 has no row in subtype_map, so without this case a host of subtype 4 would refuse a
    // slice of exactly its own type.
    if (is_32bit_variant || (slice_cpusubtype == 4 && cpusubtype == 4)) {
        return 1;
    }
    const auto accepted = subtype_map.find(cpusubtype);
    if (accepted == subtype_map.end()) {
        return 0;
    }
    const auto& list = accepted->second;
    const auto at = std::find(list.begin(), list.end(), slice_cpusubtype);
    if (at == list.end()) {
        return 0;
    }
    // Earlier places score higher, and the last place still gives 3, above the 1 returned earlier.
    // For host subtype 8, with four entries, slice subtype 8 gives 4 - 0 + 2 = 6 and subtype 3
    // gives 4 - 3 + 2 = 3.
    return static_cast<std::uint32_t>(list.size() - static_cast<std::size_t>(at - list.begin()) +
                                      2);
}

namespace {

// Converts the entry in place, and must run before any field is used. With BEReader, the stored
// bytes 00 00 10 00 load as 0x00100000 and become 0x1000, offset 4096.
template <typename Reader>
void decode(fat_arch& entry) {
    entry.cputype = Reader::u32(entry.cputype);
    entry.cpusubtype = Reader::u32(entry.cpusubtype);
    entry.offset = Reader::u32(entry.offset);
    entry.size = Reader::u32(entry.size);
    entry.align = Reader::u32(entry.align);
}

template <typename Reader>
void decode(fat_arch_64& entry) {
    entry.cputype = Reader::u32(entry.cputype);
    entry.cpusubtype = Reader::u32(entry.cpusubtype);
    entry.offset = Reader::u64(entry.offset);
    entry.size = Reader::u64(entry.size);
    entry.align = Reader::u32(entry.align);
    entry.reserved = Reader::u32(entry.reserved);
}

}  // namespace

template <typename Arch, typename Reader>
std::optional<std::uint64_t> fat_locate_macho(FileIO& file, const ExecutableGrader& grader) {
    std::uint32_t head[2];  // magic, slice count
    // Rewinds because the caller has already consumed the magic; the read then leaves the position
    // at the first entry.
    if (!file.seek(0) || !file.read(head, sizeof head)) {
        return std::nullopt;
    }
    const std::uint32_t count = Reader::u32(head[1]);
    if (count == 0) {
        return std::nullopt;
    }
    std::uint32_t best_grade = 0;
    std::uint64_t best_offset = 0;
    // The count comes from the file and may be huge; a short read or a spent budget ends the loop.
    for (std::uint32_t i = 0; i < count; ++i) {
        Arch entry;
        if (!file.read(&entry, sizeof entry)) {
            return std::nullopt;
        }
        decode<Reader>(entry);
        const std::uint32_t grade = grader.grade(entry.cputype, entry.cpusubtype);
        // Strictly greater, so the earlier of two equal slices stays, and a slice graded 0 is
        // never taken.
        if (grade > best_grade) {
            best_grade = grade;
            best_offset = entry.offset;
        }
    }
    if (best_grade == 0) {
        return std::nullopt;
    }
    return best_offset;
}

// The template's body is visible only in this source file, so each entry layout and byte order
// that other sources link against has to be instantiated here.
template std::optional<std::uint64_t> fat_locate_macho<fat_arch, LEReader>(FileIO&,
                                                                           const ExecutableGrader&);
template std::optional<std::uint64_t> fat_locate_macho<fat_arch, BEReader>(FileIO&,
                                                                           const ExecutableGrader&);
template std::optional<std::uint64_t> fat_locate_macho<fat_arch_64, LEReader>(
    FileIO&, const ExecutableGrader&);
template std::optional<std::uint64_t> fat_locate_macho<fat_arch_64, BEReader>(
    FileIO&, const ExecutableGrader&);

std::optional<std::uint64_t> locate_macho_offset(FileIO& file, const ExecutableGrader& grader) {
    std::uint32_t magic = 0;
    if (!file.seek(0) || !file.read_u32(magic)) {
        return std::nullopt;
    }
    switch (magic) {
        case MH_MAGIC:
        case MH_MAGIC_64:
            return 0;
        case FAT_CIGAM:
            return fat_locate_macho<fat_arch, BEReader>(file, grader);
        case FAT_CIGAM_64:
            return fat_locate_macho<fat_arch_64, BEReader>(file, grader);
        case FAT_MAGIC:
            return fat_locate_macho<fat_arch, LEReader>(file, grader);
        case FAT_MAGIC_64:
            return fat_locate_macho<fat_arch_64, LEReader>(file, grader);
        default:
            return std::nullopt;
    }
}

}  // namespace macOS_hips
