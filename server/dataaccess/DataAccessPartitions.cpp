// The data-access operations of the server's maintenance: how much event data is stored and for
// how many days, the two storage-days settings, the event partitions at start and their
// rotation, the records of purge runs, the purge of old processes and table optimisation. The
// work itself is done by the database's procedures; these operations fix what goes in and how
// the answers are read.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The largest number of days a setting may hold before the extra partitions are counted.
constexpr std::int32_t kMaxStorageDaysWithPartitions = 0x7fff;

// Bundles what is needed to read, write and report one storage-days setting, so that both settings
// go through the same code.
struct StorageDaysSetting {
    // The name under which applyStorageDays writes the setting. Reading does not use it but goes
    // by the argument below.
    const char* key;
    // Appears in log messages only and plays no part in finding the setting.
    const char* label;
    // Written into the text of the reading procedure's call to choose the setting: 1 for events
    // and processes, 0 for alarms and modules. It has to agree with the key, or the value read and
    // the value written belong to different settings.
    int argument;
};

constexpr StorageDaysSetting kEventsAndProcesses{"eventsAndProcessesStorageDays",
                                                 "Event and Processes", 1};
constexpr StorageDaysSetting kAlarmsAndModules{"alarmsAndModulesStorageDays", "Alarams and Modules",
                                               0};

// Cut to the project's own duration so that one reading of the clock can serve as text and as a
// bound time point alike.
utils::TimePoint now() {
    return std::chrono::time_point_cast<utils::Duration>(std::chrono::system_clock::now());
}

// The procedures take "now" as calendar text with milliseconds, in UTC as every session's
// time zone is and as the stored partition start times and purge cut-offs are: local text
// would move the purge by the server's offset from UTC.
std::string asUtcText(utils::TimePoint time) {
    return formatTimestamp(time, "{:%Y-%m-%d %H:%M:%S}", true, false);
}

// Goes to the partition check and to the rotation. The id of a running process is positive, so the
// cast to unsigned loses nothing.
std::uint32_t serverProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

// An empty result means that no value could be read, which callers keep apart from a stored 0.
// They pass the connection as a dereferenced temporary pointer; it lives until the end of the
// calling expression, and the value has been read by then.
std::optional<std::int32_t> readStorageDaysSetting(dbc::Connection& connection,
                                                   const ISqlStatementsHandler* statements,
                                                   const StorageDaysSetting& setting) {
    const std::unique_ptr<dbc::Statement> statement = connection.createStatement();
    return firstIntColumn(statement->executeQuery(formatStatement(
        statements, ESqlStatement::PROC_GET_SETTINGS_STORAGE_DAYS, setting.argument)));
}

// Reads the row the cursor stands on and does not move it, so the caller must have stepped there.
// Both purge reads use it, so their statements must select these six columns in the same order.
da::PurgeStats readPurgeStats(const std::unique_ptr<dbc::ResultSet>& rows) {
    da::PurgeStats stats;
    stats.id = rows->getInt(0);
    stats.startTime = rows->getDateTime(1);
    stats.endTime = rows->getDateTime(2);
    stats.status = rows->getInt(3);
    stats.cutoffTime = rows->getDateTime(4);
    stats.message = rows->getString(5);
    return stats;
}

}  // namespace

// Gives an info that is not marked valid when there is nothing to count from. There is no retry
// and no catch here, so a database exception goes on to the caller.
da::EventsStorageInfo DataAccess::getEventsStoredStats(int days) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::shared_ptr<dbc::PreparedStatement> statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_EVENTS_STORED_STATS));
    statement->setInt64(0, days);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    da::EventsStorageInfo info;
    if (resultSetAtEnd(rows)) {
        return info;
    }
    // The columns do not come in the order of the fields: 0 is the average per endpoint, 1 the
    // most endpoints, 2 the average number of endpoints and 3 the daily events.
    const long long counters[] = {rows->getInt64(0), rows->getInt64(1), rows->getInt64(2),
                                  rows->getInt64(3)};
    // Only the first two counters decide. An average of 500 with a maximum of 0 endpoints is not
    // valid, while 0 daily events with both of them set still is.
    if (counters[0] == 0 || counters[1] == 0) {
        return info;
    }
    info.valid = true;
    info.avgPerEndpoint = counters[0];
    info.dailyEvents = counters[3];
    info.maxEndpoints = counters[1];
    info.avgEndpoints = counters[2];
    return info;
}

// The days come from one of two sources. With the flag set, the partitions that hold data are
// counted; without it, or when that count gives no row, the stored setting is used.
da::EventsStorageInfo DataAccess::getEventsStorageInfo(bool readStorageDays) {
    std::optional<std::int32_t> days;
    if (readStorageDays) {
        const std::shared_ptr<dbc::Connection> connection = getConnection();
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::GET_EVENTS_NOT_EMPTY_PARTITIONS_COUNT));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            days = static_cast<std::int32_t>(rows->getInt64(0));
        }
    }
    // Tests for a missing value, not for zero: a count of 0 partitions is kept and does not fall
    // back to the setting.
    if (!days) {
        days = readStorageDaysSetting(*getConnection(), statementsHandler, kEventsAndProcesses);
        if (!days) {
            return {};
        }
    }
    da::EventsStorageInfo info = getEventsStoredStats(*days);
    if (!info.valid) {
        return {};
    }
    // getEventsStoredStats does not fill in this field, so the days used for the query are added
    // here.
    info.storageDays = *days;
    return info;
}

// Gives both settings or none: with 30 days for events and nothing stored for alarms, the result
// is empty. In the pair, events come first and alarms second, and applyStorageDays relies on that
// order.
da::StorageDays DataAccess::getStorageDays() {
    const std::optional<std::int32_t> events =
        readStorageDaysSetting(*getConnection(), statementsHandler, kEventsAndProcesses);
    const std::optional<std::int32_t> alarms =
        readStorageDaysSetting(*getConnection(), statementsHandler, kAlarmsAndModules);
    if (!events || !alarms) {
        return std::nullopt;
    }
    return std::make_pair(*events, *alarms);
}

// Writes those settings that differ from the stored ones. Each is checked and written on its own,
// so one can be changed although the other is refused and the result is false.
bool DataAccess::applyStorageDays(std::int32_t eventsAndProcessesDays,
                                  std::int32_t alarmsAndModulesDays) {
    std::optional<std::int32_t> extraPartitions;
    {
        // The inner scope lets go of the statement and the connection before getStorageDays asks
        // for connections of its own.
        const std::shared_ptr<dbc::Connection> connection = getConnection();
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        extraPartitions = firstIntColumn(statement->executeQuery(statementsHandler->getStatement(
            ESqlStatement::PROC_GET_SETTINGS_NUM_OF_EXTRA_PARTITIONS)));
    }
    const da::StorageDays current = getStorageDays();
    const auto apply = [&](const StorageDaysSetting& setting, std::int32_t stored,
                           std::int32_t requested) {
        // An unchanged value succeeds without further checks, even when the number of extra
        // partitions could not be read.
        if (requested == stored) {
            return true;
        }
        // Zero and negative requests end here, and so does a request that cannot be checked
        // because the number of extra partitions is unknown. Both give the same message.
        if (requested <= 0 || !extraPartitions) {
            log()->report(ReportingLevelError, "Cannot check if the amount of days is valid");
            return false;
        }
        // The extra partitions are taken from the limit instead of being added to the request, as
        // the sum could overflow for a very large request. With 7 extra partitions the limit is
        // 32767 - 7 = 32760: 32760 days pass and 32761 are refused.
        if (requested > kMaxStorageDaysWithPartitions - *extraPartitions) {
            log()->report(ReportingLevelError, "Given amount of days is invalid");
            return false;
        }
        log()->report(ReportingLevelInfo,
                      fmt::format("Detected that user changed number of storage days ({}) - now "
                                  "updating the database ...",
                                  setting.label));
        // The number is stored as text. When the write fails, the function ends here, so the
        // message about the change is logged only after a write that succeeded.
        if (!setConfigValue(setting.key, std::to_string(requested), false)) {
            return false;
        }
        log()->report(ReportingLevelDebug,
                      fmt::format("Storage days ({}) has been successfully changed to {}!",
                                  setting.label, requested));
        return true;
    };
    // Both results are stored before they are combined. With the calls placed directly around &&,
    // a refused events value would keep the alarms value from being tried. Unread settings count
    // as 0 days, so any positive request then differs and is checked.
    const bool eventsApplied =
        apply(kEventsAndProcesses, current ? current->first : 0, eventsAndProcessesDays);
    const bool alarmsApplied =
        apply(kAlarmsAndModules, current ? current->second : 0, alarmsAndModulesDays);
    return eventsApplied && alarmsApplied;
}

// Needs the list of event tables before it can start the check, because the names of possible
// repair candidates go along with the retried call. It is false when the list cannot be read, when
// the procedure gives no row or when its answer is false.
bool DataAccess::fixPartitions() {
    da::PartitionedEventTables tables;
    if (!getPartitionedEventTables(&tables)) {
        return false;
    }
    // A table without partitions is one whose storage a repair may have to make anew.
    std::vector<std::string> unpartitioned;
    // Picks the tables with a partition count of 0: from {"a": 0, "b": 12} only "a" is handed
    // over.
    for (const auto& [name, partitions] : tables) {
        if (partitions == 0) {
            unpartitioned.push_back(name);
        }
    }
    return retrySqlCallWithTablespaceRepair(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(
                    ESqlStatement::PROC_ON_PARTITIONS_CHECK_ON_START));
            // The clock is read inside the body, so a repeated attempt sends its own time and not
            // that of the failed one.
            statement->setString(0, asUtcText(now()));
            statement->setUInt(1, serverProcessId());
            statement->setBoolean(2, false);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // The order matters: resultSetAtEnd steps onto the row that getBoolean then reads, and
            // the short circuit keeps the column from being read when there is no row.
            return !resultSetAtEnd(rows) && rows->getBoolean(0);
        },
        unpartitioned);
}

bool DataAccess::getOptimizeTablesQueue(da::SystemTimePoint notSince,
                                        std::vector<std::string>* tables) {
    // The names are appended, so a repeated attempt needs the list taken back to its size on
    // entry.
    const da::SqlSizeGuard guard(tables);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_OPTIMIZE_TABLES_QUEUE));
            setTimePointParameter(statement.get(), 0, notSince, false);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                tables->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
}

// Runs the optimisation of one table and takes its success from the rows that come back, not from
// the call having worked.
bool DataAccess::optimizeTable(const std::string& table) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::PROC_OPTIMIZE_TABLE));
        statement->setString(0, table);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            // OPTIMIZE TABLE can answer with several rows, with the message type in column 2 and
            // its text in column 3. A row of "note" is passed over and the search goes on; only
            // "status" with "OK" counts as success.
            if (rows->getString(2) == "status" && rows->getString(3) == "OK") {
                return true;
            }
        }
        return false;
    });
}

// The result is a code from the procedure, not a bool. 1 is also given when no purge could be
// recorded or the procedure returned no row. The dropped partitions are set only when there is a
// row, so the caller should not read them otherwise.
std::int32_t DataAccess::rotateEvents(bool force, std::int64_t* droppedPartitions,
                                      std::int32_t* purgeId) {
    // One reading of the clock serves both the purge record and the rotation, so the recorded
    // start and the procedure's "now" are the same moment.
    const utils::TimePoint start = now();
    // The record comes first because the procedure takes its id as parameter 3.
    if (!insertNewPurge(start, purgeId)) {
        return 1;
    }
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::shared_ptr<dbc::PreparedStatement> statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::PROC_ROTATE_EVENT_QUERY));
    statement->setString(0, asUtcText(start));
    statement->setUInt(1, serverProcessId());
    statement->setBoolean(2, force);
    statement->setInt(3, *purgeId);
    statement->setInt(4, 0);
    statement->setInt(5, 0);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeProcedure();
    // The purge record exists by now and its id is already with the caller, who can still complete
    // it through updatePurgeStats.
    if (resultSetAtEnd(rows)) {
        return 1;
    }
    *droppedPartitions = rows->getInt(1);
    // Column 0 is the result code and column 1 the number of dropped partitions.
    return rows->getInt(0);
}

// The query answers in whole seconds, which widen to microseconds without loss: 3600 becomes
// 3600000000. Without a row the result is false and the interval keeps its old value.
bool DataAccess::getPartitionInterval(std::chrono::microseconds* interval) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
        statementsHandler->getStatement(ESqlStatement::PARTITION_INTERVAL_QUERY));
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *interval = std::chrono::seconds(rows->getInt(0));
    return true;
}

// Records the start of a purge and hands back the id that the later steps, the rotation and
// updatePurgeStats, refer to.
bool DataAccess::insertNewPurge(da::SystemTimePoint start, std::int32_t* purgeId) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::shared_ptr<dbc::PreparedStatement> statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::PROC_INSERT_NEW_PURGE));
    setTimePointParameter(statement.get(), 0, start, false);
    statement->setInt(1, -1);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeProcedure();
    // Without a row there is no id: the caller's value stays as it was and must not be used.
    // rotateEvents stops at this point.
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *purgeId = rows->getInt(0);
    return true;
}

// Completes a purge record with its end, message and status. It makes one attempt and turns a
// database exception into a logged false. An id that matches no record still gives true, as the
// number of changed rows is not checked.
bool DataAccess::updatePurgeStats(da::SystemTimePoint end, const std::string& message,
                                  std::int32_t status, std::int32_t purgeId) {
    try {
        const std::shared_ptr<dbc::Connection> connection = getConnection();
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_PURGE_STATS));
        setTimePointParameter(statement.get(), 0, end, false);
        statement->setString(1, message);
        statement->setInt(2, status);
        statement->setInt(3, purgeId);
        statement->executeUpdate();
        return true;
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
        return false;
    }
}

// Runs three statements whose order counts: the status table is put right, the period is read, and
// the purges are read with that period as parameter.
bool DataAccess::getPurgeStats(std::vector<da::PurgeStats>* stats) {
    const da::SqlSizeGuard guard(stats);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Runs before the reads so that they see what it changed. Its own answer is not used.
            connection
                ->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::FIX_PURGE_STATUS_TABLE))
                ->executeProcedure();
            const std::shared_ptr<dbc::PreparedStatement> period =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_PURGE_TIMELINE_PERIOD));
            const std::unique_ptr<dbc::ResultSet> periodRows = period->executeQuery();
            // Without a period there is nothing to ask with, so the result is false and not an
            // empty list. The test also steps onto the row that the next statement's parameter is
            // read from.
            if (resultSetAtEnd(periodRows)) {
                return false;
            }
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_PURGE_STATS));
            statement->setInt(0, periodRows->getInt(0));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                stats->push_back(readPurgeStats(rows));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getPurgeStatsById(std::int32_t purgeId, da::PurgeStats* stats) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_PURGE_STATS_BY_ID));
        statement->setInt(0, purgeId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // An unknown id gives false and leaves the caller's record untouched.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *stats = readPurgeStats(rows);
        return true;
    });
}

// Purges in portions. The count goes in as the size of a portion and comes out as the number
// purged; false means that more may be left, not that something failed.
bool DataAccess::purgeProcesses(da::SystemTimePoint cutOff, std::int64_t* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::PROC_PURGE_PROCESESS));
        setTimePointParameter(statement.get(), 0, cutOff, false);
        // The value should be positive. With 0 the number purged could never be below it, and the
        // purge would never count as done.
        statement->setInt64(1, *count);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeProcedure();
        if (resultSetAtEnd(rows)) {
            *count = 0;
            // No row is read as nothing left to purge: the count becomes 0 and the purge is done.
            return true;
        }
        const long long purged = rows->getInt64(0);
        // Compared before the count is overwritten. With 1000 asked for, 1000 purged gives false
        // and the caller goes on with the same size; 240 purged in the next call gives true, as
        // the portion was not filled.
        const bool done = purged < *count;
        *count = purged;
        return done;
    });
}
