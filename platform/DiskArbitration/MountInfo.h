#pragma once
// Internal to the platform library: the mounted file systems as the kernel lists them in
// /proc/self/mountinfo (or in the replay file a test names). Shared by the disk and the
// volume-file-system stand-ins so that both see the same mounts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform_detail {

struct Mount {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;        // the folder of the file system that is mounted
    std::string mountPoint;  // octal escapes (\040 and the like) already decoded
    std::string fsType;
};

// One entry per line that parses, in the file's order; an unreadable file gives none.
std::vector<Mount> readMounts();

// Test control: std::nullopt returns to /proc/self/mountinfo.
void setMountInfoPath(std::optional<std::string> path);

}  // namespace platform_detail
