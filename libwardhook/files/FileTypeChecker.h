#pragma once
// What a file is, by its first bytes (Mach-O image, universal file, "#!" script or
// anything else), and whether a path names a shell or script interpreter, by its name.
//
// Nothing here throws or logs: a file that cannot be opened or read gives an absent or
// `Other` type. The checker has no state; any thread may use it.

#include <cstdint>
#include <optional>
#include <string>

#include "libwardhook/files/InputFile.h"

namespace macOS_hips {

enum class FileType : std::uint32_t {
    MachO = 0,   // a Mach-O image in either byte order
    Script = 1,  // begins with "#!"
    Fat = 2,     // a universal file in either byte order
    Other = 3,
};

// The four magic numbers of 32- and 64-bit Mach-O images, as read little-endian.
bool is_macho_magic(std::uint32_t magic);
// The four magic numbers of universal files (32- and 64-bit headers), as read little-endian.
bool is_fat_magic(std::uint32_t magic);

class FileTypeCheckerInterface {
public:
    virtual ~FileTypeCheckerInterface() = default;
    // Absent when the path cannot be opened as a regular file.
    virtual std::optional<FileType> read_filetype(const std::string& path) = 0;
    // Always present: `Other` when the file is too short, unreadable or not good.
    virtual std::optional<FileType> read_filetype_by_handle(const std::string& path,
                                                            StreamHandle stream) = 0;
    // The whole path (letter case ignored) names a shell or a script interpreter.
    virtual bool is_interpreter(const std::string& path) = 0;
    // The file at the path begins with "#!".
    virtual bool is_script(const std::string& path) = 0;
};

class FileTypeChecker : public FileTypeCheckerInterface {
public:
    std::optional<FileType> read_filetype(const std::string& path) override;
    std::optional<FileType> read_filetype_by_handle(const std::string& path,
                                                    StreamHandle stream) override;
    bool is_interpreter(const std::string& path) override;
    bool is_script(const std::string& path) override;
};

}  // namespace macOS_hips
