// What the visits call to turn an event into references and records: processes and modules
// resolved, records appended with their arrival decision, process ends, script marks and the
// side records of the event kinds that store more than their event row.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/OperationCode.h"

namespace {

// getProcessReference treats these codes apart: a start or an exec skips the search for a running
// process, and a process seen at start-up refuses ended ones. Callers that merely need an event's
// process pass 0, which does neither.
constexpr std::uint8_t kProcessStart = 1;
constexpr std::uint8_t kProcessSeenAtStartUp = 3;
constexpr std::uint8_t kPosixExec = 40;

// The process a WMI call came from: its events promote that process as well as their own.
class RelatedProcessFilter final : public Visitor {
public:
    bool visitWmiExecutionEvent(WmiExecutionEvent* event) override {
        related = event->clientProcess.get();
        return true;
    }
    bool visitWmiQueryEvent(WmiQueryEvent* event) override {
        related = event->clientProcess.get();
        return true;
    }

    // Not owned: it points into the visited event and is valid as long as that event keeps its
    // client process. It stays null for events of other kinds.
    ProcessInfo* related = nullptr;
};

std::wstring dnsAddressText(const utils::IpAddress& address) {
    std::wstring text;
    utils::ipAddressToString(address, text);
    return text;
}

}  // namespace

// Turns a process named by an event into a reference and creates one if none is found, so the
// result is never null. A start or an exec always creates; other codes first ask
// getRunningProcess. The image is resolved before the process, and the parent is searched for but
// never created, so an unknown parent leaves the new process without one.
std::shared_ptr<ProcessReference> SqlWriterWorker::getProcessReference(ProcessInfo* process,
                                                                       const utils::TimePoint& time,
                                                                       ProcessInfo* parent,
                                                                       std::uint8_t operationCode) {
    if (process == nullptr) {
        return emptyProcessReference();
    }
    const auto recordUse = [this, &time](const std::shared_ptr<ProcessReference>& reference) {
        // The map keeps the time of the event handled last for the process, replacing the earlier
        // one without comparing them.
        usedProcesses[reference] = time;
    };
    const bool exec = operationCode == kPosixExec && parent != nullptr;
    std::shared_ptr<ProcessReference> replacedImage;
    if (operationCode == kProcessStart || operationCode == kPosixExec) {
        if (exec) {
            // The replaced image has to be fetched before evictChain runs, since the eviction may
            // remove it from the cache.
            replacedImage = processCache->findProcess(*parent);
        }
        // A start under a known key is a new process: what the cache held for the key is gone.
        processCache->evictChain(static_cast<std::int64_t>(process->startKey));
    } else if (std::shared_ptr<ProcessReference> running =
                   getRunningProcess(process, time, operationCode != kProcessSeenAtStartUp)) {
        recordUse(running);
        return running;
    }
    const PathReference imagePath = getPathReference(process->imagePath);
    // Called for its side effects as well: it notes the module's use and its path, which
    // createNewProcessReference does not do.
    const std::shared_ptr<ModuleReference> image =
        getModuleReference(time, process->umid, process->fakeHash, process->systemProcess,
                           process->imagePath, imagePath, 1);
    std::shared_ptr<ProcessReference> parentReference;
    if (exec) {
        // After an exec the parent is the image that was replaced, taken from the cache alone. If
        // it was not cached, the parent stays null and the database is not asked.
        parentReference = std::move(replacedImage);
    } else if (parent != nullptr) {
        // Ended processes are accepted, because a parent may well have stopped before its child is
        // reported.
        parentReference = getRunningProcess(parent, time, true);
    }
    if (parentReference != nullptr) {
        recordUse(parentReference);
    }
    std::shared_ptr<ProcessReference> reference =
        createNewProcessReference(*process, time, std::move(parentReference), exec);
    modulesStatistics.recordModuleUse(image, time, reference, true);
    return reference;
}

// Resolves the module and records that it was referenced and under which path. The path and its
// reference must describe the same file, as both are used: one to judge the name, the other to be
// stored.
std::shared_ptr<ModuleReference> SqlWriterWorker::getModuleReference(
    const utils::TimePoint& time, const UniqueModuleIdentifier& identifier, bool fakeHashFlag,
    bool systemFlag, const Path& path, const PathReference& pathReference,
    std::int32_t referenceKind) {
    bool created = false;
    std::shared_ptr<ModuleReference> module =
        getOrCreateModule(identifier, fakeHashFlag, systemFlag, pathReference.file, &created);
    modulesStatistics.recordModuleReferenced(module, time);
    if (!path.isEmpty()) {
        // A module the database knows is the main file of a path that is not a temporary copy;
        // the paths of a module first met here are only candidates.
        bool isMainFile = false;
        // For a known module and kind 1, "tool.exe" is a main file and "a1b2.tmp" is not, unless
        // the path uses slashes, where the suffix is not looked at. created is also false for a
        // module queued earlier and still without a row, so its second path can qualify.
        if (referenceKind == 1 && !created) {
            isMainFile = usesSlash(path.knownPathId()) || !isLikelyTempFile(path);
        }
        modulePaths.insert(ModulePathEntry{module, pathReference, isMainFile});
    }
    return module;
}

// For callers that have only the path. Where the path reference is already at hand, the other
// method saves resolving it again.
std::shared_ptr<ModuleReference> SqlWriterWorker::getModuleReferenceForPath(
    const utils::TimePoint& time, const UniqueModuleIdentifier& identifier, bool fakeHashFlag,
    bool systemFlag, const Path& path, std::int32_t referenceKind) {
    const PathReference pathReference = getPathReference(path);
    return getModuleReference(time, identifier, fakeHashFlag, systemFlag, path, pathReference,
                              referenceKind);
}

std::int64_t SqlWriterWorker::addPathEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                                 const PathTargetSpec& target,
                                                 std::shared_ptr<ProcessReference> process,
                                                 std::shared_ptr<ProcessReference> secondProcess) {
    return addEventRecord(event, operationCode,
                          pathTarget(target.category, target.path, target.detail),
                          std::move(process), std::move(secondProcess));
}

// For events that are described by their processes and operation alone; the target stays at its
// defaults.
std::int64_t SqlWriterWorker::addPlainEventRecord(const BaseEvent& event,
                                                  std::uint8_t operationCode,
                                                  std::shared_ptr<ProcessReference> process,
                                                  std::shared_ptr<ProcessReference> secondProcess) {
    return addEventRecord(event, operationCode, RecordTarget{}, std::move(process),
                          std::move(secondProcess));
}

std::int64_t SqlWriterWorker::addNetworkEventRecord(
    const BaseEvent& event, std::uint8_t operationCode, const NetworkTargetSpec& target,
    std::shared_ptr<ProcessReference> process, std::shared_ptr<ProcessReference> secondProcess) {
    return addEventRecord(event, operationCode,
                          networkTarget(target.firstText, target.secondText, target.detail),
                          std::move(process), std::move(secondProcess));
}

// The process is looked up with code 0 while the record gets the event's real code. Passing the
// real code to the lookup could evict a cached process and create a new one.
std::int64_t SqlWriterWorker::addOwnProcessEventRecord(const BaseEvent& event,
                                                       const PathTargetSpec& target) {
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event.process.get(), event.timestamp, nullptr, 0);
    return addPathEventRecord(event, getOperationCode(event), target, std::move(process));
}

// Notes the end of a process whose end event is already queued at the given position. If the
// process still waits to be stored, the end is written into its pending details; in either case it
// enters runningProcesses, where getRunningProcess finds it later in the batch.
void SqlWriterWorker::addProcessEnd(std::int64_t position,
                                    const std::shared_ptr<ProcessReference>& process,
                                    std::int32_t endKind) {
    // The position must come from an append to the current queue; at() throws for any other number
    // outside it.
    SqlEventRecord& record = eventRecords.at(static_cast<std::size_t>(position));
    bool stored = true;
    // A reference that is not new comes from a row and so counts as stored. A new one counts as
    // stored once its row has been written.
    if (process->isNew()) {
        stored = process->isStored();
    }
    if (auto* pendingPointer = dynamic_cast<NewProcessReference*>(process.get());
        pendingPointer != nullptr && !stored) {
        NewProcessReference& pending = *pendingPointer;
        if (pending.details() != nullptr) {
            pending.details()->stopTime =
                static_cast<std::uint64_t>(record.event->timestamp.time_since_epoch().count());
            pending.details()->realStop = endKind != 0;
            // The end now lies in this batch, so a position carried over from an earlier one no
            // longer applies and is cleared.
            pending.endRecord.batchPosition = static_cast<std::size_t>(position);
            pending.endRecord.carryOverPosition.reset();
            // The start may not be in this batch, or its position may lie outside the queue; then
            // the end keeps its own decision. With a start at 4 that was filtered out and an end
            // at 9, record 9 becomes filtered out too.
            if (pending.startRecord.batchPosition &&
                *pending.startRecord.batchPosition < eventRecords.size()) {
                // The end is stored exactly when the start is.
                record.filteredOut = eventRecords[*pending.startRecord.batchPosition].filteredOut;
            }
        }
    }
    const ProcessInfo* ended = record.event->process.get();
    RunningProcessKey key;
    // An end event without a process is still entered, under the default key.
    if (ended != nullptr) {
        key.startKey = static_cast<std::int64_t>(ended->startKey);
        key.uuid = ended->uuid;
    }
    // endKind and stored are kept as they are now. An endKind of 0 later tells getRunningProcess
    // that the process did not really stop.
    runningProcesses.emplace(key, EndedProcess{process, record.event->timestamp, endKind, stored});
}

// Keeps one script entry per process, for processes flagged by markScriptExecuted. The process
// must not be null, since its flags are read at once.
void SqlWriterWorker::addPendingScript(const std::shared_ptr<ProcessReference>& process,
                                       const std::shared_ptr<ProcessReference>& secondProcess,
                                       std::wstring_view text) {
    if ((process->flags() & ProcessReference::kRanScript) == 0) {
        return;
    }
    const auto [entry, inserted] =
        pendingScripts.try_emplace(process, PendingScript{secondProcess, std::wstring(text)});
    if (inserted) {
        return;
    }
    // The first text that is not empty wins. The entry made by markScriptExecuted has no text, so
    // a later "a.ps1" fills it, and a "b.ps1" after that changes nothing. The second process is
    // filled by the same rule but separately, so the two may come from different events.
    if (entry->second.text.empty() && !text.empty()) {
        entry->second.text = std::wstring(text);
    }
    if (entry->second.secondProcess == nullptr && secondProcess != nullptr) {
        entry->second.secondProcess = secondProcess;
    }
}

// Sets the decision of a record and promotes the processes it names. Promotion is one way:
// filtering a record out later does not take back an earlier markUsed.
void SqlWriterWorker::setEventFilteredOut(SqlEventRecord& record, bool filteredOut) {
    if (record.filteredOut != filteredOut) {
        record.filteredOut = filteredOut;
    }
    // With the process filter off, every event promotes its processes. With it on, only an event
    // that is kept does, so a process with nothing but dropped events stays unused.
    const bool promotes = !settings_.filterProcessesWithoutEvents || !filteredOut;
    if (promotes) {
        for (const std::shared_ptr<ProcessReference>& named :
             {record.process, record.secondProcess}) {
            if (named != nullptr) {
                named->markUsed();
            }
        }
    }
    // The visitor finds a client process for the two WMI event kinds; for the rest related stays
    // null and the step below is skipped.
    RelatedProcessFilter filter;
    record.event->accept(filter);
    if (filter.related != nullptr) {
        // Resolved even when it earns nothing, so that later events of the client find it.
        const std::shared_ptr<ProcessReference> client =
            getProcessReference(filter.related, record.event->timestamp, nullptr, 0);
        if (promotes) {
            client->markUsed();
        }
    }
}

// Links a further module to an event that is already queued; eventIndex is the position returned
// when its record was appended.
void SqlWriterWorker::addAdditionalModuleEvent(std::uint64_t eventIndex,
                                               const std::shared_ptr<ModuleReference>& module,
                                               const utils::TimePoint& time, bool fakeHash) {
    additionalModuleEvents.push_back(AdditionalModuleEventRecord{eventIndex, module, fakeHash});
    modulesStatistics.recordModuleSeen(module, time);
}

// Sets the flag that addPendingScript requires, so for a process without it this call has to come
// first.
void SqlWriterWorker::markScriptExecuted(const BaseEvent& event) {
    if (event.process == nullptr) {
        // The shared empty reference stands for every event without a process: it takes no
        // flags.
        return;
    }
    const std::shared_ptr<ProcessReference> process =
        getProcessReference(event.process.get(), event.timestamp, nullptr, 0);
    process->addFlags(ProcessReference::kRanScript);
    // try_emplace leaves an existing entry alone; a plain assignment would wipe a script text that
    // was already collected.
    pendingScripts.try_emplace(process, PendingScript{});
    processesWithChangedFlags.insert(process);
}

// Reads the stored count the first time an exclusion is met and keeps it. This goes around
// retrySqlCall, so an exception from the connection or the query reaches the caller.
void SqlWriterWorker::loadExclusionHitCount(std::int32_t exclusionId) {
    if (exclusionHits.contains(exclusionId)) {
        return;
    }
    // One attempt: a hit count is a figure for the console, not worth holding the batch for.
    const std::shared_ptr<dbc::Connection> connection = connectionManager->getConnection(10);
    const auto statement = connection->prepareStatement(
        statements->getStatement(ESqlStatement::GET_DISABLED_EXCLUSIONS_HITCOUNT));
    statement->setInt(0, exclusionId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // Without a row no entry is made, so the next call for the same exclusion asks the database
    // again.
    if (rows != nullptr && rows->next()) {
        exclusionHits[exclusionId].hitCount = rows->getInt64(0);
    }
}

// Flattens one DNS answer into a side record tied to its event by index, with the position the
// caller gives it.
void SqlWriterWorker::addDnsReply(std::uint64_t eventIndex, const DnsReplyValue& reply,
                                  std::uint16_t position) {
    DnsReplyEventRecord record;
    record.eventIndex = eventIndex;
    record.position = position;
    std::visit(
        [&record](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, IpV4DnsReply>) {
                record.text = dnsAddressText(utils::IpAddress(value.address));
                // Address answers get their type here: 1 is the DNS number of an A record, and 28
                // below that of an AAAA record. The other kinds bring their own number.
                record.recordType = 1;
            } else if constexpr (std::is_same_v<Value, IpV6DnsReply>) {
                record.text = dnsAddressText(utils::IpAddress(value.address));
                record.recordType = 28;
            } else if constexpr (std::is_same_v<Value, TxtDnsReply>) {
                record.text = value.name;
                record.recordType = value.recordType;
            } else {
                // Any remaining kind is stored by its type number without text. An alternative
                // that has no recordType member would fail to compile here.
                record.recordType = value.recordType;
            }
        },
        static_cast<const DnsReplyValue::variant&>(reply));
    dnsReplies.push_back(std::move(record));
}

// The event row carries no target; the data goes into a side record instead.
void SqlWriterWorker::addUserEventData(const BaseEvent& event, UserEventData data) {
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event.process.get(), event.timestamp, nullptr, 0);
    // The record has to be appended first, because its position is what ties the data to the
    // event. It is an index and never negative, so the cast below keeps its value.
    const std::int64_t position =
        addPlainEventRecord(event, getOperationCode(event), std::move(process));
    userEventData.push_back(
        UserEventDataRecord{static_cast<std::uint64_t>(position), std::move(data)});
}
