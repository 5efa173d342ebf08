#include "libwardhook/macho/Macho.h"

#include <cstring>
#include <utility>

#include "libwardhook/macho/ExecutableGrader.h"

namespace macOS_hips {

namespace {

constexpr std::uint64_t kHeaderSize32 = 28;
constexpr std::uint64_t kHeaderSize64 = 32;
// Every load command starts with its code and its size; anything smaller is corrupt.
constexpr std::uint32_t kCommandHeadSize = 8;
// Where a run-path command's path lies, after head and path offset.
constexpr std::uint32_t kRpathStart = 12;

bool is_dylib_command(std::uint32_t cmd) {
    return cmd == LC_LOAD_DYLIB || cmd == LC_ID_DYLIB || cmd == LC_LOAD_WEAK_DYLIB ||
           cmd == LC_REEXPORT_DYLIB || cmd == LC_LOAD_UPWARD_DYLIB;
}

}  // namespace

std::optional<std::string> read_string(FileIO& file, std::uint64_t length) {
    if (length > kMaxNameLength) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
    if (!file.read(bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    const std::size_t end = bytes.find('\0');
    if (end == std::string::npos) {
        return std::string();
    }
    bytes.resize(end);
    return bytes;
}

std::optional<dylib_info> extract_dylib_info(FileIO& file, std::uint32_t command_size) {
    std::uint32_t fields[4];  // name offset, timestamp, current and compatibility version
    if (!file.read(fields, sizeof fields) || fields[0] > command_size) {
        return std::nullopt;
    }
    auto name = read_string(file, command_size - fields[0]);
    if (!name) {
        return std::nullopt;
    }
    return dylib_info{std::move(*name), fields[1], fields[2], fields[3]};
}

std::optional<std::string> extract_rpath(FileIO& file, std::uint64_t command_start,
                                         std::uint32_t command_size) {
    // The fixed part after the head is read whole before the path, as one record.
    char rest[12];
    if (!file.read(rest, sizeof rest) || command_size < kRpathStart ||
        !file.seek(command_start + kRpathStart)) {
        return std::nullopt;
    }
    return read_string(file, command_size - kRpathStart);
}

Macho::Macho(std::string path_, std::uint64_t string_budget_, ReadBudget* read_budget)
    : path(std::move(path_)), string_budget(string_budget_) {
    const auto cputype = get_host_cputype();
    const auto cpusubtype = get_host_cpusubtype();
    if (!cputype || !cpusubtype) {
        return;
    }
    FileIO file(path, read_budget);
    inode = file.inode();
    const auto located = locate_macho_offset(file, ExecutableGrader{*cputype, *cpusubtype});
    if (!located) {
        return;
    }
    offset = *located;
    header_read = load_header(file, offset);
    valid = header_read && process_load_cmds(file);
}

bool Macho::load_header(FileIO& file, std::uint64_t at) {
    std::uint32_t magic = 0;
    if (!file.seek(at) || !file.read_u32(magic) || !file.seek(at)) {
        return false;
    }
    std::uint32_t fields[8] = {};
    if (magic == MH_MAGIC_64) {
        is_64 = true;
        if (!file.read(fields, kHeaderSize64)) {
            return false;
        }
    } else if (magic == MH_MAGIC) {
        is_64 = false;
        if (!file.read(fields, kHeaderSize32)) {
            return false;
        }
    } else {
        return false;
    }
    header = {fields[0], fields[1], fields[2], fields[3],
              fields[4], fields[5], fields[6], fields[7]};
    return true;
}

bool Macho::process_load_cmds(FileIO& file) {
    if (!file.seek(offset + (is_64 ? kHeaderSize64 : kHeaderSize32))) {
        return false;
    }
    for (std::uint32_t i = 0; i < header.ncmds; ++i) {
        const auto start = file.tell();
        std::uint32_t head[2];  // cmd, cmdsize
        // A command shorter than its own head would leave the walk where it is, and a
        // count of four billion such commands would hold the event thread for minutes.
        if (!start || !file.read(head, sizeof head) || head[1] < kCommandHeadSize) {
            return false;
        }
        const std::uint32_t cmd = head[0];
        const std::uint32_t cmdsize = head[1];
        if (is_dylib_command(cmd)) {
            auto info = extract_dylib_info(file, cmdsize);
            if (!info || info->name.size() + 16 >= string_budget) {
                return false;
            }
            string_budget -= info->name.size() + 16;
            dylibs[cmd].push_back(std::move(*info));
        } else if (cmd == LC_RPATH) {
            auto rpath = extract_rpath(file, *start, cmdsize);
            if (!rpath || rpath->size() >= string_budget) {
                return false;
            }
            string_budget -= rpath->size();
            rpaths.push_back(std::move(*rpath));
        }
        if (!file.seek(*start + cmdsize)) {
            return false;
        }
    }
    return true;
}

}  // namespace macOS_hips
