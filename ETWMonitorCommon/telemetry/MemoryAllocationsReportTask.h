#pragma once
// The periodic job that logs the tracked allocation counters (AllocationTracking.h) as one
// Info line, largest first, so that the growth of each cache can be followed in the log:
// "Allocations: <tag>: <n> KB; ... Total: <n> KB;". An empty registry logs nothing; a
// counter that reads below zero (more released than counted so far) counts as 0.
//
// Each run reads every counter once, atomically: a report is a set of individually
// consistent values, not a snapshot of one instant. The task keeps nothing between runs.

#include <cstdint>
#include <string>

#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"

class IReporting;

namespace hvalloc::track {
class AllocationRegistry;
}

class MemoryAllocationsReportTask : public PeriodicTask {
public:
    // The first report is due at once. `interval` in microseconds.
    MemoryAllocationsReportTask(IReporting* reporting, std::string name, std::uint64_t interval);

    // One report of the process-wide registry.
    void task();

    // One report of `registry` to `reporting`; what a run does.
    static void report(IReporting* reporting, const hvalloc::track::AllocationRegistry& registry);

private:
    IReporting* reporting_;
};
