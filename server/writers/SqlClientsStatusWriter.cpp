#include "server/writers/SqlClientsStatusWriter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/DelayedWriterSupport.h"

namespace {

template <typename T>
void fillIfAbsent(std::optional<T>& value, const std::optional<T>& older) {
    if (!value) {
        value = older;
    }
}

}  // namespace

void SqlDailyEventsWriter::addDailyEvents(utils::TimePoint time, std::int64_t keptCount,
                                          std::int64_t totalCount) {
    Counts& counts = days_[utils::floorToDay(time)];
    counts.keptCount += keptCount;
    counts.totalCount += totalCount;
}

void SqlDailyEventsWriter::saveDailyEvents(const DayMap& days, dbc::Connection* connection,
                                           const ISqlStatementsHandler* statements) const {
    const auto statement =
        connection->prepareStatement(statements->getStatement(ESqlStatement::UPDATE_DAILY_EVENTS));
    for (const auto& [day, counts] : days) {
        statement->setUInt(0, static_cast<unsigned int>(ownerId_));
        setTimePointParameter(statement.get(), 1, day, true);
        statement->setInt64(2, counts.totalCount);
        statement->setInt64(3, counts.keptCount);
        statement->executeUpdate();
    }
}

SqlDailyEventsWriter::DayMap SqlDailyEventsWriter::saveAndTakeDailyEvents(
    dbc::Connection* connection, const ISqlStatementsHandler* statements) {
    saveDailyEvents(days_, connection, statements);
    return std::exchange(days_, {});
}

void SqlDailyEventsWriter::mergeDays(DayMap& into, const DayMap& from) {
    for (const auto& [day, counts] : from) {
        Counts& held = into[day];
        held.keptCount += counts.keptCount;
        held.totalCount += counts.totalCount;
    }
}

void SqlDailyEventsSyncWriter::addDailyEvents(utils::TimePoint time, std::int64_t keptCount,
                                              std::int64_t totalCount) {
    std::lock_guard lock(dailyMutex_);
    SqlDailyEventsWriter::addDailyEvents(time, keptCount, totalCount);
}

SqlDailyEventsWriter::DayMap SqlDailyEventsSyncWriter::takeDailyEvents() {
    std::lock_guard lock(dailyMutex_);
    return std::exchange(days_, {});
}

void SqlDailyEventsSyncWriter::restoreDailyEvents(const DayMap& days) {
    std::lock_guard lock(dailyMutex_);
    mergeDays(days_, days);
}

void ClientStatus::mergeOlder(const ClientStatus& older) {
    fillIfAbsent(firstStampTime, older.firstStampTime);
    fillIfAbsent(secondStampTime, older.secondStampTime);
    fillIfAbsent(first, older.first);
    fillIfAbsent(second, older.second);
    fillIfAbsent(third, older.third);
    fillIfAbsent(counter, older.counter);
    if (older.lastEventTime && (!lastEventTime || *older.lastEventTime > *lastEventTime)) {
        lastEventTime = older.lastEventTime;
    }
}

SqlClientsStatusWriter::SqlClientsStatusWriter(IReporting* reporting,
                                               const ISqlStatementsHandler* statements,
                                               dbc::IConnectionManager* connections,
                                               const ConfigurationManager* configuration)
    : SqlDailyEventsSyncWriter(0),
      reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      connections_(connections),
      configuration_(configuration) {}

SqlClientsStatusWriter::~SqlClientsStatusWriter() = default;

void SqlClientsStatusWriter::addDailyEvents(utils::TimePoint time, std::int64_t keptCount,
                                            std::int64_t totalCount) {
    SqlDailyEventsSyncWriter::addDailyEvents(time, keptCount, totalCount);
}

template <typename Change>
void SqlClientsStatusWriter::changeStatus(std::int32_t clientId, Change&& change) {
    std::lock_guard lock(statusMutex_);
    change(statuses_[clientId]);
}

void SqlClientsStatusWriter::stampFirstTimeNow(std::int32_t clientId) {
    const utils::TimePoint now = utils::systemNow();
    changeStatus(clientId, [&](ClientStatus& status) { status.firstStampTime = now; });
}

void SqlClientsStatusWriter::stampSecondTimeNow(std::int32_t clientId) {
    const utils::TimePoint now = utils::systemNow();
    changeStatus(clientId, [&](ClientStatus& status) { status.secondStampTime = now; });
}

void SqlClientsStatusWriter::setLastEventTime(std::int32_t clientId, utils::TimePoint time) {
    changeStatus(clientId, [&](ClientStatus& status) {
        if (!status.lastEventTime || time > *status.lastEventTime) {
            status.lastEventTime = time;
        }
    });
}

void SqlClientsStatusWriter::setCounter(std::int32_t clientId, std::int64_t value) {
    changeStatus(clientId, [&](ClientStatus& status) { status.counter = value; });
}

void SqlClientsStatusWriter::setTriple(std::int32_t clientId, std::int32_t first,
                                       std::int32_t second, std::int32_t third) {
    changeStatus(clientId, [&](ClientStatus& status) {
        const auto unlessZero = [](std::int32_t value) {
            return value != 0 ? std::optional<std::int32_t>(value) : std::nullopt;
        };
        status.first = unlessZero(first);
        status.second = unlessZero(second);
        status.third = unlessZero(third);
    });
}

bool SqlClientsStatusWriter::saveClientsStatusInDb(SqlBulkSerializer* serializer,
                                                   const StatusMap& statuses) {
    for (const auto& [clientId, status] : statuses) {
        serializer->writeInteger(clientId, 4, false);
        delayed_writer::writeOptionalDateTime(serializer, status.lastEventTime);
        delayed_writer::writeOptionalDateTime(serializer, status.firstStampTime);
        delayed_writer::writeOptionalDateTime(serializer, status.secondStampTime);
        delayed_writer::writeOptionalInteger(serializer, status.counter, 8);
        for (const auto& value : {status.first, status.second, status.third}) {
            delayed_writer::writeOptionalInteger(serializer, value, 4);
        }
        serializer->endRow();
    }
    return true;
}

// The days and the rows it takes are stored together or, after the last failed attempt, put
// back for the next store; the transaction makes sure no part of them stays stored then.
void SqlClientsStatusWriter::store() {
    const std::shared_ptr<dbc::Connection> connection =
        connections_->getConnection(delayed_writer::kConnectionAttempts);
    const DayMap days = takeDailyEvents();
    StatusMap statuses;
    {
        std::lock_guard lock(statusMutex_);
        statuses = std::exchange(statuses_, {});
    }
    std::unique_ptr<TemporaryTable> table;
    try {
        delayed_writer::storeInTransactionOnce(
            reporting_, statements_, *connection, table, [&](dbc::Connection* session) {
                saveDailyEvents(days, session, statements_);
                table = createTemporaryTable(
                    reporting_,
                    statements_->getStatement(ESqlStatement::CLIENTS_STATUS_TEMP_TABLE_COLUMNS)
                        .text,
                    statements_, session, "clients_status_tmp", true);
                SqlBulkLoader loader(statements_, configuration_);
                loader.writeDataFile([&](SqlBulkSerializer* serializer) {
                    return saveClientsStatusInDb(serializer, statuses);
                });
                loader.loadIntoTable(session, table->name(), 1, statuses.size(), "");
                session->createStatement()->executeUpdate(
                    statements_->getStatement(ESqlStatement::UPDATE_CLIENTS_STATUS));
            });
    } catch (...) {
        table.reset();
        restoreDailyEvents(days);
        std::lock_guard lock(statusMutex_);
        for (const auto& [clientId, older] : statuses) {
            statuses_[clientId].mergeOlder(older);
        }
        throw;
    }
}

void SqlClientsStatusWriter::complete() {
    try {
        store();
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting_, error);
    } catch (const std::exception& error) {
        logFormatted(reporting_, ReportingLevelError,
                     "UpdateClientsStatus: Unknown error occurred when trying to update clients "
                     "status: {}",
                     error.what());
    }
}
