// Additional event data written set-wise: the rows of a kind go into a temporary table in
// multi-row INSERTs and statements copy them on, after the directory and file-name texts were
// turned into token ids where a kind has them.
//
// Every value of a row, texts included, is bound as a parameter: paths, protocol names and job
// titles come from the agents, and a text spliced into the statement is only as safe as the
// quoting of the connection's current SQL mode.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::size_t kRowsPerInsert = 1000;
constexpr std::size_t kMaxDirectoryText = 330;
constexpr std::size_t kMaxFileNameText = 260;

std::string setSaverStatement(const ISqlStatementsHandler* statements, ESqlStatement id) {
    return statements->getStatement(id).text;
}

// "(?,...,?)" with `columns` marks, once per row, separated by ",".
std::string rowPlaceholders(std::size_t rows, std::size_t columns) {
    std::string row = "(";
    for (std::size_t i = 0; i < columns; ++i) {
        row += i == 0 ? "?" : ",?";
    }
    row += ")";
    std::string text;
    text.reserve(rows * (row.size() + 1));
    for (std::size_t i = 0; i < rows; ++i) {
        if (i != 0) {
            text += ",";
        }
        text += row;
    }
    return text;
}

// Inserts `rows` rows of `columns` values into `table`, at most kRowsPerInsert per statement;
// `bindRow(statement, first parameter, row)` binds one row.
template <typename BindRow>
void insertBoundRows(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                     const std::string& table, std::size_t columns, std::size_t rows,
                     BindRow bindRow) {
    const std::string insertText = setSaverStatement(statements, ESqlStatement::INSERT_VALUES);
    std::unique_ptr<dbc::PreparedStatement> fullChunk;
    for (std::size_t first = 0; first < rows; first += kRowsPerInsert) {
        const std::size_t count = std::min(kRowsPerInsert, rows - first);
        std::unique_ptr<dbc::PreparedStatement> partial;
        std::unique_ptr<dbc::PreparedStatement>& insert =
            count == kRowsPerInsert ? fullChunk : partial;
        if (insert == nullptr) {
            insert = connection->prepareStatement(SqlStatement(
                ESqlStatement::INSERT_VALUES,
                fmt::format(fmt::runtime(insertText), table, rowPlaceholders(count, columns))));
        }
        for (std::size_t row = 0; row < count; ++row) {
            bindRow(insert.get(), static_cast<int>(row * columns), first + row);
        }
        insert->executeUpdate();
    }
}

// One path part: the token id when the cache knows the cut text, else the cut text for the
// server to resolve.
void bindPathPart(dbc::PreparedStatement* statement, int index, std::wstring_view text,
                  std::size_t maxLength, bool directory, IFileDirCache* cache,
                  FileDirStatistics* statistics) {
    const std::wstring_view cut = text.substr(0, maxLength);
    const IFileDirCache::Token token =
        cache == nullptr ? IFileDirCache::Token{}
                         : (directory ? cache->findDirectory(cut) : cache->findFile(cut));
    if (token.found) {
        statement->setNull(index);
        statement->setInt64(index + 1, token.id);
        statement->setInt(index + 2, 0);
        ++statistics->fromCache;
    } else {
        statement->setWString(index, cut);
        statement->setNull(index + 1);
        statement->setNull(index + 2);
    }
}

// Drops the side records of filtered-out events, keeping the others in their order.
template <typename Queue>
void pruneFilteredOut(const SqlEventRecords& events, Queue& queue) {
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const auto& side) {
                                   const SqlEventRecord& record = events[side.eventIndex];
                                   return record.filteredOut || record.id == -1;
                               }),
                queue.end());
}

}  // namespace

void SqlWriterWorker::saveFileRenameEventsData() {
    pruneFilteredOut(eventRecords, fileRenames);
    if (fileRenames.empty()) {
        fileRenames.clear();
        return;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        FileDirStatistics files;
        FileDirStatistics directories;
        files.total = static_cast<std::int64_t>(fileRenames.size());
        directories.total = files.total;
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting,
            fmt::format(fmt::runtime(setSaverStatement(statements,
                                                   ESqlStatement::EVENTS_FILE_RENAME_TEMP_COLUMNS)),
                        kMaxDirectoryText, kMaxFileNameText),
            statements, connection, "events_file_rename_temp", true);
        insertBoundRows(connection, statements, table->name(), 9, fileRenames.size(),
                        [&](dbc::PreparedStatement* insert, int base, std::size_t row) {
                            const FileRenameRecord& rename = fileRenames[row];
                            const SqlEventRecord& record = eventRecords[rename.eventIndex];
                            insert->setInt64(base, record.id);
                            setTimePointParameter(insert, base + 1, record.event->timestamp, false);
                            insert->setInt(base + 2,
                                           static_cast<std::int32_t>(rename.newPath.knownPathId));
                            bindPathPart(insert, base + 3, rename.newPath.firstText,
                                         kMaxDirectoryText, true, fileDirCache, &directories);
                            bindPathPart(insert, base + 6, rename.newPath.secondText,
                                         kMaxFileNameText, false, fileDirCache, &files);
                        });
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        resolvePathTokens(table->name(), ESqlStatement::UPDATE_TEMP_DIRECTORIES,
                          ESqlStatement::INSERT_DIRECTORIES, ESqlStatement::UPDATE_DIRECTORIES_DATE,
                          &directories, statement.get());
        resolvePathTokens(table->name(), ESqlStatement::UPDATE_TEMP_FILES,
                          ESqlStatement::INSERT_FILES, ESqlStatement::UPDATE_FILES_DATE, &files,
                          statement.get());
        callIgnoringDuplicateEntry([&] {
            executeSql(statement.get(),
                       fmt::format(fmt::runtime(setSaverStatement(
                                       statements, ESqlStatement::INSERT_EVENTS_FILE_RENAME)),
                                   table->name()),
                       ESqlStatement::INSERT_EVENTS_FILE_RENAME);
        });
        logFileDirStatistics(reporting,
                             "FileDir statistics: fromCache/fromDb/inserted/total; "
                             "EventsFileRename - files: {}; EventsFileRename - dirs: {}",
                             files, directories);
    });
    fileRenames.clear();
}

void SqlWriterWorker::saveTcpIpProtocolIdentifiedEvents() {
    pruneFilteredOut(eventRecords, identifiedProtocols);
    if (identifiedProtocols.empty()) {
        identifiedProtocols.clear();
        return;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting, setSaverStatement(statements, ESqlStatement::EVENTS_PROTOCOL_COLUMNS),
            statements, connection, "events_protocol_temp", true);
        insertBoundRows(connection, statements, table->name(), 4, identifiedProtocols.size(),
                        [&](dbc::PreparedStatement* insert, int base, std::size_t row) {
                            const ProtocolIdentifiedRecord& protocol = identifiedProtocols[row];
                            const SqlEventRecord& record = eventRecords[protocol.eventIndex];
                            insert->setInt64(base, record.id);
                            setTimePointParameter(insert, base + 1, record.event->timestamp, false);
                            insert->setInt(base + 2, lookUpProtocolId(connection, statements,
                                                                      protocol.protocol));
                            if (protocol.directionKnown) {
                                insert->setInt(base + 3, protocol.inbound ? 1 : 0);
                            } else {
                                insert->setNull(base + 3);
                            }
                        });
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        callIgnoringDuplicateEntry([&] {
            executeSql(statement.get(),
                       fmt::format(fmt::runtime(setSaverStatement(
                                       statements, ESqlStatement::INSERT_PROTOCOL_EVENTS)),
                                   table->name()),
                       ESqlStatement::INSERT_PROTOCOL_EVENTS);
        });
    });
    identifiedProtocols.clear();
}

std::int32_t SqlWriterWorker::lookUpProtocolId(dbc::Connection* connection,
                                               const ISqlStatementsHandler* statements,
                                               const std::wstring& name) {
    const auto known = protocolIds.find(name);
    if (known != protocolIds.end()) {
        return known->second;
    }
    const std::int32_t id = insertProtocol(connection, statements, utils::wideToUtf8(name));
    protocolIds.emplace(name, id);
    return id;
}

std::int32_t SqlWriterWorker::insertProtocol(dbc::Connection* connection,
                                             const ISqlStatementsHandler* statements,
                                             const std::string& name) {
    const auto insert =
        connection->prepareStatement(statements->getStatement(ESqlStatement::INSERT_PROTOCOL));
    insert->setString(0, name);
    if (insert->executeUpdate() > 0) {
        int id = 0;
        if (!connection->getLastInsertId(&id)) {
            throwSqlWriterError(fmt::format("Can't insert protocol: '{}'", name));
        }
        return id;
    }
    const auto find =
        connection->prepareStatement(statements->getStatement(ESqlStatement::GET_PROTOCOL));
    find->setString(0, name);
    const auto rows = find->executeQuery();
    if (rows == nullptr || !rows->next()) {
        throwSqlWriterError(fmt::format("Can't find protocol: '{}'", name));
    }
    return rows->getInt(0);
}
