/*
 * Runs database work for the rest of the class under a shared retry policy. Each wrapper ends in
 * retrySqlCallHoldingConnection, which takes a pooled connection and passes the operation, the
 * reconnect step and the caller's onRetry to retrySqlCallWithBackoff. The transaction wrapper adds
 * a commit to each attempt, and the tablespace wrapper adds one table rebuild followed by a second
 * full round of attempts. The pause between attempts is process-wide state behind a mutex, shared
 * by every DataAccess object.
 */
#include "server/dataaccess/DataAccess.h"

#include <mutex>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "localisation/Language.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TableDefinitions.h"

namespace {

// The wait that tests put in place of the process-wide stop event; empty in production.
struct DataAccessProcessState {
    std::mutex mutex;
    SqlRetryWait retryWait;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// callers need no set-up order.
DataAccessProcessState& dataAccessProcessState() {
    static DataAccessProcessState state;
    return state;
}

}  // namespace

SqlRetryWait DataAccess::currentRetryWait() {
    DataAccessProcessState& state = dataAccessProcessState();
    const std::lock_guard lock(state.mutex);
    // The copy is made before the guard unlocks, so no caller holds the mutex while it pauses
    // between attempts. A call already running keeps the wait it copied.
    return state.retryWait;
}

IReporting* DataAccess::log() const {
    return reporting != nullptr ? reporting : dummyReporting();
}

DataAccess::DataAccess(IReporting* reporting, dbc::IConnectionManager* connectionManager,
                       ConfigurationManager* configurationManager,
                       const ISqlStatementsHandler* statementsHandler,
                       ITranslationUpdater* translationUpdater, unsigned attemptLimit)
    : reporting(reporting),
      connectionManager(connectionManager),
      configurationManager(configurationManager),
      statementsHandler(statementsHandler),
      translationUpdater(translationUpdater),
      attemptLimit(attemptLimit),
      language(defaultLanguage()) {}

DataAccess::~DataAccess() = default;

void DataAccess::setLanguage(Language value) {
    language = value;
}

void DataAccess::setAuditDisabled(bool disabled) {
    incidentAuditSuppressed = disabled;
}

EDbmsType DataAccess::getDbmsType() {
    return statementsHandler->getDbmsType();
}

std::shared_ptr<dbc::Connection> DataAccess::getConnection() {
    return connectionManager->getConnection(static_cast<int>(attemptLimit));
}

std::shared_ptr<dbc::Connection> DataAccess::getNewConnection() {
    return connectionManager->getConnection(static_cast<int>(attemptLimit));
}

const std::function<void()>& DataAccess::noRetryAction() {
    // Static because callers receive a reference. It holds a do-nothing lambda, since calling an
    // empty std::function would throw std::bad_function_call.
    static const std::function<void()> nothing = [] {};
    return nothing;
}

bool DataAccess::retrySqlCall(const std::function<bool(dbc::Connection*)>& operation,
                              const std::function<void()>& onRetry) {
    return retrySqlCallHoldingConnection(
        [&](const std::shared_ptr<dbc::Connection>& connection) {
            // The raw pointer is good for this attempt only: a reconnect may replace the
            // connection, so the operation must not keep it.
            return operation(connection.get());
        },
        onRetry);
}

bool DataAccess::retrySqlCallHoldingConnection(
    const std::function<bool(const std::shared_ptr<dbc::Connection>&)>& operation,
    const std::function<void()>& onRetry) {
    std::shared_ptr<dbc::Connection> connection = getConnection();
    // The operation lambda captures the connection variable by reference, so an attempt after a
    // reconnect sees the new connection.
    return retrySqlCallWithBackoff(
        reporting, [&] { return operation(connection); },
        [&] {
            // Given back first: a pool with one free connection would otherwise have none to
            // hand out.
            connection.reset();
            connection = getNewConnection();
        },
        onRetry, attemptLimit, currentRetryWait());
}

bool DataAccess::retrySqlTransaction(const std::function<bool(dbc::Connection*)>& operation,
                                     const std::function<void()>& onRetry) {
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Built inside the attempt, so each retry opens a fresh transaction on whichever
            // connection that attempt was given.
            SqlTransaction transaction(statementsHandler, connection, reporting);
            // A false result still reaches the commit below. An operation that wants its changes
            // undone must throw.
            const bool result = operation(connection);
            // Committed inside the attempt, so that a COMMIT that fails meets the retry policy
            // instead of losing the attempt's work in the destructor.
            transaction.commit();
            return result;
        },
        onRetry);
}

bool DataAccess::retrySqlCallWithTablespaceRepair(
    const std::function<bool(dbc::Connection*)>& operation, std::span<const std::string> tables,
    const std::function<void()>& onRetry) {
    try {
        return retrySqlCall(operation, onRetry);
    } catch (const dbc::SQLException& error) {
        if (!error.isTablespaceMissing() || tables.empty()) {
            throw;
        }
        const std::string description = describeSqlException(error, false);
        const std::string* found = nullptr;
        for (const std::string& table : tables) {
            // Underscore counts as a word character, so for a description naming events_old the
            // table "events" does not match and the loop goes on to "events_old". With several
            // matches, the order of the tables list decides, not the order in the text.
            if (std::regex_search(description, std::regex(fmt::format("\\b{}\\b", table)))) {
                found = &table;
                break;
            }
        }
        if (found == nullptr) {
            throw;
        }
        logFormatted(log(), ReportingLevelError, "The problematic table will be recreated. {}",
                     error.what());
        if (!recreateTable(*found)) {
            // Rethrows the original tablespace error. An SQL error thrown by recreateTable itself
            // leaves in its place.
            throw;
        }
    }
    // Outside the try block, so a second missing-tablespace error goes to the caller and one call
    // rebuilds at most one table.
    return retrySqlCall(operation, onRetry);
}

bool DataAccess::recreateTable(std::string_view table) {
    // Looked up before anything is dropped, so a table without a known definition stays as it is.
    const std::string definition = getTableDefinition(getDbmsType(), table);
    if (definition.empty()) {
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // Nothing saves the old rows first. Drop and create form one attempt, so a retry after a
        // failed create runs the drop again.
        statement->execute(formatStatement(statementsHandler, ESqlStatement::DROP_TABLE, table));
        executeSql(statement.get(), definition, ESqlStatement::MISC);
        return true;
    });
}

void DataAccess::setRetryWaitForTesting(const SqlRetryWait& wait) {
    DataAccessProcessState& state = dataAccessProcessState();
    const std::lock_guard lock(state.mutex);
    state.retryWait = wait;
}

void DataAccess::resetProcessStateForTesting() {
    // Takes the mutex itself. That mutex is not recursive, so this function must not hold it here.
    setRetryWaitForTesting(SqlRetryWait{});
    da::resetRevisionCountersForTesting();
    da::resetBannedVersionForTesting();
    resetSystemUsersForTesting();
}
