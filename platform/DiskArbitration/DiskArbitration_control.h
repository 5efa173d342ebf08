#pragma once
// Test-only steering of the stand-in in DiskArbitration.h. Not for production code.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/DiskArbitration/DiskArbitration.h"

namespace platform_control {

// Reads mounts from a replay file in the mountinfo format; std::nullopt returns to
// /proc/self/mountinfo. The volume file system (platform/volfs) reads the same list.
void setMountInfoPath(std::optional<std::string> path);
// The folder of links, named by file-system UUID, to device nodes; std::nullopt
// returns to /dev/disk/by-uuid.
void setDiskByUuidFolder(std::optional<std::string> path);
// Replaces the disks and their descriptions altogether; std::nullopt returns to the
// mount list.
void setDisks(std::optional<std::vector<std::pair<std::string, DADiskDescription>>> disks);

}  // namespace platform_control
