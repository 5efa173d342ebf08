#pragma once
// Test-only steering of the stand-in in sysctl.h. Not for production code. The process
// queries follow the fake table of platform/libproc/libproc_control.h.

#include <optional>
#include <string>

namespace platform_control {

// What KERN_OSRELEASE (and "kern.osrelease") gives until a test replaces it, in builds that
// keep the default NORVS_OS_RELEASE.
inline constexpr const char* kDefaultOsRelease = "26.0.0";

// Makes KERN_OSRELEASE (and "kern.osrelease") give `release` instead of the default;
// std::nullopt returns to the default. Without such a call, a non-empty environment variable
// NORVS_OS_RELEASE replaces the default (in builds with tests only), for whole runs of the
// built agent.
void setOsRelease(std::optional<std::string> release);

// The answers to "hw.cputype", "hw.cpusubtype" and "hw.cpu64bit_capable"; an absent
// member makes that name fail with ENOENT.
struct ProcessorType {
    std::optional<int> cputype;
    std::optional<int> cpusubtype;
    std::optional<int> cpu64bit_capable;
};
// Replaces this machine's processor (x86-64: 7, 3 and 1); std::nullopt returns to it.
void setProcessorType(std::optional<ProcessorType> processor);

}  // namespace platform_control
