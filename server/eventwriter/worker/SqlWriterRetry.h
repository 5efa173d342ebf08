#pragma once
// The frame in which every database operation of the server event writer's worker runs: a
// connection from the pool, the data layer's retry loop (server/sql/SqlRetry.h) with the
// worker's limit of 10 attempts, and a fresh connection after a connection error. The worker
// owns one and calls it for each operation.
//
// An operation is called with the connection of its attempt and must be safe to run again from
// the start: after a lock wait or a deadlock it runs again on the same connection, after a
// connection error on a new one. Only SQL errors are retried; a SqlWriterError and every other
// exception leave at once, without `onFailure`. The error that ends the retries leaves as it
// is. The pool's failure to give the first connection leaves before any attempt.
//
// Used by the worker's thread; the waits block it (the process-wide stop event cuts them
// short). retrySqlTransactionOn and retrySqlTransactionOnceOn may run on a thread of their own
// beside it: the loop keeps no state, the pool hands each connection to one thread at a time, and
// the operation is the caller's to keep apart from what the worker's thread touches.

#include <functional>
#include <memory>

#include "server/sql/SqlRetry.h"

class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
class IConnectionManager;
}  // namespace dbc

class SqlWriterRetry {
public:
    // Attempts of one operation, and the attempts the pool may take to open a connection.
    static constexpr int kAttempts = 10;

    using Operation = std::function<void(dbc::Connection*)>;
    using FailureAction = std::function<void()>;

    // All borrowed. `wait` is how the loop pauses (the stop event unless a test says
    // otherwise).
    SqlWriterRetry(dbc::IConnectionManager* connections, IReporting* reporting,
                   const ISqlStatementsHandler* statements, SqlRetryWait wait = {});

    void retrySqlCall(
        const Operation& operation, const FailureAction& onFailure = [] {}) const;
    // The same, each attempt between the dialect's START_TRANSACTION and COMMIT; an attempt
    // that fails is rolled back before the loop decides.
    void retrySqlTransaction(
        const Operation& operation, const FailureAction& onFailure = [] {}) const;
    // The same, the first attempt on `connection`, a pooled session the caller took.
    void retrySqlTransactionOn(
        std::shared_ptr<dbc::Connection> connection, const Operation& operation,
        const FailureAction& onFailure = [] {}) const;
    // The same for a transaction that must not be applied twice (::retrySqlTransactionOnce):
    // after a connection lost in its COMMIT, the next attempt runs only when the server did
    // not commit.
    void retrySqlTransactionOnce(
        const Operation& operation, const FailureAction& onFailure = [] {}) const;
    // The same, the first attempt on `connection`, a pooled session the caller took.
    void retrySqlTransactionOnceOn(
        std::shared_ptr<dbc::Connection> connection, const Operation& operation,
        const FailureAction& onFailure = [] {}) const;

private:
    dbc::IConnectionManager* connections_;
    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    SqlRetryWait wait_;
};
