#pragma once
// Test-only steering of the stand-in in sysctl.h. Not for production code. The process
// queries follow the fake table of platform/libproc/libproc_control.h.

#include <optional>
#include <string>

namespace platform_control {

// Makes KERN_OSRELEASE (and "kern.osrelease") give `release` instead of the running
// kernel's; std::nullopt returns to the real one.
void setOsRelease(std::optional<std::string> release);

}  // namespace platform_control
