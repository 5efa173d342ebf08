#pragma once
// What the tests of the steps that add to stored processes share: a worker that opens those
// steps and their collections, a process that has a row, and a record of the batch with a
// given row id.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"

namespace process_saving_test {

class ProcessSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::CompromisedMark;
    using SqlWriterWorker::compromisedMarks;
    using SqlWriterWorker::EndedProcess;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::fileRenames;
    using SqlWriterWorker::moduleDrops;
    using SqlWriterWorker::pendingScripts;
    using SqlWriterWorker::processAccessRecords;
    using SqlWriterWorker::processEndsToClear;
    using SqlWriterWorker::processesWithChangedFlags;
    using SqlWriterWorker::processStatistics;
    using SqlWriterWorker::runningProcesses;
    using SqlWriterWorker::RunningProcessKey;
    using SqlWriterWorker::saveCompromisedProcesses;
    using SqlWriterWorker::saveModuleDrops;
    using SqlWriterWorker::saveProcessAccess;
    using SqlWriterWorker::saveProcessEnds;
    using SqlWriterWorker::saveProcessesFlags;
    using SqlWriterWorker::saveProcessStatistics;
    using SqlWriterWorker::saveProcessSuspiciousModules;
    using SqlWriterWorker::saveScripts;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::suspiciousModules;

    // Appends a record whose row id is `id` and returns its position.
    std::int64_t addRecord(std::int64_t id, bool filteredOut, std::int64_t time) {
        const FileRenameEvent event(nullptr, utils::toTimePoint(time));
        SqlEventRecord& record = eventRecords.emplace_back(
            event, 1, RecordTarget{}, emptyProcessReference(), emptyProcessReference());
        record.id = id;
        record.filteredOut = filteredOut;
        return static_cast<std::int64_t>(eventRecords.size() - 1);
    }
};

// A process with row `id` and an image with row 500 + `id`.
inline std::shared_ptr<ProcessReference> storedProcess(
    std::int64_t id, std::shared_ptr<ProcessReference> parent = nullptr) {
    return std::make_shared<ExistingProcessReference>(id, 0, 1, std::move(parent),
                                                      writer_state_test::moduleWithId(500 + id));
}

// A process whose row was never written.
inline std::shared_ptr<ProcessReference> unstoredProcess() {
    return std::make_shared<ExistingProcessReference>(-1, 0, 1, nullptr, nullptr);
}

}  // namespace process_saving_test
