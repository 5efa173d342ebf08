// The flush's save steps that store nothing yet: the visits fill their collections, which the
// clear-down at the end of the flush empties. A step that is built gets its body here, or in a
// source of its own (the module steps: SqlWriterWorkerModules.cpp). The sandbox outcomes,
// recorded at the flush's end, go straight to the data-access layer rather than through the
// retried SQL of the steps.

#include "server/eventwriter/worker/SqlWriterWorker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/IDataAccess.h"
#include "server/modules/ModuleRecords.h"

void SqlWriterWorker::saveModuleStatistics() {
    if (modulesStatistics.statisticsCount() == 0) {
        return;
    }
    retrySqlCall([this](dbc::Connection* connection) { modulesStatistics.save(connection); });
}

void SqlWriterWorker::saveProcessEnds() {}
void SqlWriterWorker::saveScripts() {}
void SqlWriterWorker::saveProcessesFlags() {}
void SqlWriterWorker::saveCompromisedProcesses() {}
void SqlWriterWorker::saveProcessStatistics() {}
void SqlWriterWorker::saveModuleDrops() {}
void SqlWriterWorker::saveProcessAccess() {}
void SqlWriterWorker::saveProcessSuspiciousModules() {}

void SqlWriterWorker::saveSandvexSubmission(
    std::int64_t moduleId, std::int32_t errorCode, utils::TimePoint sentTime,
    const std::optional<std::array<std::uint8_t, 32>>& hashKey) {
    // A submission record keeps the same file from being sent again for four weeks.
    constexpr std::chrono::microseconds kSubmissionLifetime(2'419'200'000'000);
    const bool success = errorCode == 0;
    if (moduleId != -1) {
        // The module keeps the outcome only: its stored state has no room for the error code.
        dataAccess->setModuleSandvexNorvState(
            moduleId, success ? ModuleSandvexNorvState::Submitted : ModuleSandvexNorvState::Failed);
        if (success) {
            dataAccess->setModuleSandvexNorvSentOn(moduleId, sentTime);
        }
    }
    if (!hashKey) {
        return;
    }
    logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelInfo,
                 "SandvexSubmission: hashKey: {:02X}, success: {}", fmt::join(*hashKey, ""),
                 success ? "yes" : "no");
    if (success) {
        dataAccess->createSandvexSubmission(*hashKey, kSubmissionLifetime);
    }
}
