#pragma once
// Test-only steering of the stand-in in mount.h. Not for production code.

#include <optional>
#include <string>

namespace platform_control {

// Makes getmntinfo read its table from `path` (in the format of /proc/self/mounts) instead
// of the kernel's; std::nullopt returns to the kernel's.
void setMountTableFile(std::optional<std::string> path);

}  // namespace platform_control
