#pragma once
// Database objects that live on one connection for the length of a scope: a temporary table
// that is emptied when its owner ends, and a statement run when its owner ends (used to drop
// a function created for the scope).
//
// The owners keep a borrowed connection, which must outlive them, or (the shared form of a
// temporary table) hold the connection themselves, so that a table handed out of the function
// that took the connection is emptied on that same connection and its holder can read the
// table there. Their destructors never
// throw: an SQL error at the end is reported to the sink (when one was given) and swallowed,
// and so is any other exception, logged with the owner's class name.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/SqlStatement.h"

class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
class SQLException;
}  // namespace dbc

// Logs an SQL error at Error level with its failing statement (describeSqlException); never
// throws.
void reportSqlException(IReporting* reporting, const dbc::SQLException& error);

// Logs at Error level "{component}: clean-up at the end of its scope failed: {what}" for an
// exception other than an SQL error that a destructor caught; never throws. A null sink
// drops it.
void reportScopeEndFailure(IReporting* reporting, std::string_view component,
                           std::string_view what) noexcept;

class ScopedSqlStatement {
public:
    ScopedSqlStatement(IReporting* reporting, dbc::Connection* connection, SqlStatement statement);
    ~ScopedSqlStatement();
    ScopedSqlStatement(const ScopedSqlStatement&) = delete;
    ScopedSqlStatement& operator=(const ScopedSqlStatement&) = delete;

private:
    IReporting* reporting_;
    dbc::Connection* connection_;
    SqlStatement statement_;
};

class TemporaryTable {
public:
    TemporaryTable(IReporting* reporting, dbc::Connection* connection, std::string name,
                   SqlStatement emptying);
    // Holds the connection until the table is emptied.
    TemporaryTable(IReporting* reporting, std::shared_ptr<dbc::Connection> connection,
                   std::string name, SqlStatement emptying);
    // Virtual only so that an owner deletes it through its vtable: the data-access interface
    // hands tables out by std::unique_ptr, and its test fake, which destroys the empty ones it
    // returns, then needs no link to this library.
    virtual ~TemporaryTable();
    TemporaryTable(const TemporaryTable&) = delete;
    TemporaryTable& operator=(const TemporaryTable&) = delete;

    // The table's name as the dialect writes it.
    const std::string& name() const { return name_; }
    // The connection the table lives on; only there do statements see its rows.
    dbc::Connection* connection() const { return connection_; }
    // Empty unless the table holds its connection.
    const std::shared_ptr<dbc::Connection>& sharedConnection() const { return heldConnection_; }
    // Keeps the rows at the end.
    void release() { active_ = false; }

private:
    IReporting* reporting_;
    std::shared_ptr<dbc::Connection> heldConnection_;
    dbc::Connection* connection_;
    std::string name_;
    SqlStatement emptying_;
    bool active_ = true;
};

// Creates the table unless the connection has it already; with `useTempTableName` the name is
// first put into the dialect's temporary-table form. Errors of the creation propagate.
std::unique_ptr<TemporaryTable> createTemporaryTable(IReporting* reporting,
                                                     std::string_view columnDefinitions,
                                                     const ISqlStatementsHandler* statements,
                                                     dbc::Connection* connection,
                                                     std::string_view name, bool useTempTableName);
// The same on a connection that the result then holds.
std::unique_ptr<TemporaryTable> createTemporaryTable(
    IReporting* reporting, std::string_view columnDefinitions,
    const ISqlStatementsHandler* statements, const std::shared_ptr<dbc::Connection>& connection,
    std::string_view name, bool useTempTableName);

// The same, dropped at the end rather than emptied: a drop costs next to nothing, where the
// rows of a large load cost as much to delete one by one as to load. Not for a table that an
// enclosing scope of the connection uses under the same name.
std::unique_ptr<TemporaryTable> createDroppedTemporaryTable(IReporting* reporting,
                                                            std::string_view columnDefinitions,
                                                            const ISqlStatementsHandler* statements,
                                                            dbc::Connection* connection,
                                                            std::string_view name,
                                                            bool useTempTableName);

// Drops any function of that name, then runs `creation`, both on one statement of the
// connection; the result drops the function again when it ends. Errors propagate.
std::unique_ptr<ScopedSqlStatement> createTemporaryFunction(IReporting* reporting,
                                                            const ISqlStatementsHandler* statements,
                                                            std::string_view name,
                                                            dbc::Connection* connection,
                                                            const SqlStatement& creation);

// Inserts `rows` (each a parenthesised value list the program itself wrote) into `tableName`
// with INSERT_VALUES statements of at most 1000 rows each; runs nothing for no rows. Errors
// propagate.
void insertTemporaryTableRows(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                              const std::string& tableName, const std::vector<std::string>& rows);
