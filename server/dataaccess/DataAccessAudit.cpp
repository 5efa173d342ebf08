// The audit trail of the data layer: the wrapper under which audited changes run, the
// stores of their action-history records, and the export reader of the stored rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// Tuples per INSERT of the audit records.
constexpr std::size_t kAuditRecordsPerInsert = 1000;
// The staging table of the audit records on SQL Server, whose rows one statement copies into
// the history.
constexpr std::string_view kAuditRecordsTable = "action_history_temp";
// The bulk format's type code of a short text column, for a record without a name.
constexpr std::int32_t kAuditNameNullTypeCode = 5;

// Called at the start of both audited overloads, before the context is used or a connection taken,
// so a missing context has no side effects.
void requireAuditContext(const audit_log::IAuditContext* context) {
    if (context == nullptr) {
        throw std::invalid_argument("An audited data-access call needs an audit context");
    }
}

// Marks the whole vector, records of earlier attempts included. Those are failed already, so
// marking them again changes nothing.
void markAuditRecordsFailed(std::vector<ah::ActionHistoryRecord>& records) {
    for (ah::ActionHistoryRecord& record : records) {
        record.status = ah::kActionHistoryFailed;
    }
}

std::string describeAuditRecord(const ah::ActionHistoryRecord& record) {
    return fmt::format("Auditing operation: sId:{}, objType:{}, opId:{}", record.objectId,
                       record.objectType, static_cast<std::int32_t>(record.operation));
}

// The record's name as a string literal of the connection's dialect, its first characters
// only; NULL without a name.
std::string auditNameLiteral(const ah::ActionHistoryRecord& record, dbc::Connection* connection) {
    // Only an absent name becomes NULL; a name that is present but empty becomes an empty literal.
    if (!record.details) {
        return "NULL";
    }
    // The cut counts wide characters and happens before the conversion, so the UTF-8 text can be
    // longer in bytes than the limit. The view points into the record and is used up within this
    // function.
    const std::wstring_view name(record.details->data(),
                                 std::min(record.details->size(), ah::kActionHistoryDetailsLength));
    return connection->quoteString(utils::wideToUtf8(name), '\'');
}

// SQL Server's store: the records through a bulk data file into the staging table, then one
// statement copies them into the history. True when it copied any.
bool storeAuditRecordsInBulk(IReporting* reporting, const ISqlStatementsHandler* statementsHandler,
                             const ConfigurationManager* configuration,
                             const std::vector<ah::ActionHistoryRecord>& records,
                             dbc::Connection* connection, std::int32_t origin) {
    // The staging table is created on the caller's connection, so that the copy into the history
    // belongs to the same transaction as the audited changes.
    const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
        reporting,
        statementsHandler->getStatement(ESqlStatement::ACTION_HISTORY_TEMPTABLE_COLUMNS).text,
        statementsHandler, connection, kAuditRecordsTable, true);
    SqlBulkLoader loader(statementsHandler, configuration);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const ah::ActionHistoryRecord& record : records) {
            // The fields are written by position and must match the columns of the staging table
            // in order and width: two 8-byte ids, three 1-byte codes, the user, the name and the
            // origin. The type, operation, status and origin codes must therefore fit in one byte.
            serializer->writeInteger(record.objectId, 8, false);
            serializer->writeInteger(record.secondaryId, 8, false);
            serializer->writeInteger(record.objectType, 1, false);
            serializer->writeInteger(static_cast<std::int32_t>(record.operation), 1, false);
            serializer->writeInteger(record.status, 1, false);
            // A record without a user gets a default uuid, not NULL, just as in the MySQL store.
            serializer->writeUuid(record.user.value_or(boost::uuids::uuid{}).data);
            if (record.details) {
                // The same length limit as in auditNameLiteral, so both stores keep the same part
                // of a long name.
                serializer->writeWideText(
                    record.details->data(),
                    std::min(record.details->size(), ah::kActionHistoryDetailsLength), false,
                    false);
            } else {
                // Either branch writes exactly one field; otherwise the origin would slip into the
                // name's column.
                serializer->writeNull(kAuditNameNullTypeCode);
            }
            serializer->writeInteger(origin, 1, false);
            serializer->endRow();
        }
        return true;
    });
    loader.loadIntoTable(connection, table->name(), 1, records.size(), "");
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    // With no records this would be false, but storeAuditRecords returns before it gets here with
    // an empty list.
    return statement->executeUpdate(formatStatement(
               statementsHandler, ESqlStatement::STORE_ACTION_HISTORY_FROM_TEMPTABLE,
               table->name())) > 0;
}

}  // namespace

// Supplies the usual store step, storeAuditRecords, and leaves everything else to the overload
// below.
bool DataAccess::retrySqlCallWithAudit(const da::AuditedOperation& operation,
                                       audit_log::IAuditContext* context) {
    requireAuditContext(context);
    // Read once and captured by value, so all records of the call carry the same origin, whichever
    // attempt they come from.
    const std::int32_t origin = context->getOrigin();
    return retrySqlCallWithAudit(
        operation,
        [this, origin](const std::vector<ah::ActionHistoryRecord>& records,
                       dbc::Connection* connection) {
            return storeAuditRecords(records, connection, origin);
        },
        context);
}

// Runs the operation with retries in one transaction and stores the collected records in that same
// transaction, so changes and history commit together. If the operation returns false or throws,
// its changes are undone but its records are still stored, marked as failed.
bool DataAccess::retrySqlCallWithAudit(const da::AuditedOperation& operation,
                                       const da::AuditStoreStep& store,
                                       audit_log::IAuditContext* context) {
    requireAuditContext(context);
    // Lives across all attempts: if the first collects three records and hits a lock time-out and
    // the second collects three more, the history gets three failed and three regular ones.
    std::vector<ah::ActionHistoryRecord> records;
    // Remembers that the context has been notified, so that a commit that throws afterwards does
    // not lead to a second notification from the handler below.
    bool told = false;
    // Declared in this order so that the transaction always ends before its connection goes.
    std::shared_ptr<dbc::Connection> connection;
    std::optional<SqlTransaction> transaction;
    try {
        connection = getConnection();
        transaction.emplace(statementsHandler, connection.get(), reporting);
        bool lostConnection = false;
        const bool result = retrySqlCallWithBackoff(
            reporting,
            [&] {
                try {
                    // The connection is fetched from the shared pointer on each attempt, since the
                    // reconnect step may have replaced it.
                    return operation(connection.get(), &records);
                } catch (const dbc::SQLException& error) {
                    // Noted before the exception goes on to the retry logic, because the clean-up
                    // step below must know whether the connection can still carry a rollback.
                    lostConnection = error.isConnectionError(true);
                    throw;
                }
            },
            [&] {
                // The transaction refers to the connection by raw pointer, so it has to end before
                // the connection is released, and the new one can start only after the new
                // connection exists.
                transaction.reset();
                connection.reset();
                connection = getNewConnection();
                transaction.emplace(statementsHandler, connection.get(), reporting);
            },
            [&] {
                // A lock time-out undoes only its own statement: what the attempt changed
                // before it would otherwise commit with the next attempt's work. The attempt's
                // records stay, as failed.
                markAuditRecordsFailed(records);
                // On a lost connection no rollback is tried; the reconnect step replaces both
                // transaction and connection.
                if (!lostConnection && transaction) {
                    transaction->rollbackAndRestart();
                }
            },
            attemptLimit, currentRetryWait());
        if (!result) {
            markAuditRecordsFailed(records);
            // The changes of an operation that returned false are undone, and a new transaction
            // starts at once, so that the failed records can still be stored and committed below.
            transaction->rollbackAndRestart();
        }
        const bool stored = store(records, connection.get());
        // If the records could not be stored there is no commit, so an audited change never goes
        // through this path without its history.
        if (stored) {
            told = true;
            // The context is told before the commit, and the flag is set before that, so an
            // exception from either leaves the flag true.
            context->onAuditRecordsStored();
            transaction->commit();
        }
        transaction.reset();
        connection.reset();
        // True needs both: a failed operation whose records were stored still returns false.
        return result && stored;
    } catch (...) {
        // The old transaction and connection are let go before the recovery connection is taken,
        // so the failed work is closed when its records are stored.
        transaction.reset();
        connection.reset();
        markAuditRecordsFailed(records);
        const std::shared_ptr<dbc::Connection> recovery = getConnection();
        // With the usual store step an empty list counts as stored, so the context is told even if
        // the operation threw before it collected anything.
        if (store(records, recovery.get()) && !told) {
            context->onAuditRecordsStored();
        }
        // The caller gets the original exception, also when the records were stored.
        throw;
    }
}

bool DataAccess::storeAuditRecords(std::vector<ah::ActionHistoryRecord>* records,
                                   audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [records](dbc::Connection*, std::vector<ah::ActionHistoryRecord>* collected) {
            // The operation runs no SQL; it only hands the records to the wrapper, which stores
            // them. The swap avoids a copy and leaves the caller's vector with the collected one's
            // content, which is empty on the first attempt.
            std::swap(*records, *collected);
            return true;
        },
        context);
}

bool DataAccess::storeAuditRecords(const std::vector<ah::ActionHistoryRecord>& records,
                                   dbc::Connection* connection, std::int32_t origin) {
    // Success, not failure: an audited operation that collected nothing can then still commit. It
    // also keeps an INSERT without values and an empty bulk load from being tried.
    if (records.empty()) {
        return true;
    }
    if (getDbmsType() != EDbmsType::MySql) {
        return storeAuditRecordsInBulk(reporting, statementsHandler, configurationManager, records,
                                       connection, origin);
    }
    const SqlStatement& insert =
        statementsHandler->getStatement(ESqlStatement::INSERT_VALUES_INTO_ACTION_HISTORY);
    const SqlStatement& tuple =
        statementsHandler->getStatement(ESqlStatement::ACTION_HISTORY_VALUES_TEMPLATE);
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    // 2500 records make three INSERTs of 1000, 1000 and 500 tuples.
    for (std::size_t first = 0; first < records.size(); first += kAuditRecordsPerInsert) {
        const std::size_t end = std::min(records.size(), first + kAuditRecordsPerInsert);
        std::string values;
        for (std::size_t i = first; i < end; ++i) {
            const ah::ActionHistoryRecord& record = records[i];
            // Compared with the start of the batch and not with 0, since each batch begins a new
            // VALUES list without a leading comma.
            if (i != first) {
                values += ',';
            }
            values += '(';
            // The arguments follow the template's order, where the user comes before the status;
            // the bulk file has them the other way round.
            values += formatStatement(tuple, record.objectId, record.secondaryId, record.objectType,
                                      static_cast<std::int32_t>(record.operation),
                                      toSqlHexLiteral(record.user.value_or(boost::uuids::uuid{})),
                                      record.status, auditNameLiteral(record, connection), origin)
                          .text;
            values += ')';
        }
        statement->executeUpdate(formatStatement(insert, values));
    }
    return true;
}

// Stores a single record directly on a connection, without the retries and the transaction of the
// audited call; exceptions reach the caller.
bool DataAccess::storeAuditRecord(const ah::ActionHistoryRecord& record) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    return ah::storeActionHistoryRecord(record, statementsHandler, connection.get());
}

// Turns every exception into a log entry and false, for callers that must not fail because of the
// audit. A plain false from storeAuditRecord is passed on without a log entry.
bool DataAccess::tryStoreAuditRecord(const ah::ActionHistoryRecord& record) {
    try {
        return storeAuditRecord(record);
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
    } catch (const std::runtime_error& error) {
        logFormatted(log(), ReportingLevelError, "SQL store failed after: {}. {}",
                     describeAuditRecord(record), error.what());
    } catch (...) {
        logFormatted(log(), ReportingLevelError, "Unknown error occurred. {}",
                     describeAuditRecord(record));
    }
    return false;
}

// Appends the batch to the caller's list. No rows is a success that adds nothing, so a caller
// recognizes the end by the list not growing.
bool DataAccess::getActionHistoryBatchToExport(std::uint32_t count, std::int64_t position,
                                               std::vector<ah::ActionHistoryView>* views) {
    const da::SqlSizeGuard guard(views);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_ACTION_HISTORY_BATCH));
            const auto languageId = static_cast<std::int32_t>(language);
            // The language fills the first three placeholders; the position and the row limit
            // follow at 3 and 4.
            statement->setInt(0, languageId);
            statement->setInt(1, languageId);
            statement->setInt(2, languageId);
            statement->setInt64(3, position);
            statement->setUInt(4, count);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                ah::ActionHistoryView view;
                // The columns are addressed by index and not read in order, for example the id at
                // 8 and the value at 9, so a change of the statement must be carried over index by
                // index.
                view.id = rows->getInt64(8);
                view.objectId = rows->getInt64(0);
                view.secondaryId = rows->getInt64(1);
                view.objectType = rows->getInt(2);
                view.operation = rows->getInt(3);
                view.result = rows->getInt(4);
                view.text1 = rows->getString(5);
                view.time = rows->getDateTime(6);
                view.userUuid = getUuidColumn(rows, 7);
                // A NULL leaves the name at its default, so that it is not read as a stored text.
                if (!rows->isNull(10)) {
                    view.name = rows->getString(10);
                }
                view.text2 = rows->getString(11);
                view.value = rows->getInt(9);
                view.flag = rows->getBoolean(12);
                view.text3 = utils::wideToUtf8(rows->getWString(13));
                views->push_back(std::move(view));
            }
            return true;
        },
        guard.onRetry());
}
