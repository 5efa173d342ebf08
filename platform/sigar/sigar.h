#pragma once
// The machine figures the agent takes from the SIGAR system-information library: the
// list of CPUs and the memory summary. Read from /proc/cpuinfo and /proc/meminfo, or
// from the files a test names (sigar_control.h). Safe from any thread.
//
// Code that lists machine data through a library instance opens one with `open` and
// closes it with `close`, exactly once; `errorText` names a status that `open` returned.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sigar {

// An opened library instance; only `open` makes one and only `close` ends it.
struct sigar_t;

// Status of `open`: 0 success, otherwise an errno value or one of the library's own codes.
inline constexpr int kOk = 0;
inline constexpr int kNotImplemented = 20001;

// Stores a new instance in `*instance` and returns kOk; on failure stores null and returns
// the status.
int open(sigar_t** instance);
// Ends an instance of `open`; kOk. Null is ignored.
int close(sigar_t* instance);
// The text of a status; `instance` may be null.
std::string errorText(sigar_t* instance, int status);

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
