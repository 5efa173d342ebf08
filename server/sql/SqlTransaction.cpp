/*
 * Sends the begin, commit and rollback statements of one transaction over a borrowed connection
 * and settles at the end of the scope which of the last two runs. Two flags carry the state: open_
 * says whether the scope's end still has a statement to send, commitOnEnd_ says which one. The
 * constructor, commit() and the destructor also notify the connection before they send theirs; the
 * restarts send SQL only.
 */
#include "server/sql/SqlTransaction.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

SqlTransaction::SqlTransaction(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                               IReporting* reporting)
    : SqlTransaction(statements->getStatement(ESqlStatement::START_TRANSACTION),
                     statements->getStatement(ESqlStatement::COMMIT),
                     statements->getStatement(ESqlStatement::ROLLBACK), connection, reporting) {}

SqlTransaction::SqlTransaction(SqlStatement begin, SqlStatement commit, SqlStatement rollback,
                               dbc::Connection* connection, IReporting* reporting)
    : beginStatement_(std::move(begin)),
      commitStatement_(std::move(commit)),
      rollbackStatement_(std::move(rollback)),
      connection_(connection),
      reporting_(reporting) {
    // If the begin below throws, the object was never constructed, so its destructor does not run
    // and sends no ROLLBACK.
    connection_->transactionStarted();
    run(beginStatement_);
}

SqlTransaction::~SqlTransaction() {
    if (!open_) {
        return;
    }
    const bool committing = commitOnEnd_;
    try {
        connection_->transactionFinished(committing);
        run(committing ? commitStatement_ : rollbackStatement_);
    } catch (const dbc::SQLException& error) {
        // A failed rollback without a sink has nowhere to be reported, so its text is not even
        // built; a failed commit goes on to the standard error stream.
        if (reporting_ == nullptr && !committing) {
            return;
        }
        try {
            const std::string description = describeSqlException(error, true);
            if (committing) {
                // The caller has left its scope believing its rows stored; this line is all
                // that tells otherwise, so it is written even without a sink.
                constexpr const char* kLostCommit =
                    "SqlTransaction: commit failed, the transaction's changes are lost. {}";
                if (reporting_ != nullptr) {
                    logFormatted(reporting_, ReportingLevelError, kLostCommit, description);
                } else {
                    std::cerr << fmt::format(kLostCommit, description) << std::endl;
                }
            } else {
                logFormatted(reporting_, ReportingLevelDebug, "SqlTransaction: rollback failed. {}",
                             description);
            }
        } catch (...) {
            // A failing sink must not end the process from a destructor.
        }
    } catch (const std::exception& error) {
        reportScopeEndFailure(reporting_, "SqlTransaction", error.what());
    } catch (...) {
        reportScopeEndFailure(reporting_, "SqlTransaction", "unknown exception");
    }
}

void SqlTransaction::commit() {
    try {
        connection_->transactionFinished(true);
        run(commitStatement_);
    } catch (...) {
        // Whatever the server kept of the transaction is rolled back at the scope's end.
        commitOnEnd_ = false;
        // open_ is still true here, so the destructor sends ROLLBACK even if setCommit was called
        // earlier.
        throw;
    }
    // Reached only when COMMIT succeeded; the destructor then returns at once.
    open_ = false;
}

void SqlTransaction::restartOn(dbc::Connection* connection) {
    connection_ = connection;
    // Both flags are set before the begin is sent: should it throw, the scope's end sends ROLLBACK
    // on the new connection. Setting open_ also revives an object that commit() had closed.
    commitOnEnd_ = false;
    open_ = true;
    run(beginStatement_);
}

void SqlTransaction::rollbackAndRestart() {
    commitOnEnd_ = false;
    open_ = true;
    // When this throws, no begin follows, and the scope's end tries the rollback again.
    run(rollbackStatement_);
    run(beginStatement_);
}

void SqlTransaction::run(const SqlStatement& statement) {
    connection_->createStatement()->execute(statement);
}
