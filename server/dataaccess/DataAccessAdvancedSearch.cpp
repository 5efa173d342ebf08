// The advanced search in the database: the searches that write what they find into the
// buffer, found objects written into the buffer, the buffer copied into the search tasks'
// results, the results counted, and the name of a new saved search.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "localisation/Language.h"
#include "server/ISqlStatementsHandler.h"
#include "server/SqlLikePattern.h"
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

namespace {

// MySQL keeps the search set id in a session variable that the search statement reads, so it
// is set on the connection that runs the search, just before it.
void setMySqlSearchSetId(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                         int searchSetId) {
    const auto statement =
        connection->prepareSharedStatement(statements->getStatement(ESqlStatement::SEARCH_SET_ID));
    statement->setInt(0, searchSetId);
    statement->executeUpdate();
}

bool isSqlServer(const ISqlStatementsHandler* statements) {
    return statements->getDbmsType() == EDbmsType::MsSql;
}

}  // namespace

void DataAccess::searchObjects(ESqlStatement statementId, const std::vector<int>& patternCounts,
                               int searchSetId, std::int64_t firstRow, const std::string& text,
                               int rowCount) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const auto statement = connection->prepareSharedStatement(
        formatStatement(statementsHandler, statementId, sql_common::kLikeEscapeCharacter));
    int index = 0;
    if (isSqlServer(statementsHandler)) {
        statement->setInt(index++, searchSetId);
    } else {
        setMySqlSearchSetId(statementsHandler, connection.get(), searchSetId);
    }
    // The rule names are stored per language: each comparison of a name is preceded by the
    // language it reads.
    const bool perLanguage = statementId == ESqlStatement::SEARCH_ALARMS_BY_RULENAME;
    const auto bindPattern = [&](const std::string& pattern, int times) {
        for (int i = 0; i < times; ++i) {
            if (perLanguage) {
                statement->setInt(index++, static_cast<int>(language));
            }
            statement->setString(index++, pattern);
        }
    };
    const std::string escaped = sql_common::escapeLikePattern(text);
    const std::string prefix = escaped + "%_";
    const std::string contains = "%" + escaped + "%";
    for (const int count : patternCounts) {
        bindPattern(escaped, count);
        bindPattern(prefix, count);
        statement->setInt64(index++, firstRow);
        statement->setInt64(index++, firstRow + rowCount);
        bindPattern(contains, count);
    }
    statement->executeUpdate();
}

bool DataAccess::searchActions(ESqlStatement statementId, int searchSetId, int scope,
                               std::int64_t lowerBound, std::int64_t upperBound,
                               const std::string& text, int textCount, int trailing) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, statementId, sql_common::kLikeEscapeCharacter));
        int index = 0;
        const bool sqlServer = isSqlServer(statementsHandler);
        if (sqlServer) {
            statement->setInt(index++, searchSetId);
            statement->setInt(index++, trailing);
        } else {
            setMySqlSearchSetId(statementsHandler, connection, searchSetId);
        }
        statement->setInt(index++, scope);
        statement->setInt64(index++, lowerBound);
        statement->setInt64(index++, upperBound);
        for (int i = 0; i < textCount; ++i) {
            statement->setString(index++, text);
        }
        if (!sqlServer) {
            statement->setInt(index, trailing);
        }
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::searchActionsByJoinedPath(ESqlStatement statementId, int searchSetId, int scope,
                                           std::int64_t lowerBound, std::int64_t upperBound,
                                           int trailing, const SearchTextBinder& bindTexts) {
    if (!bindTexts) {
        throw std::bad_function_call();
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, statementId, sql_common::kLikeEscapeCharacter));
        unsigned int index = 0;
        const bool sqlServer = isSqlServer(statementsHandler);
        if (sqlServer) {
            statement->setInt(0, searchSetId);
            statement->setInt(1, trailing);
            index = 2;
        } else {
            setMySqlSearchSetId(statementsHandler, connection, searchSetId);
        }
        statement->setInt(static_cast<int>(index), scope);
        statement->setInt64(static_cast<int>(index + 1), lowerBound);
        statement->setInt64(static_cast<int>(index + 2), upperBound);
        index += 3;
        bindTexts(index, statement.get());
        if (!sqlServer) {
            statement->setInt(static_cast<int>(index), trailing);
        }
        statement->executeUpdate();
        return true;
    });
}

namespace {

// Binds the texts of a joined path, unchanged, in the order given.
DataAccess::SearchTextBinder bindPathTexts(std::vector<const std::string*> texts) {
    return [texts = std::move(texts)](unsigned int& index, dbc::PreparedStatement* statement) {
        for (const std::string* text : texts) {
            statement->setString(static_cast<int>(index++), *text);
        }
    };
}

}  // namespace

bool DataAccess::searchActionsByJoinedDirectoryFile(int searchSetId, int scope,
                                                    std::int64_t lowerBound,
                                                    std::int64_t upperBound,
                                                    const std::string& directory,
                                                    const std::string& fileName, int trailing) {
    return searchActionsByJoinedPath(ESqlStatement::SEARCH_ACTIONS_BY_JOINED_DIRECTORY_FILE,
                                     searchSetId, scope, lowerBound, upperBound, trailing,
                                     bindPathTexts({&directory, &fileName}));
}

bool DataAccess::searchActionsByJoinedMountPointDirectoryFile(
    int searchSetId, int scope, std::int64_t lowerBound, std::int64_t upperBound,
    const std::string& mountPoint, const std::string& directory, const std::string& fileName,
    int trailing) {
    // The mount point goes last: the statement compares it after the directory and file.
    return searchActionsByJoinedPath(
        ESqlStatement::SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY_FILE, searchSetId, scope,
        lowerBound, upperBound, trailing, bindPathTexts({&directory, &fileName, &mountPoint}));
}

bool DataAccess::searchActionsByJoinedMountPointDirectory(
    int searchSetId, int scope, std::int64_t lowerBound, std::int64_t upperBound,
    const std::string& mountPoint, const std::string& directory, int trailing) {
    return searchActionsByJoinedPath(ESqlStatement::SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY,
                                     searchSetId, scope, lowerBound, upperBound, trailing,
                                     bindPathTexts({&directory, &mountPoint}));
}
