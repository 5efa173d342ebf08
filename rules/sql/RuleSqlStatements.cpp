/*
 * Runs a translated rule as a chain of statements that share one run record, so tables and
 * functions made by early steps are visible to the later SELECT. The list hands the record to each
 * member in turn and stops at the first false. Table and function steps first release what their
 * previous run left, then create anew, and keep the connection beside each object.
 */
#include "rules/sql/RuleSqlStatements.h"

#include "server/IDataAccess.h"
#include "server/MySQLException.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/TemporaryTable.h"

namespace rules {

bool IRuleSqlStatement::execute(da::IDataAccess* dataAccess,
                                std::vector<sql_common::BasicEventInfo>* results) {
    RuleSqlRun run{dataAccess, dataAccess->getConnection(), results};
    if (!run.connection) {
        throw dbc::my_sql::MySQLException("No database connection for the rule's statements");
    }
    return executeOn(run);
}

bool MultipleSqlStatements::executeOn(RuleSqlRun& run) {
    // A nested empty list also answers false, which ends the enclosing list's run.
    if (statements_.empty()) {
        return false;
    }
    for (const auto& statement : statements_) {
        if (!statement->executeOn(run)) {
            return false;
        }
    }
    return true;
}

bool BasicRuleSqlStatement::executeOn(RuleSqlRun& run) {
    return run.dataAccess->getEventsMatchingQuery(*run.connection, select_, run.results);
}

TempTableManager::TempTableManager(IReporting* reporting, const ISqlStatementsHandler* statements)
    : reporting_(reporting), statements_(statements) {
    tables_.max_load_factor(1.0F);
}

// Defined here because the header only forward-declares TemporaryTable, whose full type the map's
// unique_ptr needs for deletion.
TempTableManager::~TempTableManager() = default;

void TempTableManager::recreate(const std::shared_ptr<dbc::Connection>& connection,
                                const std::string& name, std::string_view columns) {
    LiveTable& entry = tables_[name];
    // Must come before both assignments: the old table still needs its old connection, and the new
    // one takes the same name. On first use the entry is new and this does nothing.
    entry.table.reset();
    entry.connection = connection;
    entry.table =
        createTemporaryTable(reporting_, columns, statements_, connection.get(), name, false);
}

CreateTempTableSqlStatement::CreateTempTableSqlStatement(std::string insert, std::string columns,
                                                         std::string tableName,
                                                         std::shared_ptr<TempTableManager> tables)
    : insert_(std::move(insert)),
      columns_(std::move(columns)),
      tableName_(std::move(tableName)),
      tables_(std::move(tables)) {}

bool CreateTempTableSqlStatement::executeOn(RuleSqlRun& run) {
    tables_->recreate(run.connection, tableName_, columns_);
    run.connection->createStatement()->execute(SqlStatement{ESqlStatement::MISC, insert_});
    return true;
}

CreateFunctionsSqlStatement::CreateFunctionsSqlStatement(
    IReporting* reporting, std::vector<SqlFunctionDefinition> functions,
    const ISqlStatementsHandler* statements)
    : reporting_(reporting), functions_(std::move(functions)), statements_(statements) {}

CreateFunctionsSqlStatement::~CreateFunctionsSqlStatement() {
    dropCreated();
}

void CreateFunctionsSqlStatement::dropCreated() {
    // Popping fixes the order, which clear() would not guarantee: A, B, C go as C, B, A.
    while (!created_.empty()) {
        created_.pop_back();
    }
}

bool CreateFunctionsSqlStatement::executeOn(RuleSqlRun& run) {
    dropCreated();
    for (const auto& function : functions_) {
        auto drop = createTemporaryFunction(reporting_, statements_, function.name,
                                            run.connection.get(), function.body);
        // Recorded one by one, so if the third creation throws, the first two are still dropped
        // later.
        created_.push_back(LiveFunction{run.connection, std::move(drop)});
    }
    return true;
}

}  // namespace rules
