#pragma once
// The one implementation of da::IDataAccess. It owns nothing: each operation takes a pooled
// connection from the connection manager, runs named statements on it under one of the retry
// wrappers below, and gives the connection back when it returns or throws. Beyond its pointers
// it holds two settings, the language of stored texts and the audit switch of the incident
// operations, which are plain values set before use; otherwise any thread may run operations
// on one object at the same time. The connection manager, the statements handler, the
// configuration and the log sink must outlive it.
//
// An operation captures its arguments in a function bool(dbc::Connection*) that does its SQL
// work and throws database errors, and hands it to a wrapper: SQL errors that may pass (lock
// waits, deadlocks, lost connections) are retried, every other exception leaves unchanged. An
// operation that appends to a caller's container guards it with da::SqlSizeGuard, so that a
// retried attempt does not append again what a failed one appended.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/dataaccess/DataAccessBase.h"
#include "server/sql/SqlRetry.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;
class TranslationUpdater;
enum class Language : std::int32_t;

namespace dbc {
class IConnectionManager;
}

class DataAccess : public da::DataAccessBase {
public:
    // Stores the pointers, none owned; `configurationManager` and `translationUpdater` may be
    // null. `attemptLimit` bounds the runs of one operation and is passed to the connection
    // manager when a connection is taken.
    DataAccess(IReporting* reporting, dbc::IConnectionManager* connectionManager,
               ConfigurationManager* configurationManager,
               const ISqlStatementsHandler* statementsHandler,
               TranslationUpdater* translationUpdater, unsigned attemptLimit);
    ~DataAccess() override;

    void setLanguage(Language language) override;
    void setAuditDisabled(bool disabled) override;
    EDbmsType getDbmsType() override;
    // The connection manager's connection for the attempt limit; its errors propagate.
    std::shared_ptr<dbc::Connection> getConnection() override;
    // The same; the wrappers take it to replace a connection that failed.
    std::shared_ptr<dbc::Connection> getNewConnection() override;

    // Takes a connection even when `skip` is set, without retrying; its SQL errors propagate.
    bool checkDbSettings(int skip) override;

    Language getLanguage() const { return language; }
    bool isIncidentAuditSuppressed() const { return incidentAuditSuppressed; }

    // The callback of the wrappers that do nothing between attempts.
    static const std::function<void()>& noRetryAction();

    // Runs `operation` on a connection of its own under the retry policy and returns its
    // result (false is no error and is not retried). `onRetry` runs after every attempt that
    // failed with an SQL error. After a connection error the connection is replaced before the
    // next attempt. The last SQL error, or one that is not retried, leaves unchanged.
    bool retrySqlCall(const std::function<bool(dbc::Connection*)>& operation,
                      const std::function<void()>& onRetry = noRetryAction());
    // The same with each attempt in a transaction: committed when the operation returns, true
    // or false (a failing COMMIT is retried like the operation's own errors), rolled back when
    // it throws.
    bool retrySqlTransaction(const std::function<bool(dbc::Connection*)>& operation,
                             const std::function<void()>& onRetry = noRetryAction());
    // retrySqlCall for operations on tables whose storage the database may have lost: when
    // that is the error, the first of `tables` that its description names as a whole word is
    // recreated and the operation runs once more. Without such a name, or when the table
    // cannot be recreated, the error leaves.
    bool retrySqlCallWithTablespaceRepair(const std::function<bool(dbc::Connection*)>& operation,
                                          std::span<const std::string> tables,
                                          const std::function<void()>& onRetry = noRetryAction());
    // Drops the table and creates it again from its definition; false, running nothing, when
    // it has none.
    bool recreateTable(std::string_view table);

    // Test seams over process-wide state: how every DataAccess waits between attempts (so
    // that a test neither sleeps nor draws random pauses), and a return to the production
    // state.
    static void setRetryWaitForTesting(const SqlRetryWait& wait);
    static void resetProcessStateForTesting();

private:
    IReporting* reporting;
    dbc::IConnectionManager* connectionManager;
    ConfigurationManager* configurationManager;
    const ISqlStatementsHandler* statementsHandler;
    TranslationUpdater* translationUpdater;
    unsigned attemptLimit;
    Language language;
    bool incidentAuditSuppressed = false;
};
