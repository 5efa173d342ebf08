// Alarms changed in bulk: resolved or unresolved through the alarm resolver, given a priority,
// or marked global; and the console's detection states, kept as pending rows until they are
// merged into the alarms' resolution, with the two alarm lookups that sit beside them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/AlarmResolver.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/AlarmResolutionRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The column type has to agree with the rows that markAlarmsAsGlobal writes to its data file, one
// 8-byte integer each; change the two together.
constexpr const char* kGlobalAlarmsTable = "tmp_alarms_global";
constexpr const char* kGlobalAlarmsColumns = "alarm_id BIGINT PRIMARY KEY";
// The resolution code that a merged console state stores with the alarm.
constexpr std::int32_t kConsoleResolutionCode = 4;
// Rows spliced into one statement's text.
constexpr std::size_t kPendingBatchSize = 1000;

// Gives bare digits, two per byte and so 32 for a uuid. The 0x prefix belongs to the format text
// in appendStateTuple.
std::string hexDigits(const boost::uuids::uuid& uuid) {
    return utils::toHex(uuid.data, uuid.size(), true, '\0');
}

// Appends one "(0x<uuid>,<state>,0x<user>)" tuple to a batch text.
void appendStateTuple(std::string* batch, const boost::uuids::uuid& uuid, unsigned state,
                      const boost::uuids::uuid& user) {
    // The comma depends on the batch text being empty, so every new batch must start from an empty
    // string: the first tuple goes in bare, the second as ",(0x...". Only hex digits and a number
    // are spliced in, so nothing needs quoting.
    fmt::format_to(std::back_inserter(*batch), "{}(0x{},{},0x{})", batch->empty() ? "" : ",",
                   hexDigits(uuid), state, hexDigits(user));
}

// One pending row as it was read: what the deletion after a merge must match exactly.
struct PendingState {
    boost::uuids::uuid uuid{};
    unsigned state = 0;
    boost::uuids::uuid user{};
};

}  // namespace

bool DataAccess::updateAlarmWithResolved(const std::vector<AlarmResolutionInfo>& infos,
                                         unsigned long* count, audit_log::IAuditContext* context) {
    // Runs as an audited operation: the resolver's changes and the records it collects commit
    // together, or the changes are undone and the records are stored as failed. The count is
    // assigned afresh by each attempt, so a repeated run does not add to it. A count of zero is
    // still a success.
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // Sized from what is already there, because records of an earlier failed attempt stay
            // in the vector when the operation is repeated.
            records->reserve(records->size() + infos.size());
            // Built anew for each attempt, since it holds the connection it is given and a retry
            // may come with another one.
            AlarmResolver resolver(reporting, statementsHandler, configurationManager, connection,
                                   records, context);
            *count = static_cast<unsigned long>(resolver.setAlarmsResolvedFlag(infos));
            return true;
        },
        context);
}

bool DataAccess::updateAlarmWithPriority(const std::vector<long long>& alarmIds, int priority,
                                         audit_log::IAuditContext* context) {
    // The context is used inside the operation without a check; the wrapper throws on a null one
    // before the operation can run.
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            records->reserve(records->size() + alarmIds.size());
            // The records are collected before the update, so an update that throws still leaves
            // one record per id to be stored as failed. An id listed twice gets two records.
            for (const long long alarmId : alarmIds) {
                records->emplace_back(alarmId,
                                      static_cast<std::uint32_t>(DatabaseObjectType::Alarm),
                                      ah::ActionHistoryOperation::PriorityChanged, 0,
                                      context->getUserUuid(), std::nullopt);
            }
            // No ids would make "IN ()", which is no SQL; there is nothing to change.
            if (alarmIds.empty()) {
                // With no records either, the audit store reports success and the whole call
                // returns true.
                return true;
            }
            // Priority and ids are both part of the formatted text, so no parameter is bound
            // before the update.
            connection
                ->prepareStatement(formatStatement(statementsHandler,
                                                   ESqlStatement::UPDATE_ALARMS_PRIORITY, priority,
                                                   joinDecimalIds(alarmIds)))
                ->executeUpdate();
            return true;
        },
        context);
}

bool DataAccess::markAlarmsAsGlobal(const std::vector<long long>& alarmIds) {
    SqlBulkLoader loader(statementsHandler, configurationManager);
    // The data file is written once, outside the retried part. A repeated transaction creates its
    // table again and loads the same file.
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const long long alarmId : alarmIds) {
            serializer->writeInteger(alarmId, 8, false);
            serializer->endRow();
        }
        return true;
    });
    // Table, load and update share the one connection of the attempt, as a temporary table is
    // visible only to the connection that created it.
    retrySqlTransaction([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> table =
            createTemporaryTable(reporting, kGlobalAlarmsColumns, statementsHandler, connection,
                                 kGlobalAlarmsTable, true);
        // The row count passed here equals the rows written above, one per id.
        loader.loadIntoTable(connection, table->name(), 1, alarmIds.size(), "");
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // The statement runs as it is stored, with no table name formatted in, unlike the copy of
        // the audit records. A change of kGlobalAlarmsTable therefore has to be checked against
        // that text.
        executeSql(statement.get(),
                   statementsHandler->getStatement(ESqlStatement::UPDATE_ALARMS_AS_GLOBAL).text,
                   ESqlStatement::UPDATE_ALARMS_AS_GLOBAL);
        return true;
    });
    return true;
}

bool DataAccess::updatePendingDetectionEvents(
    const std::vector<zoa::BrannockToHvDetectionEventState>& states) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Keeps one entry per uuid, and the last one in the input wins: A=1, B=2, A=3 leaves A=3
        // and B=2, sent as two tuples. The entries point into the caller's vector, so nothing is
        // copied. The map has no fixed order, so neither have the tuples.
        std::unordered_map<boost::uuids::uuid, const zoa::BrannockToHvDetectionEventState*,
                           boost::hash<boost::uuids::uuid>>
            latest(states.size());
        for (const auto& state : states) {
            latest[state.uuid] = &state;
        }
        std::string batch;
        std::size_t inBatch = 0;
        // Sends the collected tuples and resets both text and counter. Without the clear, the next
        // batch would repeat the old tuples and open with a comma.
        const auto flush = [&] {
            connection
                ->prepareSharedStatement(formatStatement(
                    statementsHandler, ESqlStatement::UPDATE_PENDING_DETECTION_EVENTS, batch))
                ->executeUpdate();
            batch.clear();
            inBatch = 0;
        };
        for (const auto& [uuid, state] : latest) {
            appendStateTuple(&batch, uuid, state->number, state->otherUuid);
            // With 2500 distinct uuids this sends 1000 twice and leaves 500 for the flush after
            // the loop.
            if (++inBatch == kPendingBatchSize) {
                flush();
            }
        }
        // Skips the statement when nothing is left, which is the case for an empty input and for
        // an exact multiple of the batch size.
        if (inBatch > 0) {
            flush();
        }
        return true;
    });
}

// Reads the pending rows, applies them through updateAlarmWithResolved, then deletes exactly those
// rows. The resolution commits in its own transaction before the first delete, so a failure in
// between leaves the rows pending and the next merge applies them again; deleting first could lose
// them.
bool DataAccess::mergePendingDetectionEvents(unsigned long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // Both lists live inside the attempt, so a repeated run starts with empty ones.
        std::vector<AlarmResolutionInfo> infos;
        std::vector<PendingState> read;
        {
            // The enclosing block releases the result set before the same statement object is used
            // again for the deletes.
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
                statementsHandler->getStatement(ESqlStatement::GET_PENDING_ALARMS));
            // resultSetAtEnd also moves to the next row, so it must be called exactly once per
            // row.
            while (!resultSetAtEnd(rows)) {
                // A state whose alarm is not stored resolves nothing, yet it is consumed.
                if (!rows->isNull(0)) {
                    infos.push_back(AlarmResolutionInfo{rows->getInt(0), rows->getBoolean(1),
                                                        kConsoleResolutionCode,
                                                        getUuidColumn(rows, 2)});
                }
                // Every row is remembered here, also one without an alarm. Three rows of which one
                // has no alarm give two resolutions but three tuples to delete.
                read.push_back(PendingState{getUuidColumn(rows, 3),
                                            static_cast<unsigned>(rows->getInt(4)),
                                            getUuidColumn(rows, 2)});
            }
        }
        // The count is set on this path because the resolver, which sets it otherwise, is not
        // reached.
        if (read.empty()) {
            *count = 0;
            return true;
        }
        // A context object is needed even here, as the audited call refuses a null pointer.
        audit_log::NullAuditContextExternal context;
        // On failure no pending row is deleted, so all of them remain for a later merge.
        if (!updateAlarmWithResolved(infos, count, &context)) {
            return false;
        }
        // Only the rows read above: a state stored since then (a new detection, or a newer
        // state of one read) waits for the next merge instead of being dropped unapplied.
        long long deleted = 0;
        for (std::size_t first = 0; first < read.size(); first += kPendingBatchSize) {
            // A fresh text per batch keeps the first tuple without a comma; 1001 rows make one
            // delete of 1000 tuples and one of a single tuple.
            std::string tuples;
            for (std::size_t i = first; i < read.size() && i < first + kPendingBatchSize; ++i) {
                appendStateTuple(&tuples, read[i].uuid, read[i].state, read[i].user);
            }
            deleted += executeSqlUpdate(
                statement.get(),
                formatStatement(statementsHandler, ESqlStatement::DELETE_PENDING_ALARMS, tuples)
                    .text,
                ESqlStatement::DELETE_PENDING_ALARMS);
        }
        // False when no row read was still there unchanged, for instance when each had received a
        // newer state. The resolutions have been committed by then and the count is set.
        return deleted > 0;
    });
}

bool DataAccess::getAlarmsCountForIdRange(int first, int second, long long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARMS_COUNT_FOR_ID_RANGE));
        statement->setInt(0, first);
        statement->setInt(1, second);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // A result without a row counts as a failure and leaves the caller's count as it was.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *count = rows->getInt64(0);
        return true;
    });
}

bool DataAccess::getGroupAndProcessForAlarm(int alarmId, int* groupId, long long* processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_GROUP_AND_PROCESS_FOR_ALARM));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Both outputs are written only once a row is found, so an unknown alarm leaves them
        // untouched.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *groupId = rows->getInt(0);
        *processId = rows->getInt64(1);
        return true;
    });
}
