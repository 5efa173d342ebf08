// The module statistics step, and the sandbox outcomes, which are recorded at the flush's end
// and go straight to the data-access layer rather than through the retried SQL of the steps.
// Every other step has a source of its own (the module steps: SqlWriterWorkerModules.cpp, the
// steps that add to stored processes: SqlWriterWorkerProcessSaving.cpp).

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
    // The store adds to stored sums: run again after a COMMIT the server applied unanswered, it
    // would add them twice.
    retrySqlTransactionOnce(
        [this](dbc::Connection* connection) { modulesStatistics.store(connection); });
    modulesStatistics.handOver();
}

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
