#pragma once
// The machine figures the agent takes from the SIGAR system-information library: the
// list of CPUs and the memory summary. Read from /proc/cpuinfo and /proc/meminfo, or
// from the files a test names (sigar_control.h). Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sigar {

struct CpuInfo {
    std::string vendor;  // "Intel", "AMD", or the processor's own vendor text
    std::string model;
    int totalCores = 0;  // logical processors of the machine
};

struct MemorySummary {
    std::uint64_t ramMegabytes = 0;
};

// One entry per logical processor; absent when the figures cannot be read.
std::optional<std::vector<CpuInfo>> cpuInfoList();
std::optional<MemorySummary> memory();

}  // namespace sigar
