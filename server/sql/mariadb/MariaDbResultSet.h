#pragma once
// The result sets and error helpers of the MariaDB connection, internal to server/sql/mariadb
// (this header brings in the client library's own).
//
// Every column is fetched as its text form (binary columns as their bytes), and the typed
// getters read that text: one conversion path for rows of plain and of prepared statements.

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/ResultSet.h"

namespace dbc::mariadb {

// Client library error numbers that the connection raises itself.
inline constexpr int kServerGoneError = 2006;         // CR_SERVER_GONE_ERROR
inline constexpr int kParamsNotBoundError = 2031;     // CR_PARAMS_NOT_BOUND
inline constexpr int kInvalidParameterNumber = 2034;  // CR_INVALID_PARAMETER_NO

[[noreturn]] void throwSessionError(MYSQL* mysql, const std::string& statement);
[[noreturn]] void throwStatementError(MYSQL_STMT* stmt, const std::string& statement);
// An error found on the client side: SQLSTATE HY000.
[[noreturn]] void throwClientError(const std::string& message, int errorCode,
                                   const std::string& statement);

// A prepared statement's handle, shared with the result sets it made so that neither
// outlives it. `executions` tells a result set that a later run has replaced its rows.
struct StatementHandle {
    explicit StatementHandle(MYSQL_STMT* handle) : stmt(handle) {}
    ~StatementHandle() { mysql_stmt_close(stmt); }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;

    MYSQL_STMT* stmt;
    std::uint64_t executions = 0;
};

// The rows of a plain statement, already read whole by mysql_store_result (owned).
std::unique_ptr<dbc::ResultSet> makeTextResultSet(MYSQL_RES* result, const std::string& statement);
// The stored rows of the last run of a prepared statement.
std::unique_ptr<dbc::ResultSet> makeStatementResultSet(std::shared_ptr<StatementHandle> handle,
                                                       const std::string& statement);
// A copy of every row that `rows` has left, independent of its statement.
std::unique_ptr<dbc::ResultSet> copyRows(dbc::ResultSet& rows);

}  // namespace dbc::mariadb
