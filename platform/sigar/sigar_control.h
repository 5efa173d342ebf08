#pragma once
// Test-only steering of the SIGAR stand-in. Not for production code.

#include <optional>
#include <string>

namespace platform_control {

// Reads the CPU list and the memory summary from these files (in the formats of
// /proc/cpuinfo and /proc/meminfo); std::nullopt returns to the real ones.
void setSigarSources(std::optional<std::string> cpuinfo, std::optional<std::string> meminfo);

// Makes every `sigar::open` fail with `status` until std::nullopt is set again.
void setSigarOpenFailure(std::optional<int> status);
// Instances opened and not yet closed.
int openSigarInstances();

}  // namespace platform_control
