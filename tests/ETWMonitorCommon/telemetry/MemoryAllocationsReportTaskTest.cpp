#include "ETWMonitorCommon/telemetry/MemoryAllocationsReportTask.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "support/MockReporting.h"

namespace {

using hvalloc::track::AllocationCounter;
using hvalloc::track::AllocationRegistry;

// A registry of its own, so that the process-wide one's counters play no part.
struct ReportOf {
    explicit ReportOf(const std::vector<std::pair<std::string, std::int64_t>>& values)
        : counters(values.size()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            counters[i].value = static_cast<std::uint64_t>(values[i].second);
            registry.registerCounter(values[i].first, &counters[i]);
        }
        MemoryAllocationsReportTask::report(&log, registry);
    }
    std::vector<AllocationCounter> counters;
    AllocationRegistry registry;
    RecordingReporting log;
};

TEST(MemoryAllocationsReportTask, LargestFirstInWholeKilobytes) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> counters;
        const char* line;  // null for no line
    } cases[] = {
        {"empty registry", {}, nullptr},
        {"two tags",
         {{"small", 70000}, {"large", 131072}},
         "Allocations: large: 128 KB; small: 68 KB; Total: 196 KB;"},
        {"the total counts bytes",
         {{"a", 1000}, {"b", 1000}, {"c", 1000}},
         "Allocations: a: 0 KB; b: 0 KB; c: 0 KB; Total: 2 KB;"},
        {"all zero", {{"a", 0}}, "Allocations: a: 0 KB; Total: 0 KB;"},
        {"below zero counts 0",
         {{"wrapped", -5000}, {"kept", 2048}},
         "Allocations: kept: 2 KB; wrapped: 0 KB; Total: 2 KB;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportOf report(c.counters);
        if (c.line == nullptr) {
            EXPECT_TRUE(report.log.lines.empty());
        } else {
            EXPECT_EQ(report.log.lines,
                      (std::vector<RecordingReporting::Line>{{ReportingLevelInfo, c.line}}));
        }
    }
}

TEST(MemoryAllocationsReportTask, IsDueAtOnceUnderItsName) {
    RecordingReporting log;
    const auto before = utils::systemNow();
    MemoryAllocationsReportTask task(&log, "MemoryAllocationsReportTask", 60000000);
    EXPECT_EQ(task.getName(), "MemoryAllocationsReportTask");
    EXPECT_EQ(task.getInterval(), utils::Duration(60000000));
    ASSERT_TRUE(task.getFirstRunTime());
    EXPECT_GE(*task.getFirstRunTime(), before);
    EXPECT_LE(*task.getFirstRunTime(), utils::systemNow());
}

}  // namespace
