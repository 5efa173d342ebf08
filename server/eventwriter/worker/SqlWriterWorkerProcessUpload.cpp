// The flush steps that store the batch's processes and where its modules were met: the new
// processes that earned a row (one bulk load into "processes", ids taken locally from the
// process-wide counter; in a flush, on a session of its own beside the events where one can be
// had), the days on which stored processes and their command lines were last used, and the
// seen and loaded modules.

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/PendingProcessUpload.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/SqlDelayedWriters.h"
#include "server/writers/SqlLastUsedCmdLinesWriter.h"

namespace {

// The readers' names of the pid, the times, the image's folder and the working directory come
// last, with the same values as the upload's own names: a trigger that copied them took 0.1 s of
// the 0.24 s load of the mixed stream's 7,144 new processes (slow log).
constexpr const char* kProcessColumns =
    "systemPid,moduleId,clientId,start,stop,parentId,ownerId,flags,fileId,dirId,mountPoint,"
    "status,alarmsResolved,alarmsUnresolved,depth,cmdLineId,realStop,p_last_used,"
    "currDirMountPoint,currDirId,integrityLevel,processId,lnkFileId,lnkDirId,lnkMountPoint,"
    "processUuid,pid,startTime,endTime,imageMountPoint,imageDirId,currentDirMountPoint,"
    "currentDirId";

// The NULL type codes of the bulk serializers, by value kind.
constexpr std::int32_t kNullInt32 = 2;
constexpr std::int32_t kNullInt64 = 3;
constexpr std::int32_t kNullDateTime = 7;
constexpr std::int32_t kNullBinary = 11;

// A missing token becomes 0, so rows carry 0 rather than NULL for an absent directory or file.
// Both the process rows and the module rows rely on this.
std::int32_t tokenId(const std::shared_ptr<PathTokenReference>& token) {
    return token ? token->getId() : 0;
}

void saveToken(const std::shared_ptr<PathTokenReference>& token, dbc::Connection* connection,
               const ISqlStatementsHandler* statements) {
    if (token) {
        token->save(connection, statements);
    }
}

// Counterpart of saveToken for the cleanup step of a failed attempt: once the id is dropped, the
// next attempt has to save the token again instead of reusing an id whose row may have been rolled
// back.
void forgetToken(const std::shared_ptr<PathTokenReference>& token) {
    if (token) {
        token->forgetId();
    }
}

// Returns a ready SQL literal with its quotes included, because it is pasted into the row text as
// it is. A time on 7 March 2024 gives '2024-03-07' in quotes; a time that cannot be turned into a
// calendar date gives the bare word NULL.
std::string quotedDate(utils::TimePoint time) {
    const std::optional<std::tm> day = utils::toTm(time, false);
    return day ? fmt::format("'{:%Y-%m-%d}'", *day) : std::string("NULL");
}

// Without a row, a later flush loads them anew under new ids.
void forgetProcessIds(const std::vector<std::shared_ptr<NewProcessReference>>& processes) {
    for (const auto& process : processes) {
        // -1 is the mark for "no row in the database". The parent column, the last-use step and
        // the loaded modules all test for it, so nothing later refers to an id that was never
        // loaded.
        process->setId(-1);
    }
}

// Up to this many processes' last-use days go in as INSERT rows (two statements of 1,000 at
// most); more are loaded from a data file in one statement.
constexpr std::size_t kInsertedLastUseDays = 2'000;

}  // namespace

// Gathers the new, unstored processes, drops those that earned no row and hands the rest to
// bulkUploadNewProcesses. It then either completes the remaining steps itself or, when the load
// runs on another session, sets processStepsDeferred and leaves storing and finishing until that
// load has been joined.
void SqlWriterWorker::saveNewProcesses() {
    std::vector<std::shared_ptr<NewProcessReference>> candidates;
    candidates.reserve(processCache->processCount());
    std::unordered_set<const ProcessReference*> taken;
    // A process can be both in the cache and among runningProcesses; the set of raw pointers lets
    // it through once, so it gets one id and one row. The insert is tested last, so only
    // references that passed the other checks are remembered.
    const auto consider = [&](const std::shared_ptr<ProcessReference>& reference) {
        if (!reference || !reference->isNew() || reference->isStored() ||
            !taken.insert(reference.get()).second) {
            return;
        }
        if (auto fresh = std::dynamic_pointer_cast<NewProcessReference>(reference)) {
            candidates.push_back(std::move(fresh));
        }
    };
    processCache->forEachProcess(consider);
    // An entry here may hold a reference the cache no longer has, so both places are searched;
    // references seen in the first pass are rejected by the set.
    for (const auto& [key, ended] : runningProcesses) {
        consider(ended.reference);
    }

    const bool filtering = settings_.filterProcessesWithoutEvents;
    // A child of a parent with an alarm mark counts as used even without events of its own. This
    // has to happen before the erase below, which looks at nothing but isUsed.
    if (filtering) {
        for (const auto& candidate : candidates) {
            const auto parent = candidate->parent();
            if (parent && parent->alarmMark() && !candidate->isUsed()) {
                candidate->markUsed();
            }
        }
    }
    const std::size_t candidateCount = candidates.size();
    // A dropped candidate is not marked as stored, so it is considered again in a later flush if
    // it is still reachable then, and can earn its row at that point.
    std::erase_if(candidates, [](const auto& candidate) { return !candidate->isUsed(); });
    const std::size_t filteredOut = candidateCount - candidates.size();
    bool beside = false;

    if (!candidates.empty()) {
        if (filtering) {
            for (const auto& candidate : candidates) {
                // The start, end and parent-start records of a process that now gets a row are let
                // back into the batch. A slot without a position, or with one past the end of
                // eventRecords, is skipped.
                for (const RecordSlot* slot : {&candidate->startRecord, &candidate->endRecord,
                                               &candidate->parentStartRecord}) {
                    if (slot->batchPosition && *slot->batchPosition < eventRecords.size()) {
                        eventRecords[*slot->batchPosition].filteredOut = false;
                    }
                }
            }
        }
        // Ids are dealt out in list order, so sorting by sequence number makes ids rise with it.
        // The cache's own iteration order would otherwise decide them.
        std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return a->sequenceNumber() < b->sequenceNumber();
        });
        beside = bulkUploadNewProcesses(candidates, newProcessesBeside);
    }

    // Logged for both ways of loading. With 10 candidates of which 4 are used, the line reads
    // 6/10.
    logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                 "SqlWriter: {}/{} new processes were filtered out", filteredOut, candidateCount);
    // The rows may not be in the table yet, so the processes must not be marked stored and no
    // last-use update may run against them here. joinNewProcesses does the marking once the load
    // has ended.
    if (beside) {
        processStepsDeferred = true;
        return;
    }
    storeNewProcesses(candidates);
    finishNewProcesses();
}

// Call this only after the load has succeeded: it marks each process stored, and saveNewProcesses
// skips stored references from then on. The day kept for each one is the same day its row holds,
// which lets saveLastUsedProcesses leave out updates that would change nothing.
void SqlWriterWorker::storeNewProcesses(
    const std::vector<std::shared_ptr<NewProcessReference>>& processes) {
    storedProcessDays.reserve(storedProcessDays.size() + processes.size());
    for (const auto& process : processes) {
        storedProcessDays[process] = utils::floorToDay(
            utils::toTimePoint(static_cast<std::int64_t>(process->details()->lastUsed)));
        process->markStored(process->id());
    }
}

// Needs the process rows in place, since the last-use update works on stored rows. The days
// collected by storeNewProcesses are handed over first and cleared after, so an exception in
// between keeps them.
void SqlWriterWorker::finishNewProcesses() {
    // The flag is cleared only when there is a callback to tell; without one it stays set.
    if (newProcessOwners && onUsersChanged) {
        onUsersChanged();
        newProcessOwners = false;
    }
    saveLastUsedProcesses(storedProcessDays);
    storedProcessDays.clear();
}

// Returns a session that is really different from the held one, or null. The connection manager
// may answer with the same connection, which would put two statements on one session, hence the
// pointer comparison. A failure to connect is not an error here: it yields null and the caller
// loads in sequence.
std::shared_ptr<dbc::Connection> SqlWriterWorker::sessionBeside(const dbc::Connection* held) {
    std::shared_ptr<dbc::Connection> session;
    try {
        session = connectionManager->getConnection(1);
    } catch (const dbc::SQLException&) {
    }
    return session.get() != held ? session : nullptr;
}

// Keeps the first connection referenced while asking for a second, so that the two can be
// compared. Null means that no separate session could be had, and the caller falls back to the
// ordinary load.
std::shared_ptr<dbc::Connection> SqlWriterWorker::sessionApart() {
    std::shared_ptr<dbc::Connection> held;
    try {
        held = connectionManager->getConnection(1);
    } catch (const dbc::SQLException&) {
        return nullptr;
    }
    return sessionBeside(held.get());
}

// Waits for the load started by bulkUploadNewProcesses and does nothing if there is none. It only
// marks the processes stored; the owner callback and the last-use days are left to
// finishNewProcesses.
void SqlWriterWorker::joinNewProcesses() {
    if (pendingProcesses == nullptr) {
        return;
    }
    // Moved out first, so pendingProcesses is empty again whichever way this ends, and a second
    // call returns at once.
    const std::unique_ptr<PendingProcessUpload> pending = std::move(pendingProcesses);
    try {
        // get() blocks until the task is done and rethrows here whatever it threw there. In that
        // case the ids go back to -1 before the error travels on, because the rows they name do
        // not exist.
        pending->load.get();
    } catch (...) {
        forgetProcessIds(pending->processes);
        throw;
    }
    storeNewProcesses(pending->processes);
}

// Works in three stages: save the tokens and users the rows refer to, write the rows to a data
// file, load that file. Returns true if the load is still running in the background and must be
// joined, false if the rows are already in. With false the caller marks the processes stored
// itself.
bool SqlWriterWorker::bulkUploadNewProcesses(
    const std::vector<std::shared_ptr<NewProcessReference>>& processes, bool beside) {
    // One call for all of them: a call per process took a connection and its ping each time,
    // 7,144 round trips in a flush of the mixed stream whose tokens were nearly all stored. A
    // failed attempt forgets what every process saved, and the next one finds those rows.
    retrySqlCall(
        [&](dbc::Connection* connection) {
            // The rows contain the ids of these tokens and users, so they must all be saved before
            // writeProcessRows runs; a token without an id would end up in the file that way.
            for (const auto& process : processes) {
                NewProcessDetails& details = *process->details();
                saveToken(details.imagePath.directory, connection, statements);
                saveToken(details.imagePath.file, connection, statements);
                if (details.user) {
                    details.user->save(connection, statements);
                }
                saveToken(details.currentDirectory.directory, connection, statements);
                saveToken(details.linkPath.file, connection, statements);
                saveToken(details.linkPath.directory, connection, statements);
            }
        },
        [&] {
            for (const auto& process : processes) {
                NewProcessDetails& details = *process->details();
                forgetToken(details.imagePath.directory);
                forgetToken(details.imagePath.file);
                if (details.user) {
                    details.user->forgetId();
                }
                forgetToken(details.currentDirectory.directory);
            }
        });

    auto loader = std::make_unique<SqlBulkLoader>(statements, configuration);
    loader->writeDataFile(
        [&](SqlBulkSerializer* serializer) { return writeProcessRows(serializer, processes); });
    // The rows' load on a session of its own, while the flush goes on to the events, whose copy
    // waits for it (the mixed stream's 7,144 new processes took 0.09 s to load, the events
    // 0.16 s, one after the other, slow log). The references keep the ids the file holds
    // meanwhile: the events' rows name them.
    if (std::shared_ptr<dbc::Connection> session =
            beside && statements->getDbmsType() == EDbmsType::MySql ? sessionApart() : nullptr) {
        auto pending = std::make_unique<PendingProcessUpload>();
        // The list is copied because the task outlives this call: joinNewProcesses needs the same
        // processes later to mark them stored or to reset their ids.
        pending->processes = processes;
        pending->loader = std::move(loader);
        pending->load = std::async(
            std::launch::async,
            [this, session, loading = pending->loader.get(), rows = processes.size()] {
                retry.retrySqlTransactionOn(session, [&](dbc::Connection* connection) {
                    loading->loadIntoTable(connection, "processes", 1, rows, kProcessColumns);
                });
            });
        pendingProcesses = std::move(pending);
        return true;
    }
    // Every attempt loads the ids the row writer gave, so the references keep them unless the
    // load failed for good.
    try {
        retrySqlTransaction([&](dbc::Connection* connection) {
            loader->loadIntoTable(connection, "processes", 1, processes.size(), kProcessColumns);
        });
    } catch (const dbc::SQLException&) {
        forgetProcessIds(processes);
        throw;
    }
    return false;
}

// Gives every process its id and writes one row each. The order of the write calls is the
// contract: the values carry no names, so they must follow kProcessColumns position by position,
// 33 per row. A column added, removed or moved there needs the same change here.
bool SqlWriterWorker::writeProcessRows(
    SqlBulkSerializer* serializer,
    const std::vector<std::shared_ptr<NewProcessReference>>& processes) {
    const std::int64_t clientId = node->getId();
    // One call reserves the whole block. If it returns 500 for three processes, they get 500, 501
    // and 502.
    std::int64_t nextId =
        sql_writer_ids::takeProcessIds(static_cast<std::int64_t>(processes.size()));
    // All ids are set before the first row is written, so a child finds its parent's id even if
    // the parent's row comes later in the file.
    for (const auto& process : processes) {
        process->setId(nextId++);
    }
    const std::shared_ptr<dbc::Connection> connection = connectionManager->getConnection(10);
    ISqlLastUsedCmdLinesWriter* lastUsedWriter =
        delayedWriters != nullptr ? delayedWriters->lastUsedCmdLinesWriter() : nullptr;
    std::optional<utils::TimePoint> lastDay;

    for (const auto& process : processes) {
        NewProcessDetails& details = *process->details();
        const utils::TimePoint eventTime =
            utils::toTimePoint(static_cast<std::int64_t>(details.lastUsed));
        // The text is cut before the cache lookup, so the cache key is the text that is inserted.
        // Two long command lines that differ only past the limit share one id.
        if (details.commandLine.get().get().size() > kMaxCommandLineLength) {
            details.commandLine = CommandLine(
                std::wstring(details.commandLine.get().get(), 0, kMaxCommandLineLength));
        }
        std::int64_t commandLineId = 0;
        // Processes of one batch often repeat a command line: the first one inserts it and adds it
        // to the cache, and those after it find it there without a round trip.
        if (const auto cached = processCache->findCommandLine(details.commandLine)) {
            commandLineId = *cached;
        } else {
            const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
                statements->getStatement(ESqlStatement::PROC_INSERT_CMDLINE));
            insert->setWString(0, details.commandLine.get().get());
            setTimePointParameter(insert.get(), 1, eventTime, false);
            insert->setInt(2, 0);
            const std::unique_ptr<dbc::ResultSet> row = insert->executeProcedure();
            if (!row || !row->next()) {
                // Without an id the row cannot be written, as the command line column has no NULL
                // path here; the exception ends the upload before anything is loaded into the
                // table.
                throwSqlWriterError("Failed to insert cmdline");
            }
            commandLineId = row->getInt64(0);
            processCache->addCommandLine(details.commandLine, commandLineId);
        }
        if (lastUsedWriter != nullptr) {
            lastUsedWriter->addLastUsed(commandLineId, eventTime);
        }

        const auto parent = process->parent();
        const auto module = process->imageModule();
        serializer->writeInteger(details.pid, 4, false);
        serializer->writeInteger(module ? module->getId() : 0, 8, false);
        serializer->writeInteger(clientId, 4, false);
        const utils::TimePoint start =
            utils::toTimePoint(static_cast<std::int64_t>(details.startTime));
        // Writes the start and stop times as a pair, and is used twice per row for the two sets of
        // column names. The serializer keeps the last time set, so setDateTime is called only on a
        // change. After a row part with a stop time, the second call has to set the start again.
        const auto writeTimes = [&] {
            if (serializer->lastDateTime() != start) {
                serializer->setDateTime(start);
            }
            serializer->writeDateTime(false);
            if (details.stopTime) {
                const utils::TimePoint stop =
                    utils::toTimePoint(static_cast<std::int64_t>(*details.stopTime));
                if (serializer->lastDateTime() != stop) {
                    serializer->setDateTime(stop);
                }
                serializer->writeDateTime(true);
            } else {
                serializer->writeNull(kNullDateTime);
            }
        };
        writeTimes();
        // A parent that was filtered out or whose load failed has id -1, which must not reach the
        // table as a reference; its children get NULL as parent.
        if (parent && parent->id() != -1) {
            serializer->writeInteger(parent->id(), 8, true);
        } else {
            serializer->writeNull(kNullInt64);
        }
        // No known user is written as -1, unlike the tokens, where absence is 0.
        serializer->writeInteger(details.user ? details.user->id : -1, 4, false);
        serializer->writeInteger(process->flags(), 4, true);
        serializer->writeInteger(tokenId(details.imagePath.file), 4, true);
        serializer->writeInteger(tokenId(details.imagePath.directory), 4, true);
        serializer->writeInteger(details.imagePath.knownPathId, 4, true);
        // These three fill status, alarmsResolved and alarmsUnresolved, which start at zero for a
        // new process.
        serializer->writeInteger(0, 1, true);
        serializer->writeInteger(0, 4, true);
        serializer->writeInteger(0, 4, true);
        serializer->writeInteger(process->depth(), 4, true);
        serializer->writeInteger(commandLineId, 8, false);
        serializer->writeInteger(details.realStop ? 1 : 0, 1, true);
        const utils::TimePoint day = utils::floorToDay(eventTime);
        // The date is set again only when the day changes from the previous row. lastDay starts
        // empty and so differs from any day, which makes the first row set it.
        if (lastDay != day) {
            serializer->setDate(day);
            lastDay = day;
        }
        serializer->writeDate(true);
        serializer->writeInteger(details.currentDirectory.knownPathId, 4, true);
        serializer->writeInteger(tokenId(details.currentDirectory.directory), 4, true);
        if (details.integrityLevel) {
            serializer->writeInteger(*details.integrityLevel, 4, true);
        } else {
            serializer->writeNull(kNullInt32);
        }
        serializer->writeInteger(process->id(), 8, false);
        serializer->writeInteger(tokenId(details.linkPath.file), 4, true);
        serializer->writeInteger(tokenId(details.linkPath.directory), 4, true);
        serializer->writeInteger(details.linkPath.knownPathId, 4, true);
        if (details.processUuid) {
            serializer->writeUuid(details.processUuid->data);
        } else {
            serializer->writeNull(kNullBinary);
        }
        // From here on the values written above are repeated for the second set of names, seven in
        // all; both sets must stay equal when one of them changes.
        serializer->writeInteger(details.pid, 4, false);
        writeTimes();
        serializer->writeInteger(details.imagePath.knownPathId, 4, true);
        serializer->writeInteger(tokenId(details.imagePath.directory), 4, true);
        serializer->writeInteger(details.currentDirectory.knownPathId, 4, true);
        serializer->writeInteger(tokenId(details.currentDirectory.directory), 4, true);
        serializer->endRow();
    }
    return true;
}

// Brings the last-use days of stored processes up to date through a temporary table, then reads
// back which command lines were touched and passes them to the delayed writer. loadedDays holds
// the processes this flush has just stored, with the day their rows already carry.
void SqlWriterWorker::saveLastUsedProcesses(
    const std::unordered_map<std::shared_ptr<ProcessReference>, utils::TimePoint>& loadedDays) {
    std::unordered_map<std::int64_t, utils::TimePoint> lastUsed;
    for (const auto& [process, time] : usedProcesses) {
        // Such a process has no row to update, and its use is left out of the module statistics as
        // well.
        if (process->id() == -1) {
            continue;
        }
        modulesStatistics.recordModuleUse(process->imageModule(), time, process, false);
        // A process the upload just stored holds its day already, and its command line had
        // that day handed on: a row for it would change nothing. The mixed stream's flushes
        // store 7,144 processes each, whose rows cost 0.08 s in four statements. A day that
        // has no date goes in as before.
        const auto loaded = loadedDays.find(process);
        // If the row was stored with 3 May, a use at 14:00 on 3 May floors to the same day and is
        // skipped, while one at 00:10 on 4 May is later and goes in.
        if (loaded != loadedDays.end() && utils::toTm(time, false) &&
            utils::floorToDay(time) <= loaded->second) {
            continue;
        }
        // Several references can carry the same process id; the table gets one row per id, with
        // the latest of their times.
        const auto [entry, inserted] = lastUsed.emplace(process->id(), time);
        if (!inserted && entry->second < time) {
            entry->second = time;
        }
    }
    ISqlLastUsedCmdLinesWriter* lastUsedWriter =
        delayedWriters != nullptr ? delayedWriters->lastUsedCmdLinesWriter() : nullptr;
    // Decided once, outside the retried call, so the file and every attempt agree: 2,000 entries
    // go in as INSERT rows, 2,001 through the file. The file is written once and loaded again by
    // each attempt.
    const bool loaded = lastUsed.size() > kInsertedLastUseDays;
    SqlBulkLoader loader(statements, configuration);
    if (loaded) {
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (const auto& [id, time] : lastUsed) {
                serializer->writeInteger(id, 8, false);
                if (utils::toTm(time, false)) {
                    serializer->setDate(time);
                    serializer->writeDate(true);
                } else {
                    serializer->writeNull(kNullDateTime);
                }
                serializer->endRow();
            }
            return true;
        });
    }
    retrySqlCall([&](dbc::Connection* connection) {
        const std::string tableName = "processesToUpdate_temp";
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting, "processId BIGINT, lastused DATE", statements, connection, tableName, true);
        if (loaded) {
            loader.loadIntoTable(connection, table->name(), 1, lastUsed.size(), "");
        } else {
            std::vector<std::string> rows;
            rows.reserve(lastUsed.size());
            for (const auto& [id, time] : lastUsed) {
                // Gives text such as (7001,'2024-03-07'), or (7001,NULL) for a time without a
                // date.
                rows.push_back(fmt::format("({},{})", id, quotedDate(time)));
            }
            insertTemporaryTableRows(statements, connection, table->name(), rows);
        }
        const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
            statements->getStatement(ESqlStatement::UPDATE_LAST_USED_PROCESSES));
        // On SQL Server this statement is run as a procedure call, on the other databases as a
        // plain update. It has to come before the query below, which asks for the command lines to
        // update.
        if (statements->getDbmsType() == EDbmsType::MsSql) {
            update->executeProcedure();
        } else {
            update->executeUpdate();
        }
        const std::unique_ptr<dbc::PreparedStatement> query = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_LAST_USED_CMDLINES_TO_UPDATE));
        const std::unique_ptr<dbc::ResultSet> commandLines = query->executeQuery();
        while (commandLines && commandLines->next()) {
            const std::int64_t commandLineId = commandLines->getInt64(0);
            // A command line whose time is NULL or cannot be converted counts as used now.
            utils::TimePoint when = utils::systemNow();
            if (!commandLines->isNull(1)) {
                if (const auto time = utils::fromTm(commandLines->getDateTime(1), false)) {
                    when = *time;
                }
            }
            if (lastUsedWriter != nullptr) {
                lastUsedWriter->addLastUsed(commandLineId, when);
            }
        }
    });
    // Reached only when the call above succeeded; if it threw, the entries stay for another
    // attempt.
    usedProcesses.clear();
}

// Records for this client under which path each module was seen. All entries go in as one
// transaction, so a retry starts again from the first entry, and the list is cleared only after
// success.
void SqlWriterWorker::saveSeenModules() {
    const std::uint32_t clientId = static_cast<std::uint32_t>(node->getId());
    retrySqlTransaction([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
            statements->getStatement(ESqlStatement::INSERT_SEEN_MODULE));
        for (const ModulePathEntry& entry : modulePaths) {
            // The module id is bound twice, as parameters 0 and 2, because the statement takes it
            // in two places.
            insert->setInt64(0, entry.module->getId());
            insert->setUInt(1, clientId);
            insert->setInt64(2, entry.module->getId());
            insert->setUInt(3, static_cast<std::uint32_t>(tokenId(entry.path.directory)));
            insert->setUInt(4, static_cast<std::uint32_t>(tokenId(entry.path.file)));
            insert->setUInt(5, entry.path.knownPathId);
            insert->executeUpdate();
        }
    });
    modulePaths.clear();
}

// Loads the batch's module loads into a temporary table and lets one statement carry them over
// from there. When it returns early, loadedModules is left untouched, so the later call still
// finds every record.
void SqlWriterWorker::saveLoadedModules() {
    // Their rows name the new processes by row: while those load beside the events, the flush
    // stores these after them.
    if (processStepsDeferred) {
        return;
    }
    {
        SqlBulkLoader loader(statements, configuration);
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (const LoadedModuleRecord& record : loadedModules) {
                // A process without a row, for example one that was filtered out, cannot be named
                // here, so its module loads are left out.
                if (record.process->id() == -1) {
                    continue;
                }
                serializer->writeInteger(record.module->getId(), 8, false);
                serializer->writeInteger(tokenId(record.path.file), 4, false);
                serializer->writeInteger(tokenId(record.path.directory), 4, false);
                serializer->writeInteger(record.path.knownPathId, 4, false);
                serializer->writeInteger(record.process->id(), 8, false);
                serializer->endRow();
            }
            return true;
        });
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
                reporting,
                "moduleId BIGINT NOT NULL, fileId INT NOT NULL, dirId INT NOT NULL, mountPoint "
                "INT NOT NULL, processId BIGINT NOT NULL",
                statements, connection, "loaded_modules_tmp", true);
            loader.loadIntoTable(connection, table->name(), 1, loadedModules.size(), "");
            // The statement text has a placeholder for the temporary table's name. It is known
            // only at run time, as it comes from the statements handler, which is why the format
            // string goes through fmt::runtime.
            connection->createStatement()->execute(SqlStatement(
                ESqlStatement::INSERT_LOADED_MODULE,
                fmt::format(fmt::runtime(
                                statements->getStatement(ESqlStatement::INSERT_LOADED_MODULE).text),
                            table->name())));
        });
    }
    loadedModules.clear();
}
