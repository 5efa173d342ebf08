#pragma once
// Load commands written into thin 64-bit Mach-O images, for the shapes of library walk that the
// tests and the benchmark need and a linker will not write (thousands of names, run paths or
// commands in one image). Written from the format: a command is its code, its size and its body,
// a library or run-path command holds the offset of its text, and the header counts them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// What addCommands appends, in this order: run paths, libraries, weak libraries, then commands
// the reader skips (8 bytes each, a code it does not know).
struct AddedCommands {
    std::vector<std::string> rpaths;
    std::vector<std::string> weak;
    std::size_t filler = 0;
    std::vector<std::string> load;
};

inline void storeLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline std::uint32_t loadLe32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// An x86_64 header of `filetype` (6 a library, 8 a bundle, 2 an executable) with no commands.
inline std::string bareImage(std::uint32_t filetype) {
    std::string header(32, '\0');
    storeLe32(header, 0, 0xFEEDFACF);
    storeLe32(header, 4, 0x01000007);
    storeLe32(header, 8, 3);
    storeLe32(header, 12, filetype);
    return header;
}

// `image`, a thin 64-bit image, cut after its load commands, with `added` after them, and a few
// bytes of padding (a name is read with one byte past its command).
inline std::string addCommands(const std::string& image, const AddedCommands& added) {
    const std::uint32_t ncmds = loadLe32At(image, 16);
    const std::uint32_t sizeofcmds = loadLe32At(image, 20);
    std::string cut = image.substr(0, 32 + sizeofcmds);
    // The command's head, the offset of its text (`textAt`, whose bytes between hold zeros:
    // a library's time stamp and versions), then the text padded to 8 bytes.
    const auto add = [&](std::uint32_t cmd, std::uint32_t textAt, const std::string& text) {
        const auto size = static_cast<std::uint32_t>((textAt + text.size() + 1 + 7) / 8 * 8);
        std::string command(size, '\0');
        storeLe32(command, 0, cmd);
        storeLe32(command, 4, size);
        storeLe32(command, 8, textAt);
        command.replace(textAt, text.size(), text);
        cut += command;
    };
    for (const std::string& rpath : added.rpaths) {
        add(0x8000001C, 12, rpath);  // LC_RPATH
    }
    for (const std::string& name : added.load) {
        add(0xC, 24, name);  // LC_LOAD_DYLIB
    }
    for (const std::string& name : added.weak) {
        add(0x80000018, 24, name);  // LC_LOAD_WEAK_DYLIB
    }
    std::string filler(8, '\0');
    storeLe32(filler, 0, 0x7FFFFFFF);
    storeLe32(filler, 4, 8);
    cut.reserve(cut.size() + added.filler * filler.size() + 16);
    for (std::size_t i = 0; i < added.filler; ++i) {
        cut += filler;
    }
    const std::size_t count =
        added.rpaths.size() + added.load.size() + added.weak.size() + added.filler;
    storeLe32(cut, 16, ncmds + static_cast<std::uint32_t>(count));
    storeLe32(cut, 20, static_cast<std::uint32_t>(cut.size() - 32));
    return cut + std::string(16, '\0');
}

// `image` with a weak library command for each of `names` and a run-path command for each of
// `rpaths` added.
inline std::string withWeakLibraries(const std::string& image,
                                     const std::vector<std::string>& names,
                                     const std::vector<std::string>& rpaths = {}) {
    return addCommands(image, AddedCommands{rpaths, names, 0, {}});
}

// Writes `bytes` at each offset of `pieces` into `path`, `size` bytes long and sparse between
// them: the walk reads holes as zeros, and they take no disk.
inline bool writeSparse(const std::string& path, std::uint64_t size,
                        const std::map<std::uint64_t, std::string>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [at, bytes] : pieces) {
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    return ::close(fd) == 0 && ok;
}

// Writes the library `path` of `commands` commands the reader skips, each 64 KiB long, in a
// sparse file that holds nothing but the header and the commands' heads: each command lies
// past the block the reader fetched for the one before.
inline bool writeScatteredLibrary(const std::string& path, std::uint32_t commands) {
    constexpr std::uint32_t kCommandSize = 64 * 1024;
    std::map<std::uint64_t, std::string> pieces;
    std::string header = bareImage(6);
    storeLe32(header, 16, commands);
    // The reader walks the commands by count, whatever their total size says.
    storeLe32(header, 20, 0xFFFFFFFF);
    pieces[0] = header;
    std::string head(8, '\0');
    storeLe32(head, 0, 0x7FFFFFFF);
    storeLe32(head, 4, kCommandSize);
    for (std::uint32_t i = 0; i < commands; ++i) {
        pieces[32 + std::uint64_t{i} * kCommandSize] = head;
    }
    return writeSparse(path, 32 + std::uint64_t{commands} * kCommandSize + 16, pieces);
}

}  // namespace test_support
