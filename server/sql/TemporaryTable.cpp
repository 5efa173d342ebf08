#include "server/sql/TemporaryTable.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

void reportSqlException(IReporting* reporting, const dbc::SQLException& error) {
    if (reporting == nullptr) {
        return;
    }
    try {
        reporting->reportIfEnabled(ReportingLevelError, describeSqlException(error, true));
    } catch (...) {
        // A sink that fails must not turn a clean-up into a crash.
    }
}

void reportScopeEndFailure(IReporting* reporting, std::string_view component,
                           std::string_view what) noexcept {
    if (reporting == nullptr) {
        return;
    }
    try {
        logFormatted(reporting, ReportingLevelError,
                     "{}: clean-up at the end of its scope failed: {}", component, what);
    } catch (...) {
        // As above: the sink's own failure is dropped.
    }
}

namespace {

// Destructors call this: nothing may leave it. An SQL error goes to the sink as any other
// would; anything else (a driver's std::bad_alloc, a connection that throws its own type) is
// logged too rather than ending the process in std::terminate.
void runAtScopeEnd(IReporting* reporting, const char* component, dbc::Connection* connection,
                   const SqlStatement& statement) noexcept {
    try {
        connection->createStatement()->execute(statement);
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting, error);
    } catch (const std::exception& error) {
        reportScopeEndFailure(reporting, component, error.what());
    } catch (...) {
        reportScopeEndFailure(reporting, component, "unknown exception");
    }
}

// Creates the table unless it exists; `tableName` gets the name as the dialect writes it, and
// the result is the statement that empties the table.
SqlStatement createTableOn(std::string_view columnDefinitions,
                           const ISqlStatementsHandler* statements, dbc::Connection* connection,
                           std::string_view name, bool useTempTableName, std::string& tableName) {
    tableName = std::string(name);
    if (useTempTableName) {
        tableName = formatStatement(statements, ESqlStatement::TEMP_TABLE, tableName).text;
    }
    const SqlStatement creation =
        formatStatement(statements, ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, tableName,
                        columnDefinitions);
    SqlStatement emptying = formatStatement(statements, ESqlStatement::TRUNCATE_TABLE, tableName);
    connection->createStatement()->execute(creation);
    return emptying;
}

}  // namespace

ScopedSqlStatement::ScopedSqlStatement(IReporting* reporting, dbc::Connection* connection,
                                       SqlStatement statement)
    : reporting_(reporting), connection_(connection), statement_(std::move(statement)) {}

ScopedSqlStatement::~ScopedSqlStatement() {
    runAtScopeEnd(reporting_, "ScopedSqlStatement", connection_, statement_);
}

TemporaryTable::TemporaryTable(IReporting* reporting, dbc::Connection* connection, std::string name,
                               SqlStatement emptying)
    : reporting_(reporting),
      connection_(connection),
      name_(std::move(name)),
      emptying_(std::move(emptying)) {}

TemporaryTable::TemporaryTable(IReporting* reporting, std::shared_ptr<dbc::Connection> connection,
                               std::string name, SqlStatement emptying)
    : reporting_(reporting),
      heldConnection_(std::move(connection)),
      connection_(heldConnection_.get()),
      name_(std::move(name)),
      emptying_(std::move(emptying)) {}

TemporaryTable::~TemporaryTable() {
    if (active_) {
        runAtScopeEnd(reporting_, "TemporaryTable", connection_, emptying_);
    }
}

std::unique_ptr<TemporaryTable> createTemporaryTable(IReporting* reporting,
                                                     std::string_view columnDefinitions,
                                                     const ISqlStatementsHandler* statements,
                                                     dbc::Connection* connection,
                                                     std::string_view name, bool useTempTableName) {
    std::string tableName;
    SqlStatement emptying =
        createTableOn(columnDefinitions, statements, connection, name, useTempTableName, tableName);
    return std::make_unique<TemporaryTable>(reporting, connection, std::move(tableName),
                                            std::move(emptying));
}

std::unique_ptr<TemporaryTable> createTemporaryTable(
    IReporting* reporting, std::string_view columnDefinitions,
    const ISqlStatementsHandler* statements, const std::shared_ptr<dbc::Connection>& connection,
    std::string_view name, bool useTempTableName) {
    std::string tableName;
    SqlStatement emptying = createTableOn(columnDefinitions, statements, connection.get(), name,
                                          useTempTableName, tableName);
    return std::make_unique<TemporaryTable>(reporting, connection, std::move(tableName),
                                            std::move(emptying));
}

std::unique_ptr<TemporaryTable> createDroppedTemporaryTable(IReporting* reporting,
                                                            std::string_view columnDefinitions,
                                                            const ISqlStatementsHandler* statements,
                                                            dbc::Connection* connection,
                                                            std::string_view name,
                                                            bool useTempTableName) {
    std::string tableName;
    createTableOn(columnDefinitions, statements, connection, name, useTempTableName, tableName);
    SqlStatement drop = formatStatement(statements, ESqlStatement::DROP_TEMPORARY_TABLE, tableName);
    return std::make_unique<TemporaryTable>(reporting, connection, std::move(tableName),
                                            std::move(drop));
}

std::unique_ptr<ScopedSqlStatement> createTemporaryFunction(IReporting* reporting,
                                                            const ISqlStatementsHandler* statements,
                                                            std::string_view name,
                                                            dbc::Connection* connection,
                                                            const SqlStatement& creation) {
    const auto statement = connection->createStatement();
    SqlStatement drop = formatStatement(statements, ESqlStatement::DROP_FUNCTION, name);
    statement->execute(drop);
    statement->execute(creation);
    return std::make_unique<ScopedSqlStatement>(reporting, connection, std::move(drop));
}

void insertTemporaryTableRows(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                              const std::string& tableName, const std::vector<std::string>& rows) {
    constexpr std::size_t kRowsPerInsert = 1000;
    if (rows.empty()) {
        return;
    }
    const SqlStatement insert =
        formatStatement(statements, ESqlStatement::INSERT_VALUES, tableName, "{}");
    const auto statement = connection->createStatement();
    for (std::size_t first = 0; first < rows.size(); first += kRowsPerInsert) {
        const auto last = rows.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(rows.size(), first + kRowsPerInsert));
        statement->execute(formatStatement(
            insert, fmt::join(rows.begin() + static_cast<std::ptrdiff_t>(first), last, ",")));
    }
}
