/*
 * Binds one worker's pool, reporting, statements and wait to the data layer's free retry
 * functions. Each loop works on a local connection variable that its lambdas capture by reference,
 * so when the reconnect callback replaces it, the next attempt uses the new session. The
 * transaction methods without a connection parameter take one from the pool and delegate to their
 * On variants.
 */
#include "server/eventwriter/worker/SqlWriterRetry.h"

#include <memory>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlTransaction.h"

// A null `reporting` is replaced by the dummy one, so the retry loop can report without a check.
SqlWriterRetry::SqlWriterRetry(dbc::IConnectionManager* connections, IReporting* reporting,
                               const ISqlStatementsHandler* statements, SqlRetryWait wait)
    : connections_(connections),
      reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      wait_(std::move(wait)) {}

void SqlWriterRetry::retrySqlCall(const Operation& operation,
                                  const FailureAction& onFailure) const {
    // This shared_ptr keeps the session alive during the loop; an operation gets only the raw
    // pointer and must not keep it past its attempt.
    std::shared_ptr<dbc::Connection> connection = connections_->getConnection(kAttempts);
    ::retrySqlCall(
        reporting_, [&] { operation(connection.get()); },
        [&] { connection = connections_->getConnection(kAttempts); }, onFailure, kAttempts, wait_);
}

void SqlWriterRetry::retrySqlTransactionOnce(const Operation& operation,
                                             const FailureAction& onFailure) const {
    retrySqlTransactionOnceOn(connections_->getConnection(kAttempts), operation, onFailure);
}

// `connection` is taken by value because a reconnect overwrites it, which leaves the caller's own
// pointer unchanged.
void SqlWriterRetry::retrySqlTransactionOnceOn(std::shared_ptr<dbc::Connection> connection,
                                               const Operation& operation,
                                               const FailureAction& onFailure) const {
    ::retrySqlTransactionOnce(
        reporting_, statements_, [&] { return connection.get(); }, operation,
        [&] { connection = connections_->getConnection(kAttempts); }, onFailure, kAttempts, wait_);
}

void SqlWriterRetry::retrySqlTransaction(const Operation& operation,
                                         const FailureAction& onFailure) const {
    retrySqlTransactionOn(connections_->getConnection(kAttempts), operation, onFailure);
}

void SqlWriterRetry::retrySqlTransactionOn(std::shared_ptr<dbc::Connection> connection,
                                           const Operation& operation,
                                           const FailureAction& onFailure) const {
    ::retrySqlCall(
        reporting_,
        [&] {
            // Built anew for each attempt: an exception from the operation skips the commit and
            // destroys the transaction before the loop reacts. A commit error is retried too, so
            // the operation may run again.
            SqlTransaction transaction(statements_, connection.get(), reporting_);
            operation(connection.get());
            transaction.commit();
        },
        [&] { connection = connections_->getConnection(kAttempts); }, onFailure, kAttempts, wait_);
}
