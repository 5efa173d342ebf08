#include "ETWMonitorCommon/telemetry/MemoryAllocationsReportTask.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/IReporting.h"

MemoryAllocationsReportTask::MemoryAllocationsReportTask(IReporting* reporting, std::string name,
                                                         std::uint64_t interval)
    // The body holds what a run needs by value: the base waits for a running report in its
    // destructor, when the members of this class are already gone.
    : PeriodicTask(
          [reporting] { report(reporting, hvalloc::track::AllocationRegistry::instance()); },
          reporting, std::move(name), Action(),
          utils::Duration(static_cast<utils::Duration::rep>(interval)), utils::systemNow()),
      reporting_(reporting) {}

void MemoryAllocationsReportTask::task() {
    report(reporting_, hvalloc::track::AllocationRegistry::instance());
}

void MemoryAllocationsReportTask::report(IReporting* reporting,
                                         const hvalloc::track::AllocationRegistry& registry) {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::int64_t total = 0;
    const bool any = registry.forEach(
        [&](std::string_view name, const hvalloc::track::AllocationCounter& counter) {
            // The counter wraps below zero when releases were flushed before their
            // allocations; such a tag holds nothing worth reporting.
            const auto value = static_cast<std::int64_t>(counter.value.load());
            const std::int64_t bytes = std::max<std::int64_t>(value, 0);
            entries.emplace_back(std::string(name), bytes);
            total += bytes;
        });
    if (!any) {
        return;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [name, bytes] : entries) {
        text += fmt::format(" {}: {} KB;", name, bytes / 1024);
    }
    text += fmt::format(" Total: {} KB;", total / 1024);
    logFormatted(reporting, ReportingLevelInfo, "Allocations:{}", text);
}
