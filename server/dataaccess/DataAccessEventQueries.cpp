// The data-access operations that answer narrow questions about stored events: the events a
// rule query matches, the event that created a process, the most popular files and directories
// of the latest events, the events of a process tree gathered in a temporary table, and the
// script fragments a process collected.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/EventQueryRecords.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/OperationCode.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// How many of the latest events the popularity of files and directories is judged by.
constexpr int kLatestEventsForPopularity = 1000000;
// Ids per INSERT of an event ids table, to keep each statement's text bounded.
constexpr std::size_t kIdsPerInsert = 1000;

// The rows of a rule query: (eventId, process, opcode, timestamp, client). A time without a
// calendar form is time 0, not a failure.
void readMatchedEvents(dbc::Connection& connection, std::string_view query,
                       std::vector<sql_common::BasicEventInfo>* out) {
    // The query comes as finished text from the caller and not from the statements handler;
    // RULE_MATCHING_TASK only labels it. It is run as it stands, so it must select the five
    // columns in the order read below.
    const std::unique_ptr<dbc::PreparedStatement> statement = connection.prepareStatement(
        SqlStatement{ESqlStatement::RULE_MATCHING_TASK, std::string(query)});
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    while (!resultSetAtEnd(rows)) {
        // A fresh event for each row: when the time is skipped below, the timestamp of the row
        // before can't slip into this one.
        sql_common::BasicEventInfo event;
        event.eventId = rows->getInt64(0);
        event.process = rows->getInt64(1);
        event.opcode = rows->getInt(2);
        // A NULL column reads as a zeroed calendar time, which the conversion would take for
        // the last day of 1899.
        const std::tm calendar = rows->getDateTime(3);
        // Two checks, as a calendar time can pass the first and still have no conversion. In both
        // cases the event is kept, just without a time.
        if (utils::isValidTm(calendar)) {
            if (const auto time = utils::fromTm(calendar, false)) {
                event.timestamp =
                    std::chrono::time_point_cast<std::chrono::system_clock::duration>(*time);
            }
        }
        event.client = rows->getInt(4);
        out->push_back(event);
    }
}

}  // namespace

// Runs the query on a connection the retry call supplies, so the query may only use what any
// connection can see. New events are added behind those already in the vector.
bool DataAccess::getEventsMatchingQuery(std::string_view query,
                                        std::vector<sql_common::BasicEventInfo>* out) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            readMatchedEvents(*connection, query, out);
            return true;
        },
        guard.onRetry());
}

// There is no retry and no guard here: an exception goes straight to the caller, and rows read
// before it stay in the vector.
bool DataAccess::getEventsMatchingQuery(dbc::Connection& connection, std::string_view query,
                                        std::vector<sql_common::BasicEventInfo>* out) {
    // The query may read what exists only on this connection: another one would not see it.
    readMatchedEvents(connection, query, out);
    return true;
}

// Makes a temporary table with a single BIGINT column and fills it with the ids. The caller owns
// the table. Null means a refused name or a failed call, whereas an empty id list gives a valid,
// empty table.
std::unique_ptr<TemporaryTable> DataAccess::createEventIdsTempTable(
    const std::vector<long long>& ids, std::string_view tableName, std::string_view columnName) {
    // Both names go into the statements' text.
    if (!isPlainSqlIdentifier(tableName) || !isPlainSqlIdentifier(columnName)) {
        log()->report(ReportingLevelError,
                      fmt::format("DataAccess: refused the event ids table '{}' with column '{}'",
                                  tableName, columnName));
        return nullptr;
    }
    std::unique_ptr<TemporaryTable> table;
    // The table outlives this call, so the connection is passed on as a shared pointer and not as
    // a plain one. visitEventsByIds later reads through table->connection(), because a temporary
    // table can't be seen from another connection.
    const bool made =
        retrySqlCallHoldingConnection([&](const std::shared_ptr<dbc::Connection>& connection) {
            // A failed attempt's table may hold some ids already: empty it first.
            table.reset();
            table = createTemporaryTable(log(), fmt::format("{} BIGINT", columnName),
                                         statementsHandler, connection, tableName, true);
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            // The "{}" leaves a placeholder for the values, so the table name is formatted only
            // once and each batch reuses the text.
            const SqlStatement insert = formatStatement(
                statementsHandler, ESqlStatement::INSERT_VALUES, table->name(), "{}");
            // For 1500 ids this runs twice, for 0 to 999 and for 1000 to 1499; for no ids it
            // doesn't run at all.
            for (std::size_t start = 0; start < ids.size(); start += kIdsPerInsert) {
                const std::size_t end = std::min(ids.size(), start + kIdsPerInsert);
                std::string values;
                for (std::size_t i = start; i < end; ++i) {
                    // The ids 7, 8 and 9 give "(7),(8),(9)". Being numbers, they need no quoting.
                    fmt::format_to(std::back_inserter(values), "{}({})", i == start ? "" : ",",
                                   ids[i]);
                }
                statement->executeUpdate(formatStatement(insert, values));
            }
            return true;
        });
    // When the last attempt fails, its table may still be held here with part of the ids. It is
    // dropped so that the caller never takes a partial list for the full one.
    if (!made) {
        table.reset();
    }
    return table;
}

// Finds the first and last event id for a time range in one of three ways, depending on the bounds
// and on the database. The branches only prepare the statement; running it and reading the two ids
// is common to all. When it returns false for lack of a result, both outputs are left as they
// were.
bool DataAccess::getEventIdRangeFromTimestampRange(const std::tm& from, const std::tm& to,
                                                   long long* firstId, long long* lastId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        std::shared_ptr<dbc::PreparedStatement> statement;
        // One bound without a calendar form is enough to drop the time limit: the other bound is
        // then ignored too, and the ids span all events.
        if (!utils::isValidTm(from) || !utils::isValidTm(to)) {
            statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_FIRST_LAST_EVENT_ID));
        } else if (getDbmsType() != EDbmsType::MySql) {
            statement = connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::GET_EVENT_ID_RANGE_FROM_TIMESTAMP_RANGE));
            // The statement has four placeholders, so the same range is bound twice, in the order
            // from, to, from, to.
            statement->setDateTime(0, from, false);
            statement->setDateTime(1, to, false);
            statement->setDateTime(2, from, false);
            statement->setDateTime(3, to, false);
        } else {
            // On MySQL the range is first turned into a list of partitions, and the ids are then
            // looked up in those alone. The second statement is given no times, so its ids are
            // those of the listed partitions and can reach beyond the exact range.
            const std::shared_ptr<dbc::PreparedStatement> partitions =
                connection->prepareSharedStatement(statementsHandler->getStatement(
                    ESqlStatement::PROC_BUILD_EVENTS_PARTITION_LIST_FOR_TIMESTAMP_RANGE));
            partitions->setDateTime(0, from, false);
            partitions->setDateTime(1, to, false);
            const std::unique_ptr<dbc::ResultSet> partitionRows = partitions->executeQuery();
            if (resultSetAtEnd(partitionRows)) {
                return false;
            }
            const std::string list = partitionRows->getString(0);
            // An empty list would leave a gap in the statement text where the partition names
            // belong, so it ends the search as "nothing found".
            if (list.empty()) {
                return false;
            }
            // Partition names can't be bound as parameters in MySQL, which is why the list is
            // formatted into the text.
            statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_FIRST_LAST_EVENT_ID_FROM_PARTITIONS, list));
        }
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *firstId = rows->getInt64(0);
        *lastId = rows->getInt64(1);
        return true;
    });
}

// Looks for the event of one process on one client, within the given event ids and with the
// operation code the caller chooses. False can also mean that there is no such event, and eventId
// then keeps its old value.
bool DataAccess::getProcessCreationEvent(long long processId, int clientId, long long firstEventId,
                                         long long lastEventId, EOperationCode operation,
                                         long long& eventId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_PROCESS_CREATION_EVENT));
        statement->setInt(0, static_cast<int>(operation));
        statement->setInt64(1, processId);
        statement->setInt(2, clientId);
        statement->setInt64(3, firstEventId);
        statement->setInt64(4, lastEventId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        eventId = row->getInt64(0);
        return true;
    });
}

// Returns the ids of the events of a process tree in a temporary table that the caller owns, or
// null when the call fails. As in createEventIdsTempTable, the table takes a share in its
// connection, because it has to be read there afterwards.
std::unique_ptr<TemporaryTable> DataAccess::getEventsFromProcessTreeAsTempTable(
    int clientId, long long processId) {
    std::unique_ptr<TemporaryTable> table;
    const bool filled =
        retrySqlCallHoldingConnection([&](const std::shared_ptr<dbc::Connection>& connection) {
            // A failed attempt's table was on a connection that may be gone: empty it first.
            table.reset();
            // The table has to exist before the statement runs. Its name is not passed to the
            // statement, so the table and column names here are an agreement with the statement's
            // own text and can't be changed on this side alone.
            table = createTemporaryTable(log(), "eventId BIGINT", statementsHandler, connection,
                                         "tmp_process_tree", true);
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_EVENTS_FROM_PROCESS_TREE));
            statement->setInt(0, clientId);
            statement->setInt64(1, processId);
            statement->executeProcedure();
            return true;
        });
    // A table whose filling failed must not be taken for a process tree without events.
    if (!filled) {
        table.reset();
    }
    return table;
}

// Replaces the contents of both vectors, unlike the operations here that append. The ids from the
// latest events are gathered once in a temporary table, and both rankings are then read from it.
bool DataAccess::getMostPopularFilesAndDirectories(unsigned long count,
                                                   std::vector<da::FileInfo>* files,
                                                   std::vector<da::DirectoryInfo>* directories) {
    // Room for the usual counts only: the count is the caller's, and reserving a huge one
    // would fail before any row was read.
    constexpr unsigned long kReservedRows = 10000;
    // A count of 50 reserves 50 entries and a count of 5000000 only 10000; beyond that the vectors
    // grow as rows arrive.
    files->reserve(std::min(count, kReservedRows));
    directories->reserve(std::min(count, kReservedRows));
    // The last-use dates are updated on MySQL only; on other databases this stays a pure reading
    // of the rankings.
    const bool bumps = statementsHandler->getDbmsType() == EDbmsType::MySql;
    return retrySqlCall([&](dbc::Connection* connection) {
        // Cleared inside the retried call, so that each attempt starts empty. This does the work
        // that the size guard does elsewhere.
        files->clear();
        directories->clear();
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        const auto table =
            createTemporaryTable(log(), "fileId BIGINT, dirId BIGINT", statementsHandler,
                                 connection, "tmp_event_file_directory_ids", true);
        // Must run before either ranking is read, since both count on the rows it puts into the
        // table.
        statement->executeUpdate(
            formatStatement(statementsHandler, ESqlStatement::UPDATE_LAST_EVENTS_FILE_DIRECTORY_IDS,
                            table->name(), kLatestEventsForPopularity));
        // Reads one ranking and then marks the entries it returned as used. The output type is
        // left open because files and directories have different record types; both must take a
        // name and an id, in that order, and have a member called id.
        const auto readPopular = [&](ESqlStatement query, ESqlStatement bump, auto* out) {
            std::vector<std::int64_t> ids;
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
                formatStatement(statementsHandler, query, table->name(), count));
            // All rows are taken out before the same statement object is used again for the update
            // below.
            while (!resultSetAtEnd(rows)) {
                out->push_back({rows->getWString(0), rows->getInt64(1)});
                ids.push_back(out->back().id);
            }
            // Without ids the update's list would be empty, so it is skipped.
            if (bumps && !ids.empty()) {
                statement->executeUpdate(
                    formatStatement(statementsHandler, bump, fmt::join(ids, ",")));
            }
        };
        readPopular(ESqlStatement::GET_MOST_POPULAR_FILES,
                    ESqlStatement::BUMP_MOST_POPULAR_FILES_LAST_USE_DATE, files);
        readPopular(ESqlStatement::GET_MOST_POPULAR_DIRECTORIES,
                    ESqlStatement::BUMP_MOST_POPULAR_DIRECTORIES_LAST_USE_DATE, directories);
        return true;
    });
}

// The outcome of the call itself is not passed on: false means that no fragments were found or
// that the query did not succeed.
bool DataAccess::hasAmsiFragments(long long processId) {
    bool found = false;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::PROCESS_HAS_AMSI_SCRIPT_FRAGMENTS));
        statement->setInt64(0, processId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        // The column is read only if there is a row. The value is assigned anew in each attempt,
        // so nothing carries over from a failed one.
        found = !resultSetAtEnd(row) && row->getBoolean(0);
        return true;
    });
    return found;
}

// Joins the pieces of each script into one text per id. A failed call is not reported separately,
// so an empty result doesn't prove that the process has no fragments.
da::ScriptFragments DataAccess::getAmsiCollectedFragments(long long processId) {
    da::ScriptFragments fragments;
    // Rows left by a failed attempt would do more than repeat here: the first piece of the next
    // attempt could be joined to the last text of the old one.
    const da::SqlSizeGuard guard(&fragments);
    retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::PROCESS_GET_AMSI_COLLECTED_SCRIPT));
            statement->setInt64(0, processId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                const std::int64_t id = rows->getInt64(0);
                // Only the last entry is compared, so the rows of one id must follow each other.
                // The rows (5, "ab"), (5, "cd"), (8, "x") give (5, "abcd") and (8, "x"); with the
                // 8 in the middle, 5 would appear twice.
                if (fragments.empty() || fragments.back().first != id) {
                    fragments.emplace_back(id, rows->getString(1));
                } else {
                    fragments.back().second += rows->getString(1);
                }
            }
            return true;
        },
        guard.onRetry());
    return fragments;
}
