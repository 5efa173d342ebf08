// The worker's process references and its record queue: running processes found through the
// process cache, the batch's ended processes and the database; new processes; the records
// appended during a batch.

#include <algorithm>
#include <memory>
#include <utility>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"

namespace {

// A reference without an image module counts as no match, so an ended process whose image is
// unknown is not handed out for another one.
bool processImageMatches(const ProcessReference& reference, const ProcessInfo& process) {
    const std::shared_ptr<ModuleReference> image = reference.imageModule();
    return image != nullptr && image->identifier().matches(process.umid);
}

template <typename T, typename... Args>
std::shared_ptr<T> makeTrackedProcess(Args&&... args) {
    return std::allocate_shared<T>(hvalloc::track::LoggingAllocator<T, T>(),
                                   std::forward<Args>(args)...);
}

// Columns of both process lookups.
enum ProcessColumn : int {
    // One set of indexes reads the rows of either lookup, so both statements have to return their
    // columns in this order. Column 1 is not read here.
    kProcessIdColumn = 0,
    kParentIdColumn = 2,
    kDepthColumn = 3,
    kRealStopColumn = 4,
    kFlagsColumn = 5,
    kEndTimeColumn = 6,
};

}  // namespace

// Tries the cache, then the ends noted in this batch, then the database, and returns null when
// none of them has the process; nothing is created here. With acceptEnded false, a database row
// whose process really ended is refused. A process found to be compromised passes that state on to
// the caller's ProcessInfo, on a cache hit and on a database hit alike.
std::shared_ptr<ProcessReference> SqlWriterWorker::getRunningProcess(ProcessInfo* process,
                                                                     const utils::TimePoint&,
                                                                     bool acceptEnded) {
    // A cache hit is returned whatever acceptEnded says; the flag matters for the two later
    // sources.
    if (std::shared_ptr<ProcessReference> cached = processCache->findProcess(*process)) {
        ++cacheStats->runningProcessHits;
        if ((cached->flags() & ProcessReference::kCompromised) != 0) {
            process->setCompromiseState(1);
        }
        return cached;
    }
    // The range is used again inside the database call below, so runningProcesses must not lose
    // entries of this key in between.
    const auto ended = runningProcesses.equal_range(
        RunningProcessKey{static_cast<std::int64_t>(process->startKey), process->uuid});
    if (acceptEnded) {
        // The walk goes from the back of the range, so where several ends share the key, the last
        // matching one wins. ended.second is one past the range, hence the decrement before the
        // first access.
        for (auto entry = ended.second; entry != ended.first;) {
            --entry;
            if (processImageMatches(*entry->second.reference, *process)) {
                return entry->second.reference;
            }
        }
    }
    // The image row is needed for the lookup by start data and for the reference built from the
    // row. An id of -1 marks a module that is still waiting to be stored. This exit comes before
    // the miss counter, so such a call counts as neither hit nor miss.
    const std::shared_ptr<ModuleReference> image = getModuleByHash(process->umid);
    if (image == nullptr || image->getId() == -1) {
        // A process whose image has no row cannot have a row either.
        return nullptr;
    }
    ++cacheStats->runningProcessMisses;
    std::shared_ptr<ProcessReference> result;
    retrySqlCall([&](dbc::Connection* connection) {
        // The call may run more than once; a result left by an earlier attempt must not survive
        // into the next.
        result.reset();
        const std::int32_t clientId = node->getId();
        std::unique_ptr<dbc::ResultSet> rows;
        if (process->uuid) {
            const auto byUuid = connection->prepareStatement(
                statements->getStatement(ESqlStatement::GET_LAST_PROCESS_INFO_BY_UUID));
            // A nil uuid is bound as NULL, while a process with no uuid at all skips this lookup
            // and goes straight to the one by start data.
            if (process->uuid->is_nil()) {
                byUuid->setNullBinary(0);
            } else {
                dbc::bindParameter(byUuid, 0, *process->uuid);
            }
            byUuid->setInt(1, clientId);
            rows = byUuid->executeQuery();
            // Dropping an empty result makes the null test below cover both cases: no uuid to ask
            // with, and a uuid that found no row.
            if (rows != nullptr && !rows->next()) {
                rows.reset();
            }
        }
        if (rows == nullptr) {
            const auto byStart = connection->prepareStatement(
                statements->getStatement(ESqlStatement::GET_LAST_PROCESS_INFO));
            byStart->setUInt(0, process->pid);
            byStart->setInt(1, clientId);
            byStart->setInt64(2, image->getId());
            dbc::bindParameter(byStart, 3, utils::toTimePoint(process->startTime));
            // The bound value is one less than the process's depth: a depth of 3 binds 2. The cast
            // comes before the subtraction, so a depth of 0 gives -1 and cannot wrap around.
            byStart->setInt(4, static_cast<std::int32_t>(process->depth()) - 1);
            rows = byStart->executeQuery();
            if (rows == nullptr || !rows->next()) {
                return;
            }
        }
        ++cacheStats->retrievedFromDb;
        const std::int64_t rowId = rows->getInt64(kProcessIdColumn);
        const bool reallyEnded = rows->getInt(kRealStopColumn) != 0;
        // The caller wants a process that still runs. The row may say that it ended, or the batch
        // may hold an end the row does not show yet, so both are checked.
        if (!acceptEnded) {
            if (reallyEnded) {
                return;
            }
            for (auto entry = ended.first; entry != ended.second; ++entry) {
                const std::int64_t endedId = entry->second.reference->id();
                // An endKind of 0 is not a real stop and does not rule the row out. An id of -1
                // means the ended process has no row, so it cannot be the one just read.
                if (entry->second.endKind != 0 && endedId != -1 && endedId == rowId) {
                    return;
                }
            }
        }
        auto parent = makeTrackedProcess<ParentProcessReference>(
            rows->isNull(kParentIdColumn) ? -1 : rows->getInt64(kParentIdColumn));
        result = makeTrackedProcess<ExistingProcessReference>(
            rowId, static_cast<std::uint32_t>(rows->getInt(kFlagsColumn)),
            rows->getInt(kDepthColumn), std::move(parent), image);
        if (reallyEnded) {
            // Handed out uncached: each later event of the process asks again.
            return;
        }
        processCache->addProcess(*process, result);
        // A row with an end time but no real stop belongs to a process that turned out to be still
        // running, so its end is noted for clearing. Really ended rows have returned above and
        // keep theirs.
        if (!rows->isNull(kEndTimeColumn)) {
            processEndsToClear.insert(result);
        }
    });
    if (result != nullptr && (result->flags() & ProcessReference::kCompromised) != 0) {
        process->setCompromiseState(1);
    }
    return result;
}

// Builds the reference of a process that has no row yet and puts it in the cache, so the next
// lookup of the same process finds it. It does not check for an existing entry;
// getProcessReference evicts or searches first.
std::shared_ptr<ProcessReference> SqlWriterWorker::createNewProcessReference(
    ProcessInfo& process, const utils::TimePoint& time, std::shared_ptr<ProcessReference> parent,
    bool posixExec) {
    NewProcessDetailsPtr details = makeNewProcessDetails();
    details->lastUsed = static_cast<std::uint64_t>(time.time_since_epoch().count());
    details->pid = process.pid;
    details->imagePath = getPathReference(process.imagePath);
    // When getProcessReference is the caller, it has already resolved this module, so this call
    // finds it in the index and creates no second one.
    const std::shared_ptr<ModuleReference> image = getOrCreateModule(
        process.umid, process.fakeHash, process.systemProcess, details->imagePath.file);
    details->user = getUserReference(process.owner);
    details->commandLine = process.commandLine;
    details->currentDirectory = getPathReference(process.currentDirPath);
    if (process.integrityLevel) {
        details->integrityLevel = static_cast<std::int32_t>(*process.integrityLevel);
    }
    details->startTime = static_cast<std::uint64_t>(process.startTime);
    details->linkPath = getPathReference(process.lnkPath);
    details->processUuid = process.uuid;
    // With the filter on, a new process starts as unused and has to be promoted by markUsed, which
    // setEventFilteredOut calls. With the filter off it counts as used from the start.
    const bool used = !settings_.filterProcessesWithoutEvents;
    const std::uint64_t sequence = processCache->nextSequenceNumber();
    std::shared_ptr<ProcessReference> reference;
    if (posixExec) {
        reference = makeTrackedProcess<NewPosixExecProcessReference>(
            process, std::move(parent), image, std::move(details), used, sequence);
    } else {
        reference = makeTrackedProcess<NewProcessReference>(process, std::move(parent), image,
                                                            std::move(details), used, sequence);
    }
    processCache->addProcess(process, reference);
    return reference;
}

// Widens the short target form: category and detail are carried over, and the other fields of
// RecordTarget keep their defaults.
std::int64_t SqlWriterWorker::addEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                             RecordTargetSpec target,
                                             std::shared_ptr<ProcessReference> process,
                                             std::shared_ptr<ProcessReference> secondProcess) {
    RecordTarget full;
    full.category = target.category;
    full.detail = target.detail;
    return addEventRecord(event, operationCode, std::move(full), std::move(process),
                          std::move(secondProcess));
}

std::int64_t SqlWriterWorker::addEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                             RecordTarget target,
                                             std::shared_ptr<ProcessReference> process,
                                             std::shared_ptr<ProcessReference> secondProcess) {
    // Taken before the append, so it is the index of the new record: with 7 records queued, the
    // event becomes number 7. Side records and addProcessEnd refer to the event by this number.
    const auto position = static_cast<std::int64_t>(eventRecords.size());
    if (secondProcess == nullptr) {
        secondProcess = emptyProcessReference();
    }
    // emplace_back leaves the queue as it was when building the record throws.
    SqlEventRecord& record = eventRecords.emplace_back(
        event, operationCode, std::move(target), std::move(process), std::move(secondProcess));
    // The arrival decision: older than the threshold is dropped whatever the switches say.
    const std::int64_t time = event.timestamp.time_since_epoch().count();
    // The newest time seen advances even for an event that is then dropped. With a threshold of
    // 1000 switched on, an event at 999 is dropped, and one at 1000 is kept unless its operation
    // is filtered out.
    eventsThreshold.latest = std::max(eventsThreshold.latest, time);
    // The record is already queued and is changed in place, so nothing called from here may append
    // to eventRecords while the reference is in use.
    setEventFilteredOut(record, (eventsThreshold.enabled && time < eventsThreshold.threshold) ||
                                    isOperationFilteredOut(operationCode));
    return position;
}
