#pragma once
// The abstract SQL connection of the server data layer: plain statements that run complete
// texts, prepared statements with parameters bound by position, string literals quoted for
// the dialect, and the notices that a transaction begins and ends. A database client lives
// behind it (server/sql/mariadb for MySQL and MariaDB).
//
// A connection, its statements and their result sets serve one thread at a time. Every
// database failure is thrown as a dbc::SQLException subclass; no operation returns an error
// code, except getLastInsertId. Returned statements and result sets belong to the caller; a
// result set is released before its statement, a statement before its connection.
// Parameter and column indexes are 0-based; text is UTF-8 (narrow) or UTF-32 (wide);
// calendar times are UTC.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/sql/SqlStatement.h"

namespace dbc {

class Statement {
public:
    virtual ~Statement() = default;
    // True when the statement gave rows (which are dropped).
    virtual bool execute(const SqlStatement& statement) = 0;
    // The number of rows changed (not merely matched).
    virtual long long executeUpdate(const SqlStatement& statement) = 0;
    // Empty when the statement gives no rows.
    virtual std::unique_ptr<ResultSet> executeQuery(const SqlStatement& statement) = 0;
};

// Bindings stay in force across executions until set again. Running the statement with a
// parameter that was never bound is an SQL error.
class PreparedStatement {
public:
    virtual ~PreparedStatement() = default;
    // `dateOnly` binds the calendar day alone.
    virtual void setDateTime(int index, const std::tm& value, bool dateOnly) = 0;
    virtual void setBoolean(int index, bool value) = 0;
    virtual void setInt64(int index, long long value) = 0;
    virtual void setUInt64(int index, unsigned long long value) = 0;
    virtual void setBytes(int index, const void* data, std::size_t size) = 0;
    virtual void setUInt(int index, unsigned int value) = 0;
    virtual void setInt(int index, int value) = 0;
    // NULL of a text, number or time parameter.
    virtual void setNull(int index) = 0;
    virtual void setNullBinary(int index) = 0;
    virtual void setString(int index, std::string_view value) = 0;
    virtual void setWString(int index, std::wstring_view value) = 0;
    // The number of rows changed (not merely matched).
    virtual long long executeUpdate() = 0;
    // Empty when the statement gives no rows.
    virtual std::unique_ptr<ResultSet> executeQuery() = 0;
    // For a statement that calls a stored procedure, or changes data and returns rows: the
    // first set of rows; whatever else the call returns is read and dropped, so the
    // connection is free for the next statement.
    virtual std::unique_ptr<ResultSet> executeProcedure() = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    // Drops the session (its temporary tables and settings with it) and opens a new one.
    // Statements and result sets of the old session fail from then on.
    virtual void reconnect() = 0;
    virtual std::unique_ptr<PreparedStatement> prepareStatement(const SqlStatement& statement) = 0;
    virtual std::shared_ptr<PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) = 0;
    virtual std::unique_ptr<Statement> createStatement() = 0;
    // Loads a bulk data file of the dialect into `table` (`columns`: names joined by ",", or
    // empty for all in table order), for dialects whose client loads such files itself.
    virtual bool bulkLoad(const std::string& table, const std::string& path,
                          const std::string& columns) = 0;
    // `value` as one string literal enclosed in `quote`, every character that could end or
    // alter the literal escaped.
    virtual std::string quoteString(const std::string& value, char quote) = 0;
    // The id that the last INSERT of this session generated; false when there is none or it
    // does not fit.
    virtual bool getLastInsertId(int* id) = 0;
    virtual bool getLastInsertId(long long* id) = 0;
    // Told before a transaction's begin statement runs, and before its COMMIT (`committed`)
    // or ROLLBACK; the statements themselves run as plain statements.
    virtual void transactionStarted() = 0;
    virtual void transactionFinished(bool committed) = 0;
};

}  // namespace dbc
