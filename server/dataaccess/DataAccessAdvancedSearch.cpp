// The advanced search's buffer and results in the database: found objects written into the
// buffer, the buffer copied into the search tasks' results, the results counted, and the name
// of a new saved search.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Rows per literal insert: one statement per batch instead of one prepared insert per row.
constexpr std::size_t kSearchResultRowsPerInsert = 333;

}  // namespace

bool DataAccess::populateAdvancedSearchResults(const da::AdvancedSearchResultRows& rows) {
    if (rows.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::string& head =
            statementsHandler->getStatement(ESqlStatement::SEARCH_ADVANCED_INSERT).text;
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        for (std::size_t first = 0; first < rows.size(); first += kSearchResultRowsPerInsert) {
            const std::size_t last = std::min(rows.size(), first + kSearchResultRowsPerInsert);
            std::string text = head;
            for (std::size_t index = first; index < last; ++index) {
                const auto& [setId, type, objectId] = rows[index];
                fmt::format_to(std::back_inserter(text), "{}({},{},{})", index == first ? "" : ",",
                               setId, static_cast<std::int32_t>(type), objectId);
            }
            executeSqlUpdate(statement.get(), text, ESqlStatement::SEARCH_ADVANCED_INSERT);
        }
        return true;
    });
}

bool DataAccess::getSearchRowsFound(int id, long long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::SEARCH_ITEMS_FOUND));
        statement->setInt(0, id);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            *count = rows->getInt64(0);
        }
        return true;
    });
}

bool DataAccess::copySearchBufferToSearchResults() {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::COPY_SEARCH_BUFFER_TO_SEARCH_RESULTS));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getNewAdvancedSearchQueryName(std::string_view baseName, std::string* name) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_NEW_ADVANCED_SEARCH_QUERY_NAME));
        statement->setString(0, baseName);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return true;
        }
        *name = rows->getString(0);
        return false;
    });
}
