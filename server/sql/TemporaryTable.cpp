#include "server/sql/TemporaryTable.h"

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

namespace {
void runAtScopeEnd(IReporting* reporting, dbc::Connection* connection,
                   const SqlStatement& statement) {
    try {
        connection->createStatement()->execute(statement);
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting, error);
    }
}
}  // namespace

ScopedSqlStatement::ScopedSqlStatement(IReporting* reporting, dbc::Connection* connection,
                                       SqlStatement statement)
    : reporting_(reporting), connection_(connection), statement_(std::move(statement)) {}

ScopedSqlStatement::~ScopedSqlStatement() {
    runAtScopeEnd(reporting_, connection_, statement_);
}

TemporaryTable::TemporaryTable(IReporting* reporting, dbc::Connection* connection, std::string name,
                               SqlStatement emptying)
    : reporting_(reporting),
      connection_(connection),
      name_(std::move(name)),
      emptying_(std::move(emptying)) {}

TemporaryTable::~TemporaryTable() {
    if (active_) {
        runAtScopeEnd(reporting_, connection_, emptying_);
    }
}

std::unique_ptr<TemporaryTable> createTemporaryTable(IReporting* reporting,
                                                     std::string_view columnDefinitions,
                                                     const ISqlStatementsHandler* statements,
                                                     dbc::Connection* connection,
                                                     std::string_view name, bool useTempTableName) {
    std::string tableName(name);
    if (useTempTableName) {
        tableName = formatStatement(statements, ESqlStatement::TEMP_TABLE, tableName).text;
    }
    const SqlStatement creation =
        formatStatement(statements, ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, tableName,
                        columnDefinitions);
    SqlStatement emptying = formatStatement(statements, ESqlStatement::TRUNCATE_TABLE, tableName);
    connection->createStatement()->execute(creation);
    return std::make_unique<TemporaryTable>(reporting, connection, std::move(tableName),
                                            std::move(emptying));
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
