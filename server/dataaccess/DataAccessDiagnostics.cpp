// The data-access operations with which support and monitoring look into the database: dumps
// of a table or of the running queries into a text file, the debug table, the column filters
// of a console view, and the record of a request that took too long.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/ResultSetCsv.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The table name becomes part of the statement text: only a plain name may.
bool isPlainTableName(std::string_view table) {
    // The explicit empty test is needed because all_of is true for an empty range. Letters, digits
    // and underscore pass, so "events_2" is accepted, while "db.events" fails at the dot and "a b"
    // at the space.
    return !table.empty() && std::all_of(table.begin(), table.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The query's result as comma-separated text in `file`; false when the file cannot be written.
bool dumpQueryToFile(dbc::Connection* connection, const SqlStatement& query,
                     const std::string& file) {
    // A query that yields no result set counts as a failure, and no file is written for it.
    const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(query);
    if (rows == nullptr) {
        return false;
    }
    return utils::writeResultSetAsCsv(file, *rows);
}

}  // namespace

// The table name is used twice, in the statement text and in the file name, so the check has to
// come before both. A refused name is logged and reaches neither the database nor the disk.
bool DataAccess::dumpTable(std::string_view table, boost::filesystem::path directory) {
    if (!isPlainTableName(table)) {
        log()->report(2, fmt::format("DataAccess: refused to dump the table '{}'", table));
        return false;
    }
    // The directory gets exactly one closing slash before the name is added: "/tmp/dumps" and
    // "/tmp/dumps/" both give "/tmp/dumps/events.log" for the table "events". The empty test
    // stands first because back() may not be called on an empty string; an empty directory gives
    // "/events.log".
    std::string file = directory.string();
    if (file.empty() || file.back() != '/') {
        file += '/';
    }
    file += fmt::format("{}.log", table);
    return retrySqlCall([&](dbc::Connection* connection) {
        return dumpQueryToFile(
            connection, formatStatement(statementsHandler, ESqlStatement::SELECT_ALL_FROM, table),
            file);
    });
}

// Unlike dumpTable, this takes the complete file path from the caller and a statement without
// variable parts, so there is no name to check.
bool DataAccess::dumpRunningQueries(const boost::filesystem::path& file) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return dumpQueryToFile(connection,
                               statementsHandler->getStatement(ESqlStatement::GET_FULL_PROCESSLIST),
                               file.string());
    });
}

// Merges the stored filters of one category, in the language getLanguage() reports, into the
// caller's map. An entry whose key is already there keeps its old value, and finding no rows is
// still success.
bool DataAccess::getColumnsFilters(da::ColumnsFiltersCategory category,
                                   da::ColumnsFilters* filters) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_COLUMNS_FILTERS));
        // The category and the language are sent as the numbers behind their enumerators.
        // Renumbering either enum would make this query select other rows.
        statement->setInt(0, static_cast<std::int32_t>(category));
        statement->setInt(1, static_cast<std::int32_t>(getLanguage()));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // A retried attempt finds its earlier rows in the map already and keeps them.
        while (!resultSetAtEnd(rows)) {
            filters->emplace(rows->getInt(0), rows->getString(1));
        }
        return true;
    });
}

// Appends to the caller's vector and leaves what it already held in front of the new rows.
bool DataAccess::getTopDebugStack(unsigned int count, std::vector<std::string>* stack) {
    // The lambda below only appends, so the rows of a failed attempt have to be dealt with before
    // the next one. That is the job of the hook this guard passes to the retry call, and the guard
    // must be made before the first row is added.
    const da::SqlSizeGuard guard(stack);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_TOP_DEBUG_STACK));
            statement->setUInt(0, count);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                stack->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
}

// Hands each matching entry to the callback as soon as its row is read, instead of collecting them
// first. The callback runs inside the retried call while the result set is open, so after a
// failure midway it can be given the same entries again.
bool DataAccess::getDatabaseDebugInfoSince(
    const da::SystemTimePoint& since,
    const std::function<void(const da::DebugTableEntry&)>& callback,
    const std::vector<da::DbLogCategory>& categories) {
    // "IN ()" is no SQL: no categories select no entry.
    if (categories.empty()) {
        return true;
    }
    // The categories are turned into numbers because they become part of the statement text: two
    // categories with the values 1 and 3 give "1,3". Only digits, signs and commas can get into
    // the text this way.
    std::vector<std::int32_t> values;
    values.reserve(categories.size());
    for (const da::DbLogCategory category : categories) {
        values.push_back(static_cast<std::int32_t>(category));
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_DB_DEBUG_INFO,
                            fmt::format("{}", fmt::join(values, ","))));
        // The category list is already in the text, so the start time is the only bound parameter
        // and has index 0.
        setTimePointParameter(statement.get(), 0, since, false);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::DebugTableEntry entry;
            entry.category = static_cast<da::DbLogCategory>(rows->getInt(0));
            entry.time = rows->getDateTime(1);
            entry.message = rows->getString(2);
            callback(entry);
        }
        return true;
    });
}

// Succeeds only if a row was really inserted. The parameters are bound by position from 0 to 5, so
// their order here has to match the statement.
bool DataAccess::insertSlowRequest(const da::UserUuid& user, std::string_view first,
                                   std::string_view second, std::string_view third,
                                   std::int32_t number, std::chrono::microseconds duration) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_SLOW_REQUEST));
        setUuidParameter(statement, 0, user.value(), true);
        statement->setString(1, first);
        statement->setString(2, second);
        statement->setString(3, third);
        statement->setInt(4, number);
        // Stored in whole milliseconds with the rest cut off: 1234567 microseconds become 1234,
        // and 999 become 0.
        statement->setInt64(5, duration.count() / 1000);
        return statement->executeUpdate() > 0;
    });
}
