#pragma once
// The executable SQL program of one translated rule: temporary tables filled step by step,
// the functions the steps call, and the final SELECT that returns the matching events.
//
// One run pins one connection: `execute` takes a single connection from the data layer and
// every statement of the run (the tables, the functions and the final SELECT) uses it, since
// temporary tables and the functions made for a rule exist only on the connection that made
// them. Tables and functions outlive the run: a table until a later run of the same rule
// recreates it or the last statement of the rule is gone, the functions until their
// statement runs again or is destroyed. Each keeps its connection alive as long as it lives.
//
// No locks: one rule's statements are executed by one thread at a time. Exceptions of the data
// layer (dbc::SQLException) pass through unchanged and stop the run.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rules/sql/RuleSqlQuery.h"

class IReporting;
class ISqlStatementsHandler;
class ScopedSqlStatement;
class TemporaryTable;

namespace da {
class IDataAccess;
}
namespace dbc {
class Connection;
}
namespace sql_common {
struct BasicEventInfo;
}

namespace rules {

// What the statements of one run share.
struct RuleSqlRun {
    da::IDataAccess* dataAccess = nullptr;
    std::shared_ptr<dbc::Connection> connection;
    std::vector<sql_common::BasicEventInfo>* results = nullptr;
};

class IRuleSqlStatement {
public:
    virtual ~IRuleSqlStatement() = default;
    // Pins one connection of `dataAccess` and runs on it; only the final SELECT appends to
    // `results`. False when the SELECT failed or there was nothing to run. Throws
    // dbc::SQLException when the data layer hands out no connection.
    bool execute(da::IDataAccess* dataAccess, std::vector<sql_common::BasicEventInfo>* results);
    // Runs on the run's connection.
    virtual bool executeOn(RuleSqlRun& run) = 0;
};

class MultipleSqlStatements : public IRuleSqlStatement {
public:
    void append(std::unique_ptr<IRuleSqlStatement> statement) {
        statements_.push_back(std::move(statement));
    }
    const std::vector<std::unique_ptr<IRuleSqlStatement>>& statements() const {
        return statements_;
    }
    // Every member in order; the first false stops the run. An empty list is false.
    bool executeOn(RuleSqlRun& run) override;

private:
    std::vector<std::unique_ptr<IRuleSqlStatement>> statements_;
};

class BasicRuleSqlStatement : public IRuleSqlStatement {
public:
    explicit BasicRuleSqlStatement(std::string select) : select_(std::move(select)) {}
    const std::string& text() const { return select_; }
    bool executeOn(RuleSqlRun& run) override;

private:
    std::string select_;
};

// The temporary tables of one translated rule, by name, each with the connection it lives
// on. Destroying the manager empties every table it holds.
class TempTableManager {
public:
    TempTableManager(IReporting* reporting, const ISqlStatementsHandler* statements);
    ~TempTableManager();
    TempTableManager(const TempTableManager&) = delete;
    TempTableManager& operator=(const TempTableManager&) = delete;

    // Empties and drops hold of the table held under `name`, then creates it on `connection`.
    void recreate(const std::shared_ptr<dbc::Connection>& connection, const std::string& name,
                  std::string_view columns);

private:
    struct LiveTable {
        // Declared first so that it outlives the table, which is emptied on it.
        std::shared_ptr<dbc::Connection> connection;
        std::unique_ptr<TemporaryTable> table;
    };

    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    std::unordered_map<std::string, LiveTable> tables_;
};

class CreateTempTableSqlStatement : public IRuleSqlStatement {
public:
    CreateTempTableSqlStatement(std::string insert, std::string columns, std::string tableName,
                                std::shared_ptr<TempTableManager> tables);
    const std::string& insertText() const { return insert_; }
    const std::string& columns() const { return columns_; }
    const std::string& tableName() const { return tableName_; }
    // Recreates the (emptied) table and fills it; true.
    bool executeOn(RuleSqlRun& run) override;

private:
    std::string insert_;
    std::string columns_;
    std::string tableName_;
    std::shared_ptr<TempTableManager> tables_;
};

class CreateFunctionsSqlStatement : public IRuleSqlStatement {
public:
    CreateFunctionsSqlStatement(IReporting* reporting, std::vector<SqlFunctionDefinition> functions,
                                const ISqlStatementsHandler* statements);
    ~CreateFunctionsSqlStatement() override;
    const std::vector<SqlFunctionDefinition>& functions() const { return functions_; }
    // Drops the functions of the previous run, last first, and creates every listed one; true.
    bool executeOn(RuleSqlRun& run) override;

private:
    struct LiveFunction {
        std::shared_ptr<dbc::Connection> connection;
        std::unique_ptr<ScopedSqlStatement> drop;
    };
    void dropCreated();

    IReporting* reporting_;
    std::vector<SqlFunctionDefinition> functions_;
    const ISqlStatementsHandler* statements_;
    std::vector<LiveFunction> created_;
};

}  // namespace rules
