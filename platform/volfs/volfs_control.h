#pragma once
// Test-only steering of the stand-in in volfs.h. Not for production code.

#include <cstdint>
#include <functional>

namespace platform_control {

// Opens the file `fileId` of the volume with the device number `device` with the
// open(2) `flags`; returns a descriptor, or -1 with errno set.
using VolumeFileOpener = std::function<int(std::int32_t device, std::uint64_t fileId, int flags)>;

// Replaces the opener of volume paths; an empty function returns to the default one.
void setVolumeFileOpener(VolumeFileOpener opener);

}  // namespace platform_control
