// Additional event data written set-wise: the rows of a kind go into a temporary table in
// multi-row INSERTs and statements copy them on, after the directory and file-name texts were
// turned into token ids where a kind has them; the kinds without paths (modules, DNS replies,
// WMI queries) go through one bulk data file instead.
//
// Every value of a row, texts included, is bound as a parameter or written into the data file:
// paths, protocol names and job titles come from the agents, and a text spliced into the
// statement is only as safe as the quoting of the connection's current SQL mode.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/modules/ModuleRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::size_t kRowsPerInsert = 1000;
constexpr std::size_t kMaxDirectoryText = 330;
constexpr std::size_t kMaxFileNameText = 260;
constexpr std::size_t kMaxDnsReplyText = 4000;
constexpr std::size_t kMaxWmiQueryText = 768;
constexpr std::size_t kMaxBitsJobTitle = 256;
// The bulk serializers' NULL type code of a 64-bit column.
constexpr std::int32_t kSideRowNullInt64 = 3;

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

bool eventRowStored(const SqlEventRecord& record) {
    return !record.filteredOut && record.id != -1;
}

// Drops the side records of filtered-out events, keeping the others in their order.
template <typename Queue>
void pruneFilteredOut(const SqlEventRecords& events, Queue& queue) {
    queue.erase(
        std::remove_if(queue.begin(), queue.end(),
                       [&](const auto& side) { return !eventRowStored(events[side.eventIndex]); }),
        queue.end());
}

// One data file with a row per side record of a stored event; `writeRow(serializer, record,
// side)` writes the row's values, or nothing and false to leave the record out. The rows
// written.
template <typename Queue, typename WriteRow>
std::uint64_t writeSideRows(SqlBulkLoader& loader, const SqlEventRecords& events,
                            const Queue& queue, WriteRow writeRow) {
    std::uint64_t rows = 0;
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const auto& side : queue) {
            const SqlEventRecord& record = events[side.eventIndex];
            if (eventRowStored(record) && writeRow(serializer, record, side)) {
                serializer->endRow();
                ++rows;
            }
        }
        return true;
    });
    return rows;
}

void writeSideRowTime(SqlBulkSerializer* serializer, utils::TimePoint time) {
    if (serializer->lastDateTime() != time) {
        serializer->setDateTime(time);
    }
    serializer->writeDateTime(false);
}

// A text the conversion to UTF-8 refuses (a lone surrogate) is written empty, as a bound
// parameter would be: the serializer's own conversion would refuse the whole file, and with
// it every later flush of the batch.
void writeSideRowText(SqlBulkSerializer* serializer, std::wstring_view text,
                      std::size_t maxLength) {
    const std::string utf8 = utils::wideToUtf8(text.substr(0, maxLength));
    serializer->writeText(utf8.data(), utf8.size(), true, false);
}

void writeSideRowProcess(SqlBulkSerializer* serializer,
                         const std::shared_ptr<ProcessReference>& process) {
    if (process != nullptr && process->id() != -1) {
        serializer->writeInteger(process->id(), 8, true);
    } else {
        serializer->writeNull(kSideRowNullInt64);
    }
}

// Runs each statement, formatted with the table's name, on `statement`.
void runOnTable(const ISqlStatementsHandler* statements, dbc::Statement* statement,
                const std::string& table, std::initializer_list<ESqlStatement> ids) {
    for (const ESqlStatement id : ids) {
        executeSql(statement, fmt::format(fmt::runtime(setSaverStatement(statements, id)), table),
                   id);
    }
}

// The distinct (type, answer) pairs of the replies of stored events, in their first order, and
// for each such reply, in queue order, the index of its pair. An answer is cut as it is
// stored, so two answers alike in the column are one pair.
struct DnsReplyKeys {
    template <typename Queue>
    DnsReplyKeys(const SqlEventRecords& events, const Queue& replies, std::size_t maxLength) {
        std::unordered_map<std::pair<std::uint32_t, std::wstring_view>, std::size_t,
                           DnsReplyKeyHash>
            known;
        for (const auto& reply : replies) {
            if (!eventRowStored(events[reply.eventIndex])) {
                continue;
            }
            const std::pair<std::uint32_t, std::wstring_view> pair(
                reply.recordType, std::wstring_view(reply.text).substr(0, maxLength));
            const auto found = known.emplace(pair, distinct.size());
            if (found.second) {
                distinct.push_back(pair);
            }
            ofReply.push_back(found.first->second);
        }
    }

    struct DnsReplyKeyHash {
        std::size_t operator()(const std::pair<std::uint32_t, std::wstring_view>& pair) const {
            return std::hash<std::wstring_view>()(pair.second) * 31 + pair.first;
        }
    };

    std::vector<std::pair<std::uint32_t, std::wstring_view>> distinct;
    std::vector<std::size_t> ofReply;
};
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
            fmt::format(fmt::runtime(setSaverStatement(
                            statements, ESqlStatement::EVENTS_FILE_RENAME_TEMP_COLUMNS)),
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
        resolvePathTokensAndCopy(table->name(), &files, &directories,
                                 ESqlStatement::INSERT_EVENTS_FILE_RENAME, connection);
        logFileDirStatistics(reporting,
                             "FileDir statistics: fromCache/fromDb/inserted/total; "
                             "EventsFileRename - files: {}; EventsFileRename - dirs: {}",
                             files, directories);
    });
    fileRenames.clear();
}

void SqlWriterWorker::resolvePathTokensAndCopy(const std::string& table, FileDirStatistics* files,
                                               FileDirStatistics* directories, ESqlStatement copy,
                                               dbc::Connection* connection) {
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    resolvePathTokens(table, ESqlStatement::UPDATE_TEMP_DIRECTORIES,
                      ESqlStatement::INSERT_DIRECTORIES, ESqlStatement::UPDATE_DIRECTORIES_DATE,
                      directories, statement.get());
    resolvePathTokens(table, ESqlStatement::UPDATE_TEMP_FILES, ESqlStatement::INSERT_FILES,
                      ESqlStatement::UPDATE_FILES_DATE, files, statement.get());
    callIgnoringDuplicateEntry([&] { runOnTable(statements, statement.get(), table, {copy}); });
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

void SqlWriterWorker::saveAdditionalModuleEventsData() {
    pruneFilteredOut(eventRecords, additionalModuleEvents);
    if (additionalModuleEvents.empty()) {
        additionalModuleEvents.clear();
        return;
    }
    SqlBulkLoader loader(statements, configuration);
    // A module still without a row (its save failed) has nothing for the event to name.
    const std::uint64_t rows = writeSideRows(
        loader, eventRecords, additionalModuleEvents,
        [](SqlBulkSerializer* serializer, const SqlEventRecord& record,
           const AdditionalModuleEventRecord& side) {
            if (side.module == nullptr || side.module->getId() == -1) {
                return false;
            }
            serializer->writeInteger(record.id, 8, false);
            serializer->writeInteger(side.module->getId(), 8, false);
            serializer->writeInteger(
                side.fakeHash ? static_cast<std::uint32_t>(EModuleFlags::FakeHash) : 0, 4, false);
            return true;
        });
    if (rows != 0) {
        // The load leaves out a row whose event is stored already (a batch written again).
        retrySqlCall([&](dbc::Connection* connection) {
            loader.loadIntoTable(connection, "module_events", 1, rows,
                                 "eventId, moduleId, hashFlags");
        });
    }
    additionalModuleEvents.clear();
}

void SqlWriterWorker::bulkUploadDnsEventsData() {
    if (dnsReplies.empty()) {
        return;
    }
    // The answers of a batch repeat (a resolver answers the same names again and again): each
    // distinct answer goes to the server once, and the events' rows name it by its key. Matching
    // every row of a 14,286-reply flush by the hash of its text cost 0.25 s in four statements.
    const DnsReplyKeys keys(eventRecords, dnsReplies, kMaxDnsReplyText);
    SqlBulkLoader answers(statements, configuration);
    answers.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (std::size_t key = 0; key < keys.distinct.size(); ++key) {
            serializer->writeInteger(static_cast<std::int64_t>(key), 4, false);
            serializer->writeInteger(keys.distinct[key].first, 4, false);
            writeSideRowText(serializer, keys.distinct[key].second, kMaxDnsReplyText);
            serializer->endRow();
        }
        return true;
    });
    SqlBulkLoader replies(statements, configuration);
    std::size_t next = 0;
    const std::uint64_t rows = writeSideRows(
        replies, eventRecords, dnsReplies,
        [&](SqlBulkSerializer* serializer, const SqlEventRecord& record,
            const DnsReplyEventRecord& reply) {
            serializer->writeInteger(record.id, 8, false);
            serializer->writeInteger(reply.position, 2, false);
            serializer->writeInteger(static_cast<std::int64_t>(keys.ofReply[next++]), 4, false);
            return true;
        });
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> answerTable = createTemporaryTable(
            reporting, setSaverStatement(statements, ESqlStatement::DNS_REPLIES_TEMP_TABLE_COLUMNS),
            statements, connection, "dns_replies_temp", true);
        answers.loadIntoTable(connection, answerTable->name(), 1, keys.distinct.size(),
                              "replyKey, replyType, reply");
        // Dropped rather than emptied: deleting 14,286 rows one by one cost 0.03 s.
        const std::unique_ptr<TemporaryTable> replyTable = createDroppedTemporaryTable(
            reporting, setSaverStatement(statements, ESqlStatement::EVENTS_DNS_TEMP_TABLE_COLUMNS),
            statements, connection, "events_dns_temp", true);
        replies.loadIntoTable(connection, replyTable->name(), 1, rows,
                              "eventId, replyOrder, replyKey");
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        executeSql(statement.get(),
                   formatStatement(statements, ESqlStatement::INSERT_DNS_REPLIES_FROM_TEMP,
                                   answerTable->name())
                       .text,
                   ESqlStatement::INSERT_DNS_REPLIES_FROM_TEMP);
        // The replies are inserted only where missing, so a duplicate entry here comes from the
        // events' rows only: they were stored by an earlier attempt.
        callIgnoringDuplicateEntry([&] {
            executeSql(statement.get(),
                       formatStatement(statements, ESqlStatement::INSERT_EVENTS_DNS_REPLY_FROM_TEMP,
                                       replyTable->name(), answerTable->name())
                           .text,
                       ESqlStatement::INSERT_EVENTS_DNS_REPLY_FROM_TEMP);
        });
    });
    dnsReplies.clear();
}

void SqlWriterWorker::bulkSaveWmiQueryEvents() {
    if (wmiQueries.empty()) {
        return;
    }
    SqlBulkLoader loader(statements, configuration);
    const std::uint64_t rows =
        writeSideRows(loader, eventRecords, wmiQueries,
                      [](SqlBulkSerializer* serializer, const SqlEventRecord& record,
                         const WmiQueryEventRecord& query) {
                          serializer->writeInteger(record.id, 8, false);
                          writeSideRowTime(serializer, record.event->timestamp);
                          writeSideRowText(serializer, query.query, kMaxWmiQueryText);
                          serializer->writeInteger(query.isLocal ? 1 : 0, 1, false);
                          writeSideRowText(serializer, query.clientMachineName, kMaxWmiQueryText);
                          writeSideRowProcess(serializer, query.clientProcess);
                          return true;
                      });
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting,
            fmt::format(fmt::runtime(setSaverStatement(
                            statements, ESqlStatement::EVENTS_WMI_QUERY_TEMP_TABLE_COLUMNS)),
                        kMaxWmiQueryText),
            statements, connection, "events_wmi_query_tmp", true);
        loader.loadIntoTable(
            connection, table->name(), 1, rows,
            "eventId, timestamp, query, isLocal, clientMachineFQDN, clientProcessId");
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // Known names first, the missing ones stored, then every name again.
        runOnTable(statements, statement.get(), table->name(),
                   {ESqlStatement::FETCH_MISSING_WMI_STRING_IDS_TO_TEMP_TABLE,
                    ESqlStatement::FETCH_MISSING_WMI_CLIENT_MACHINES_STRING_IDS_TO_TEMP_TABLE,
                    ESqlStatement::INSERT_MISSING_WMI_STRINGS_FROM_TEMP_TABLE,
                    ESqlStatement::INSERT_MISSING_WMI_CLIENT_MACHINES_STRINGS_FROM_TEMP_TABLE,
                    ESqlStatement::FETCH_MISSING_WMI_STRING_IDS_TO_TEMP_TABLE,
                    ESqlStatement::FETCH_MISSING_WMI_CLIENT_MACHINES_STRING_IDS_TO_TEMP_TABLE});
        callIgnoringDuplicateEntry([&] {
            runOnTable(statements, statement.get(), table->name(),
                       {ESqlStatement::INSERT_WMI_QUERY_EVENTS_FROM_TEMP_TABLE});
        });
    });
    wmiQueries.clear();
}

void SqlWriterWorker::saveBitsJobAddFileEvents() {
    pruneFilteredOut(eventRecords, bitsJobFiles);
    if (bitsJobFiles.empty()) {
        bitsJobFiles.clear();
        return;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        // Each owner once, before the rows that name it; a retry saves them again.
        std::unordered_set<const UserReference*> savedOwners;
        for (const BitsJobAddFileEventRecord& job : bitsJobFiles) {
            if (job.jobOwner != nullptr && savedOwners.insert(job.jobOwner.get()).second) {
                job.jobOwner->save(connection, statements);
            }
        }
        FileDirStatistics files;
        FileDirStatistics directories;
        files.total = static_cast<std::int64_t>(bitsJobFiles.size());
        directories.total = files.total;
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting,
            fmt::format(fmt::runtime(setSaverStatement(
                            statements, ESqlStatement::EVENTS_BITS_JOB_ADD_FILE_TEMP_COLUMNS)),
                        kMaxBitsJobTitle, kMaxDirectoryText, kMaxFileNameText),
            statements, connection, "events_bits_job_add_file_temp", true);
        insertBoundRows(
            connection, statements, table->name(), 12, bitsJobFiles.size(),
            [&](dbc::PreparedStatement* insert, int base, std::size_t row) {
                const BitsJobAddFileEventRecord& job = bitsJobFiles[row];
                const SqlEventRecord& record = eventRecords[job.eventIndex];
                insert->setInt64(base, record.id);
                setTimePointParameter(insert, base + 1, record.event->timestamp, false);
                if (job.jobOwner != nullptr && job.jobOwner->id != -1) {
                    insert->setInt(base + 2, job.jobOwner->id);
                } else {
                    insert->setNull(base + 2);
                }
                // Cut to the column, which would refuse a longer title and with it the batch.
                insert->setWString(base + 3,
                                   std::wstring_view(job.jobTitle).substr(0, kMaxBitsJobTitle));
                insert->setInt64(base + 4, static_cast<std::int64_t>(job.fileCount));
                insert->setInt(base + 5, static_cast<std::int32_t>(job.remotePath.knownPathId));
                bindPathPart(insert, base + 6, job.remotePath.firstText, kMaxDirectoryText, true,
                             fileDirCache, &directories);
                bindPathPart(insert, base + 9, job.remotePath.secondText, kMaxFileNameText, false,
                             fileDirCache, &files);
            });
        resolvePathTokensAndCopy(table->name(), &files, &directories,
                                 ESqlStatement::INSERT_BITS_JOB_ADD_FILE_EVENTS, connection);
    });
    bitsJobFiles.clear();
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
