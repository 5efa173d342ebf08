// The data-access operations that tell how many events the server database holds: the totals
// per day, the daily-events table row by row, yesterday's summary and the histogram of events
// per executable. The stored-events
// figures of a retention period live with the partitions, whose storage days they serve.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

bool DataAccess::getDailyEventsStats(std::vector<da::DailyEventsStats>* out) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> timeline =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_PURGE_TIMELINE_PERIOD));
            const std::unique_ptr<dbc::ResultSet> period = timeline->executeQuery();
            if (resultSetAtEnd(period)) {
                return false;
            }
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_DAILY_EVENTS_STATS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::DailyEventsStats day;
                day.date = rows->getDateTime(0);
                day.eventsStored = rows->getInt64(1);
                day.eventsReceived = rows->getInt64(2);
                out->push_back(day);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getDailyEventsStatsTable(
    const std::function<void(const da::DailyEventsStats&)>& callback) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_DAILY_EVENTS));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::DailyEventsStats day;
            day.id = rows->getInt64(0);
            day.date = rows->getDateTime(1);
            // The table gives the received count before the stored one.
            day.eventsReceived = rows->getInt64(2);
            day.eventsStored = rows->getInt64(3);
            callback(day);
        }
        return true;
    });
}

bool DataAccess::getSummaryDailyEventsFromYesterday(std::int64_t* total, std::int64_t* stored,
                                                    std::int64_t* perClient) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::SUMMARY_DAILY_EVENTS_FROM_YESTERDAY));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows) || rows->isNull(0) || rows->isNull(1) || rows->isNull(2)) {
            return false;
        }
        *total = rows->getInt64(0);
        *stored = rows->getInt64(1);
        *perClient = rows->getInt64(2);
        return true;
    });
}

bool DataAccess::getEventsPerExecutable(std::vector<da::EventsPerExecutableBin>* out,
                                        bool withoutEvents) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_EVENTS_PER_EXECUTABLE));
            // The fewest events an executable needs to be counted.
            statement->setInt(0, withoutEvents ? 0 : 1);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::EventsPerExecutableBin bin;
                bin.min = rows->getUInt64(0);
                bin.max = rows->getUInt64(1);
                bin.value = rows->getUInt64(2);
                out->push_back(bin);
            }
            return true;
        },
        guard.onRetry());
}
