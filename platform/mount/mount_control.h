#pragma once
// Test-only steering of the stand-in in mount.h. Not for production code.

#include <functional>

#include "platform/mount/mount.h"

namespace platform_control {

// Answers statfs (with the path, descriptor -1) and fstatfs (path null): fills the record and
// returns 0, or returns -1 with errno set.
using VolumeStatusSource =
    std::function<int(const char* path, int fd, struct platform::mount::statfs* out)>;

// Replaces the kernel's answers; an empty function returns to them.
void setVolumeStatusSource(VolumeStatusSource source);

}  // namespace platform_control
