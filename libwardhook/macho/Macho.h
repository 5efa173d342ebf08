#pragma once
// One Mach-O image read from disk for its library load commands and run paths, without
// mapping or running anything.
//
// A Macho is built from a path and a string budget: the number of name bytes its load
// commands may bring in, so that one hostile file cannot take unbounded memory. Every
// failure (no file, unknown magic, no slice for this host, short read, failed seek, a name
// over kMaxNameLength, an exhausted budget) leaves the image not valid; nothing throws.
// A Macho is a plain value, copyable, and not shared between threads while being read. Images
// read for one purpose may share a ReadBudget (FileIO.h), which bounds their reads together.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libwardhook/macho/FileIO.h"

namespace macOS_hips {

// The budget every image of a dependency walk is read with.
inline constexpr std::uint64_t kStringBudget = 1'000'000;
// The longest name read_string accepts.
inline constexpr std::uint64_t kMaxNameLength = 1'000'000;

inline constexpr std::uint32_t MH_EXECUTE = 0x2;
inline constexpr std::uint32_t MH_DYLIB = 0x6;
inline constexpr std::uint32_t MH_BUNDLE = 0x8;

inline constexpr std::uint32_t LC_LOAD_DYLIB = 0xC;
inline constexpr std::uint32_t LC_ID_DYLIB = 0xD;
inline constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x80000018;
inline constexpr std::uint32_t LC_RPATH = 0x8000001C;
inline constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x8000001F;
inline constexpr std::uint32_t LC_LOAD_UPWARD_DYLIB = 0x80000023;

struct dylib_info {
    std::string name;
    std::uint32_t timestamp = 0;
    std::uint32_t current_version = 0;
    std::uint32_t compatibility_version = 0;

    bool operator==(const dylib_info&) const = default;
};

// The fields of mach_header (and mach_header_64, whose last word is `reserved`).
struct mach_header_fields {
    std::uint32_t magic = 0;
    std::uint32_t cputype = 0;
    std::uint32_t cpusubtype = 0;
    std::uint32_t filetype = 0;
    std::uint32_t ncmds = 0;
    std::uint32_t sizeofcmds = 0;
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
};

class Macho {
public:
    // Reads the image at `path` for this host's architecture; with `read_budget`, every read
    // of the file takes from it, and an image it cannot pay for is not valid (the budget says
    // `spent`).
    Macho(std::string path, std::uint64_t string_budget, ReadBudget* read_budget = nullptr);

    // Reads the header at `offset`; false for an unknown magic or a failed read.
    bool load_header(FileIO& file, std::uint64_t offset);
    // Walks the load commands after the header, collecting library commands and run
    // paths; true only when every command was read.
    bool process_load_cmds(FileIO& file);

    std::string path;
    // The file that was opened at `path`; absent when it could not be.
    std::optional<FileInode> inode;
    std::uint64_t offset = 0;
    mach_header_fields header;
    std::uint64_t string_budget;
    bool is_64 = false;
    // The header at `offset` was read, whether or not its load commands were.
    bool header_read = false;
    bool valid = false;
    // Library commands by command code, each list in file order.
    std::map<std::uint32_t, std::vector<dylib_info>> dylibs;
    std::vector<std::string> rpaths;
};

// Reads `length` + 1 bytes and gives the text before the first NUL (empty when there is
// none); absent for a length over kMaxNameLength or a short read.
std::optional<std::string> read_string(FileIO& file, std::uint64_t length);
// The rest of a library command after its 8-byte head: the 16 bytes of name offset, time
// stamp and versions, then the name.
std::optional<dylib_info> extract_dylib_info(FileIO& file, std::uint32_t command_size);
// The path of an LC_RPATH command that starts at `command_start`.
std::optional<std::string> extract_rpath(FileIO& file, std::uint64_t command_start,
                                         std::uint32_t command_size);

}  // namespace macOS_hips
