#pragma once
// A database transaction for the length of a scope. It begins when constructed and ends when
// destroyed: committed when setCommit was called last, rolled back otherwise. A caller that
// must know its rows are stored calls commit() instead, inside its (retried) attempt: a failed
// COMMIT then reaches it as an exception.
//
// The connection is borrowed and must outlive the transaction; one thread uses both. The
// destructor never throws: a COMMIT that fails there is logged at Error level (the
// transaction's changes are lost; without a sink the line goes to the standard error stream),
// a failed ROLLBACK at Debug level (the session that failed usually took the transaction with
// it), and any other exception at Error level.

#include "server/sql/SqlStatement.h"

class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
}

class SqlTransaction {
public:
    // Runs the handler's START_TRANSACTION; its COMMIT and ROLLBACK end the transaction. An
    // error of the begin propagates, and then no transaction exists. `reporting` (may be null)
    // receives what the destructor cannot throw.
    SqlTransaction(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                   IReporting* reporting = nullptr);
    SqlTransaction(SqlStatement begin, SqlStatement commit, SqlStatement rollback,
                   dbc::Connection* connection, IReporting* reporting = nullptr);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    // What the end of the scope does.
    void setCommit() { commitOnEnd_ = true; }
    void clearCommit() { commitOnEnd_ = false; }

    // Commits now; SQL errors propagate. After a failure the scope's end rolls back. A
    // committed transaction ends nothing at the end of its scope unless restarted.
    void commit();

    // Begins a new transaction on `connection`, which the object uses from then on; the
    // commit flag is cleared. The old connection's transaction is left as it is: the caller
    // moves on after that connection failed. Errors propagate.
    void restartOn(dbc::Connection* connection);
    // Rolls back and begins anew on the same connection; the commit flag is cleared. Errors
    // propagate.
    void rollbackAndRestart();

private:
    void run(const SqlStatement& statement);

    SqlStatement beginStatement_;
    SqlStatement commitStatement_;
    SqlStatement rollbackStatement_;
    dbc::Connection* connection_;
    IReporting* reporting_;
    bool commitOnEnd_ = false;
    // False once committed through commit(), until a restart.
    bool open_ = true;
};
