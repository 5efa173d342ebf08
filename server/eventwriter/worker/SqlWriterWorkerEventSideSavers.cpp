// The additional data of single events that their own tables hold: script triggers, shadow
// copy deletions, WMI persistence and method calls, services, scheduled tasks and USB mounts.
// One prepared statement per side record, after event saving gave the events their ids.
//
// A side record leaves its queue as soon as its rows are written. A flush that fails part way
// keeps the queues for the next one, and several of these tables refuse a second row of one
// event: handing them the written records again would fail every later flush.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/eventwriter/worker/ProcessReference.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Longer names are cut to this many characters before they are bound, so two WMI names that agree
// in their first 768 characters are looked up with the same text and get the same id.
constexpr std::size_t kMaxWmiNameLength = 768;
constexpr std::size_t kMaxAmsiNameLength = 768;
constexpr std::size_t kMaxTaskArgumentsLength = 16384;

// Events without a process reference get -1, so the callers can bind a plain number and need no
// NULL case for this column.
std::int64_t processId(const std::shared_ptr<ProcessReference>& process) {
    return process ? process->id() : -1;
}

// An absent text becomes NULL and stays distinct from an empty one, which is bound as an empty
// string. Passing std::wstring::npos as maxLength keeps the whole text, because substr limits the
// count to what is there; starting at position 0 is valid for an empty string too, so no text
// makes it throw.
void setOptionalWString(dbc::PreparedStatement* statement, int index,
                        const std::optional<std::wstring>& text, std::size_t maxLength) {
    if (text) {
        statement->setWString(index, std::wstring_view(*text).substr(0, maxLength));
    } else {
        statement->setNull(index);
    }
}

// Zero is bound as a number here; NULL is kept for the empty optional. A caller that uses a marker
// value such as -1 has to turn it into an empty optional first, as saveWmiPersistenceEvents does.
void setOptionalInt(dbc::PreparedStatement* statement, int index,
                    const std::optional<std::int32_t>& value) {
    if (value) {
        statement->setInt(index, *value);
    } else {
        statement->setNull(index);
    }
}

// The statement with the two parameters every side row starts with: the event's id and time.
std::unique_ptr<dbc::PreparedStatement> prepareEventInsert(dbc::Connection* connection,
                                                           const ISqlStatementsHandler* statements,
                                                           ESqlStatement id,
                                                           const SqlEventRecord& record) {
    // Parameter indexes count from 0, so the callers go on binding at index 2. They call this
    // inside their retried lambda, so that every attempt fills a statement made on the connection
    // it was handed.
    auto insert = connection->prepareStatement(statements->getStatement(id));
    insert->setInt64(0, record.id);
    setTimePointParameter(insert.get(), 1, record.event->timestamp, false);
    return insert;
}

}  // namespace

// Writes each side record of `queue` whose event is stored, front first, and drops it once
// written; records of filtered-out events are dropped unwritten.
template <typename Record, typename Write>
void saveSideRecords(SqlEventRecords& events, SqlWriterBatchQueue<Record>& queue, Write write) {
    // An exception from write leaves the loop before pop_front, so the failed record stays at the
    // front and the next flush starts with it, while the records before it are already gone. The
    // record is passed on as a mutable reference, so a writer that needs several statements can
    // note in it how far it got.
    while (!queue.empty()) {
        Record& side = queue.front();
        SqlEventRecord& record = events[side.eventIndex];
        // An id of -1 means the event has no stored row that a side record could point to. Such a
        // record is dropped as well: keeping it would hold up those queued behind it.
        if (!record.filteredOut && record.id != -1) {
            write(record, side);
        }
        queue.pop_front();
    }
}

// Sends the text, cut to maxLength, and returns the first column of the first row. Finding no row
// is not an error here, unlike in getWmiStringId: the result is then empty and the caller decides
// what to bind. It runs its own retried call, so it is used before the insert's retried call, not
// within it.
std::optional<std::int32_t> SqlWriterWorker::tryGetStringId(ESqlStatement statement,
                                                            std::uint64_t maxLength,
                                                            std::wstring_view text) {
    std::optional<std::int32_t> id;
    retrySqlCall([&](dbc::Connection* connection) {
        // Each attempt starts empty, so a value left by an attempt that failed late cannot be
        // returned when the repeated one finds no row.
        id.reset();
        const auto call = connection->prepareStatement(statements->getStatement(statement));
        call->setWString(0, text.substr(0, maxLength));
        call->setInt(1, -1);
        const auto rows = call->executeQuery();
        if (rows != nullptr && rows->next()) {
            id = rows->getInt(0);
        }
    });
    return id;
}

// Works on the caller's connection, so the lookup is part of the same retried call as the insert
// that needs the id. Without a row it raises an error before that insert is executed, so no row is
// written with a made-up id.
std::int32_t SqlWriterWorker::getWmiStringId(dbc::Connection* connection, std::wstring_view text,
                                             int kind) {
    // Kind 0 selects the name statement and the 768 character limit; any other kind selects the
    // text statement and sends the full text. A command line of 1000 characters goes out whole
    // with kind 1, but would lose its last 232 characters with kind 0. Both choices test the same
    // value and have to stay in step.
    const auto call = connection->prepareStatement(statements->getStatement(
        kind == 0 ? ESqlStatement::GET_WMI_STRING_ID : ESqlStatement::GET_WMI_TEXT_ID));
    call->setWString(0, kind == 0 ? text.substr(0, kMaxWmiNameLength) : text);
    call->setInt(1, 0);
    const auto rows = call->executeQuery();
    if (rows == nullptr || !rows->next()) {
        throwSqlWriterError("Failed to normalize WMI string");
    }
    return rows->getInt(0);
}

void SqlWriterWorker::saveWmiExecutionEvents() {
    saveSideRecords(
        eventRecords, wmiExecutions,
        [this](const SqlEventRecord& record, const WmiExecutionRecord& side) {
            // The lookups and the insert share one retried call. If the insert fails, a retry
            // fetches all the ids again on the connection of the new attempt rather than reusing
            // earlier ones.
            retrySqlCall([&](dbc::Connection* connection) {
                const auto insert = prepareEventInsert(
                    connection, statements, ESqlStatement::INSERT_WMI_EXECUTION_EVENTS, record);
                insert->setInt(2, getWmiStringId(connection, side.className, 0));
                insert->setInt(3, getWmiStringId(connection, side.methodName, 0));
                // The command line is the one value here that goes through the text lookup, which
                // does not shorten it.
                insert->setInt(4, getWmiStringId(connection, side.commandLine, 1));
                insert->setBoolean(5, side.isLocal);
                insert->setInt64(6, processId(side.clientProcess));
                insert->setInt(7, getWmiStringId(connection, side.clientMachineName, 0));
                // An insert can reach the database and still be reported as failed, for instance
                // when the connection drops before the answer. The repeated insert then meets its
                // own row; accepting that duplicate lets the record leave the queue.
                callIgnoringDuplicateEntry([&] { insert->executeUpdate(); });
            });
        });
}

void SqlWriterWorker::saveWmiPersistenceEvents() {
    saveSideRecords(
        eventRecords, wmiPersistence,
        [this](const SqlEventRecord& record, const WmiPersistenceRecord& side) {
            retrySqlCall([&](dbc::Connection* connection) {
                const auto insert = prepareEventInsert(
                    connection, statements, ESqlStatement::INSERT_WMI_PERSISTENCE_EVENTS, record);
                // A missing user and a user whose id is still -1 both end up as NULL, so -1 never
                // reaches the column.
                const std::int32_t userId = side.triggeringUser ? side.triggeringUser->id : -1;
                setOptionalInt(insert.get(), 2,
                               userId == -1 ? std::nullopt : std::optional<std::int32_t>(userId));
                insert->setInt(3, getWmiStringId(connection, side.eventFilterName, 0));
                insert->setInt(4, getWmiStringId(connection, side.query, 0));
                insert->setInt(5, getWmiStringId(connection, side.eventConsumerName, 0));
                insert->setInt(6, getWmiStringId(connection, side.handler, 0));
                callIgnoringDuplicateEntry([&] { insert->executeUpdate(); });
            });
        });
}

void SqlWriterWorker::saveVolumeShadowCopyDeleteEventsData() {
    saveSideRecords(eventRecords, shadowCopyDeletions,
                    [this](const SqlEventRecord& record, const VolumeShadowCopyDeleteRecord& side) {
                        retrySqlCall([&](dbc::Connection* connection) {
                            const auto insert =
                                connection->prepareStatement(statements->getStatement(
                                    ESqlStatement::INSERT_VOLUME_SHADOW_COPY_DELETE_EVENT));
                            // The same id and time that prepareEventInsert binds for the other
                            // tables are bound by hand here, so a change to that leading pair has
                            // to be made in this place too.
                            insert->setInt64(0, record.id);
                            setTimePointParameter(insert.get(), 1, record.event->timestamp, false);
                            setUuidParameter(insert.get(), 2, side.shadowId, true);
                            insert->setWString(3, side.snapshotDeviceObject);
                            insert->setWString(4, side.originalVolumeName);
                            insert->setWString(5, side.originatingMachine);
                            insert->setWString(6, side.serviceMachine);
                            insert->setWString(7, side.providerName);
                            insert->executeUpdate();
                        });
                    });
}

void SqlWriterWorker::saveWinServicesActivityEvents() {
    saveSideRecords(eventRecords, servicesActivity,
                    [this](const SqlEventRecord& record, const WinServicesActivityRecord& side) {
                        // The values go straight into the row without any id lookup, so a retry
                        // has only this one insert to repeat.
                        retrySqlCall([&](dbc::Connection* connection) {
                            const auto insert = prepareEventInsert(
                                connection, statements,
                                ESqlStatement::INSERT_WIN_SERVICES_ACTIVITY_EVENTS, record);
                            insert->setWString(2, side.serviceName);
                            insert->setInt(3, side.serviceType);
                            insert->setInt(4, side.serviceLoadType);
                            callIgnoringDuplicateEntry([&] { insert->executeUpdate(); });
                        });
                    });
}

void SqlWriterWorker::saveWinScheduledTaskEvents() {
    saveSideRecords(
        eventRecords, scheduledTasks,
        [this](const SqlEventRecord& record, const WinScheduledTaskRecord& side) {
            retrySqlCall([&](dbc::Connection* connection) {
                const auto insert =
                    prepareEventInsert(connection, statements,
                                       ESqlStatement::INSERT_WIN_SCHEDULED_TASK_EVENTS, record);
                insert->setWString(2, side.taskName);
                insert->setWString(3, side.taskLocation);
                insert->setInt(4, side.isEnabled);
                // The boundary is a 64-bit value, which setOptionalInt with its 32-bit parameter
                // could not carry, so its NULL case is spelled out.
                if (side.boundary) {
                    insert->setInt64(5, *side.boundary);
                } else {
                    insert->setNull(5);
                }
                // Each optional part is bound on its own, so a task with arguments but no working
                // directory gets a text at index 6 and NULL at index 7. Only the arguments have a
                // length limit; npos leaves the directory as it is.
                setOptionalWString(insert.get(), 6, side.arguments, kMaxTaskArgumentsLength);
                setOptionalWString(insert.get(), 7, side.workingDirectory, std::wstring::npos);
                if (side.comHandler) {
                    setUuidParameter(insert.get(), 8, *side.comHandler, false);
                } else {
                    // The UUID column takes the binary form of NULL, as the hash columns in
                    // saveAmsiTriggerEventsData do, not the plain setNull used for the numbers and
                    // texts above.
                    insert->setNullBinary(8);
                }
                callIgnoringDuplicateEntry([&] { insert->executeUpdate(); });
            });
        });
}

void SqlWriterWorker::saveUSBMountEventsData() {
    saveSideRecords(
        eventRecords, usbMounts, [this](const SqlEventRecord& record, USBMountRecord& side) {
            // One mount needs a mount row, the interface ids and the mapping rows, each step in
            // its own retried call. The flag is set only after the first call has returned, so
            // when a later step fails, the next flush goes past the mount insert instead of adding
            // a second row for the event.
            if (!side.mountWritten) {
                retrySqlCall([&](dbc::Connection* connection) {
                    const auto insert = prepareEventInsert(
                        connection, statements, ESqlStatement::INSERT_USB_MOUNT_EVENT, record);
                    insert->setWString(2, side.deviceName);
                    insert->setWString(3, side.className);
                    if (side.vendorAndProduct) {
                        // The upper 32 bits go to index 4 and the lower 32 bits to index 5:
                        // 0x0000123400005678 is split into 0x1234 and 0x5678. Without a value both
                        // columns are NULL together.
                        insert->setUInt(4,
                                        static_cast<std::uint32_t>(*side.vendorAndProduct >> 32));
                        insert->setUInt(5, static_cast<std::uint32_t>(*side.vendorAndProduct));
                    } else {
                        insert->setNull(4);
                        insert->setNull(5);
                    }
                    setOptionalWString(insert.get(), 6, side.bluetoothAddress, std::wstring::npos);
                    insert->executeUpdate();
                });
                side.mountWritten = true;
            }
            // The ids are not kept in the record. A later flush runs the lookups for all its
            // interfaces again, and interfacesMapped alone tells where the mapping has to go on.
            std::vector<std::int64_t> interfaceIds;
            retrySqlCall([&](dbc::Connection* connection) {
                // A retry walks all interfaces from the start. Without the clearing, an attempt
                // that failed after two of three ids would leave five entries behind, and the
                // first two interfaces would be mapped twice.
                interfaceIds.clear();
                for (const USBDeviceInfo::InterfaceInfo& entry : side.interfaces) {
                    const auto call = connection->prepareStatement(
                        statements->getStatement(ESqlStatement::INSERT_AND_GET_USB_INTERFACE_ID));
                    call->setWString(0, entry.name);
                    call->setWString(1, entry.path);
                    call->setInt(2, 0);
                    const auto rows = call->executeQuery();
                    if (rows != nullptr && rows->next()) {
                        interfaceIds.push_back(rows->getInt64(0));
                    }
                }
            });
            retrySqlCall([&](dbc::Connection* connection) {
                const auto insert = connection->prepareStatement(
                    statements->getStatement(ESqlStatement::INSERT_USB_EVENT_TO_INTERFACE_MAPPING));
                // The counter lives in the record and grows only after a row is written, so
                // retries and later flushes resume at the failed row. With three ids and a failure
                // on the second insert it stands at 1, and the next attempt begins with
                // interfaceIds[1]. This relies on the ids being collected in the order of
                // side.interfaces.
                for (; side.interfacesMapped < interfaceIds.size(); ++side.interfacesMapped) {
                    insert->setInt64(0, record.id);
                    insert->setInt64(1, interfaceIds[side.interfacesMapped]);
                    insert->executeUpdate();
                }
            });
        });
}

void SqlWriterWorker::saveAmsiTriggerEventsData() {
    saveSideRecords(
        eventRecords, amsiScriptRecords,
        [this](const SqlEventRecord& record, AmsiScriptRecord& side) {
            // A record without pieces, or with all of them written, needs no row, so it returns
            // before the name lookups and saveSideRecords drops it.
            if (side.piecesWritten >= side.pieces.size()) {
                return;
            }
            // An empty name skips the query and is bound as NULL later. Both ids are fetched once
            // per record and shared by the rows of all its pieces.
            const std::optional<std::int32_t> applicationId =
                side.scriptAppName.empty()
                    ? std::nullopt
                    : tryGetStringId(ESqlStatement::INSERT_AMSI_SCRIPT_APPLICATION,
                                     kMaxAmsiNameLength, side.scriptAppName);
            const std::optional<std::int32_t> nameId =
                side.scriptName.empty() ? std::nullopt
                                        : tryGetStringId(ESqlStatement::INSERT_AMSI_SCRIPT_NAME,
                                                         kMaxAmsiNameLength, side.scriptName);
            // The script is stored as one row per piece, all with the same event id. The counter
            // moves on only after the insert has returned: if the second of three pieces fails it
            // stays at 1, and the next flush writes the second and third without repeating the
            // first.
            for (; side.piecesWritten < side.pieces.size(); ++side.piecesWritten) {
                const ScriptContentPiece& piece = side.pieces[side.piecesWritten];
                // The piece is looked up in a retried call of its own, so a retry of the insert
                // below reuses this id and does not send the text again.
                const std::optional<std::int32_t> pieceId = tryGetStringId(
                    ESqlStatement::INSERT_AMSI_SCRIPT_FRAGMENT, kScriptContentPieceLength,
                    std::wstring_view(piece.first, piece.length));
                retrySqlCall([&](dbc::Connection* connection) {
                    const auto insert = connection->prepareStatement(
                        statements->getStatement(ESqlStatement::INSERT_AMSI_EVENT));
                    insert->setInt64(0, record.id);
                    insert->setInt64(1, processId(record.process));
                    setTimePointParameter(insert.get(), 2, record.event->timestamp, false);
                    // A piece for which no id came back is written as 0, whereas a missing
                    // application or script name becomes NULL.
                    insert->setInt(3, pieceId.value_or(0));
                    // The lengths 20 and 32 are the digest sizes of SHA-1 and SHA-256 in bytes.
                    // The buffer is read only when the hash is valid; otherwise the column gets a
                    // binary NULL.
                    if (side.sha1.isValid()) {
                        insert->setBytes(4, side.sha1.buffer().data(), 20);
                    } else {
                        insert->setNullBinary(4);
                    }
                    if (side.sha256.isValid()) {
                        insert->setBytes(5, side.sha256.buffer().data(), 32);
                    } else {
                        insert->setNullBinary(5);
                    }
                    setOptionalInt(insert.get(), 6, applicationId);
                    setOptionalInt(insert.get(), 7, nameId);
                    insert->executeUpdate();
                });
            }
        });
}
