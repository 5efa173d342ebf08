// The data-access reads of stored alarms: the full alarm with its process's user, and the small
// lookups by id and uuid (the alarm id of a uuid, trigger times, the uuids of ids, what an
// incident writer needs, whether a computer group holds alarms).

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/AlarmRow.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/reader/EventFilter.h"
#include "server/reader/EventFilters.h"
#include "server/records/AlarmReadRecords.h"
#include "server/records/AlarmRecords.h"
#include "server/records/RecordConventions.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Stored alarm times are UTC calendar times.
std::optional<da::SystemTimePoint> alarmTimeColumn(dbc::ResultSet* rows, int column) {
    // A time that cannot be converted comes back as nullopt, and each caller treats that its own
    // way: getAlarmTriggerTime fails, getAlarmsTriggerTimeByUuids leaves the entry out, and
    // getAlarmInfoForIncident takes the current time.
    return utils::fromTm(rows->getDateTime(column), false);
}

// Eleven columns from `column` on: one process of the remediation view. A fake-hash flag keeps
// the identifier the record held.
void readRemediationProcess(dbc::ResultSet* rows, int column, da::AlarmRelatedProcess& process) {
    // The reads are relative to the start column and end at column + 10. A block from 6 covers 6
    // to 16, the next from 17 covers 17 to 27, and so the callers go on at 28. An added column
    // shifts every fixed index behind it in both callers.
    process.processId = rows->getInt64(column);
    process.systemProcessId = rows->getInt(column + 1);
    process.processName = rows->getString(column + 2);
    process.moduleId = rows->getInt64(column + 3);
    process.moduleName = rows->getString(column + 4);
    process.moduleStatus = rows->getInt(column + 5);
    if (!rows->getBoolean(column + 6)) {
        process.moduleHash = getModuleIdentifierColumns(rows, column + 7, column + 8);
    }
    // NULL stays distinct from a stored 0 here and for the signature type below: no value is
    // nullopt, not a number.
    process.moduleNbReputation = rows->isNull(column + 9)
                                     ? std::nullopt
                                     : std::optional<std::int32_t>(rows->getInt(column + 9));
    process.moduleSignatureType = rows->isNull(column + 10)
                                      ? std::nullopt
                                      : std::optional<std::int32_t>(rows->getInt(column + 10));
}

}  // namespace

// Fills the alarm in two steps around a user lookup. When a step fails the method returns false
// and the alarm may already be partly filled, so a caller must not use it after a false result.
bool DataAccess::getAlarm(da::Alarm* alarm, int alarmId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_ALARM, 1));
        const auto languageId = static_cast<std::int32_t>(language);
        // The values are bound by position: the language at 0, 2 and 3, the alarm id at 1 and 4.
        // The order has to follow the placeholders of the statement.
        statement->setInt(0, languageId);
        statement->setInt(1, alarmId);
        statement->setInt(2, languageId);
        statement->setInt(3, languageId);
        statement->setInt(4, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // Both bounds are inclusive, as the second read starts at 104: this one takes 104 columns,
        // the later one the remaining 20. The split lets the user lookup, which is handed only
        // alarm->userInfo, run between them.
        da::readAlarmColumns(rows.get(), *alarm, 0, 103);
        // Through the interface, so that an implementation's own user lookup is the one asked;
        // it takes a connection of its own while this row stays open.
        da::IDataAccess& self = *this;
        // The result set must stay open across this call, since the last columns are read from the
        // same row afterwards.
        if (!self.getUserInfo(&alarm->userInfo)) {
            return false;
        }
        // The displayed process user is the name the lookup returned, so it is set only after the
        // lookup has succeeded.
        alarm->processUser = alarm->userInfo.userName;
        da::readAlarmColumns(rows.get(), *alarm, 104, 123);
        return true;
    });
}

bool DataAccess::getAlarmWithEvent(da::Alarm* alarm, int alarmId, IModuleInfoCache* cache) {
    // Through the interface, so that an implementation's own alarm read is the one asked.
    da::IDataAccess& self = *this;
    // The alarm has to be read first: it supplies the event id by which fillEventDescription then
    // searches.
    if (!self.getAlarm(alarm, alarmId)) {
        return false;
    }
    return fillEventDescription(&alarm->event, cache);
}

// Replaces the event with the full description found for its id. The id is the only thing taken
// from the event passed in; everything else in it is overwritten.
bool DataAccess::fillEventDescription(da::EventDescription* event, IModuleInfoCache* cache) {
    const auto id = static_cast<std::uint64_t>(event->id);
    da::EventFilterSet filters;
    // A range with equal ends selects the single event, for example 42 to 42.
    filters.add(da::IdEventFilter(id, id));
    // An event that is not found is no error: the list stays empty, the event becomes a default
    // description, its id included, and the result is true. False means that the read itself
    // failed.
    std::vector<da::EventDescription> found;
    da::IDataAccess& self = *this;
    if (!self.getEventDescriptions(&found, nullptr, filters, "", cache)) {
        return false;
    }
    *event = found.empty() ? da::EventDescription() : found.front();
    return true;
}

// Works in two stages: one row gives the alarm, its computer and two processes, then the event
// description is fetched by id. If the second stage fails the result is false although info and
// text are already filled.
bool DataAccess::getAlarmRemediationInfo(int alarmId, da::RemediationInfo* info, std::string* text,
                                         IModuleInfoCache* cache) {
    const bool found = retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARM_REMEDIATION_INFO));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // Taken from the argument, since the columns read below do not include the alarm id.
        info->alarmId = alarmId;
        // Only the id is set here; it is the search key for fillEventDescription, which then
        // replaces the whole event.
        info->event.id = rows->getInt64(0);
        info->computerId = rows->getInt(1);
        info->computerName = rows->getString(2);
        info->computerStatus = severityFromScore(rows->getInt(3));
        // An unknown operating system family is shown as -1, so that it differs from a stored 0.
        info->computerOsFamily = rows->isNull(4) ? -1 : rows->getInt(4);
        info->supportsNetworkIsolation = rows->getBoolean(5);
        // The two blocks of eleven columns follow each other without a gap, 6 to 16 and 17 to 27,
        // which puts the text at 28.
        readRemediationProcess(rows.get(), 6, info->current);
        readRemediationProcess(rows.get(), 17, info->parent);
        *text = rows->getString(28);
        return true;
    });
    // The description is read after the first call has ended, so its row and statement are no
    // longer open. Without a row the second stage is not started.
    return found && fillEventDescription(&info->event, cache);
}

// Appends one entry per row to the caller's list, which is not cleared first. An id without a row
// simply has no entry, so entries must be matched by their alarmId and not by position.
bool DataAccess::getAlarmObjectsInfo(const std::vector<int>& alarmIds,
                                     std::vector<da::AlarmRelatedObjectsInfo>* infos) {
    // An empty list would make "IN ()", which the database refuses.
    if (alarmIds.empty()) {
        // No ids is a success that leaves the caller's list as it is.
        return true;
    }
    // Rows go straight into the caller's vector, so an attempt that breaks off midway leaves
    // entries behind. The guard is created before the first attempt and its retry step is passed
    // to the call to deal with them.
    const da::SqlSizeGuard guard(infos);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const SqlStatement statement =
                formatStatement(statementsHandler, ESqlStatement::GET_ALARM_RELATED_OBJECTS_INFO,
                                joinDecimalIds(alarmIds));
            const std::unique_ptr<dbc::Statement> plain = connection->createStatement();
            const std::unique_ptr<dbc::ResultSet> rows = plain->executeQuery(statement);
            while (!resultSetAtEnd(rows)) {
                da::AlarmRelatedObjectsInfo info;
                info.alarmId = rows->getInt(0);
                info.computerId = rows->getInt(1);
                info.computerName = rows->getString(2);
                info.computerStatus = severityFromScore(rows->getInt(3));
                info.computerOsFamily = rows->isNull(4) ? -1 : rows->getInt(4);
                info.supportsNetworkIsolation = rows->getBoolean(5);
                readRemediationProcess(rows.get(), 6, info.current);
                readRemediationProcess(rows.get(), 17, info.parent);
                // Column 8 is read twice: readRemediationProcess takes it as the current process's
                // name (6 + 2), and here it is taken as wide text.
                info.maliciousProcess = rows->getWString(8);
                // The event as far as its row tells: its description needs the event reader.
                info.event.id = rows->getInt64(28);
                // A NULL time leaves the event's timestamp at its default.
                if (!rows->isNull(29)) {
                    info.event.timestamp = rows->getDateTime(29);
                }
                info.event.operation = rows->getInt(30);
                // As the event reader shows an event of no known process.
                info.event.processId = -1;
                info.event.systemProcessId = -1;
                info.event.processName = "Unknown";
                // A process id of 0 stands for no known process, and the defaults set above then
                // remain.
                if (info.current.processId != 0) {
                    info.event.processId = info.current.processId;
                    info.event.systemProcessId = info.current.systemProcessId;
                    info.event.processName = info.current.processName;
                }
                // Built last because it combines the name and system id chosen above: a process
                // a.exe with id 42 gives "a.exe (42)", an unknown one "Unknown (-1)".
                info.event.process =
                    fmt::format("{} ({})", info.event.processName, info.event.systemProcessId);
                infos->push_back(std::move(info));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getAlarmByUuid(int* alarmId, const boost::uuids::uuid& alarmUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARM_BY_UUID));
        setUuidParameter(statement, 0, alarmUuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // An unknown uuid gives false and leaves the caller's id unchanged.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *alarmId = rows->getInt(0);
        return true;
    });
}

bool DataAccess::getAlarmTriggerTime(int alarmId, da::SystemTimePoint* time) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARM_TRIGGER_TIME));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        const std::optional<da::SystemTimePoint> converted = alarmTimeColumn(rows.get(), 0);
        // The caller cannot tell this case from a missing alarm: both return false and leave the
        // time unset.
        if (!converted) {
            return false;
        }
        *time = *converted;
        return true;
    });
}

// The times come in the order of the rows, and both unknown uuids and times that cannot be
// converted are left out. Three uuids of which one is not stored give two times, so the result
// must not be paired with the input by index.
std::vector<da::SystemTimePoint> DataAccess::getAlarmsTriggerTimeByUuids(
    const std::vector<boost::uuids::uuid>& alarmUuids) {
    std::vector<da::SystemTimePoint> times;
    if (alarmUuids.empty()) {
        return times;
    }
    times.reserve(alarmUuids.size());
    retrySqlCall([&](dbc::Connection* connection) {
        // The uuids are written into the statement text as hex literals, which is why a plain
        // statement is used and nothing is bound.
        const SqlStatement statement =
            formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_TRIGGER_TIME_BY_UUIDS,
                            joinSqlHexLiterals(alarmUuids));
        const std::unique_ptr<dbc::Statement> plain = connection->createStatement();
        const std::unique_ptr<dbc::ResultSet> rows = plain->executeQuery(statement);
        // A repeated run starts from nothing.
        times.clear();
        while (!resultSetAtEnd(rows)) {
            if (const auto converted = alarmTimeColumn(rows.get(), 0)) {
                times.push_back(*converted);
            }
        }
        return true;
    });
    return times;
}

bool DataAccess::getAlarmInfoForIncident(int alarmId, da::AlarmInfoForIncidentWriter* writer) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARM_INFO_FOR_INCIDENT));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        writer->alarmId = alarmId;
        // An alarm without a usable time is dated now instead of failing the call. The cast is
        // needed because a clock with finer ticks does not convert implicitly to a coarser time
        // point.
        writer->time = alarmTimeColumn(rows.get(), 0)
                           .value_or(std::chrono::time_point_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now()));
        // The three fields carry the result columns of the same index, so a change of the
        // statement's column order changes their meaning.
        writer->column1 = rows->getInt(1);
        writer->column2 = rows->getInt(2);
        writer->column3 = getUuidColumn(rows, 3);
        return true;
    });
}

bool DataAccess::getAlarmUuidsByIds(const std::vector<int>& alarmIds,
                                    std::vector<boost::uuids::uuid>* uuids) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Rows are collected in a local list and handed over only at the end. A repeated attempt
        // therefore starts empty and needs no size guard, and the caller's vector is replaced, not
        // appended to; an empty id list empties it.
        std::vector<boost::uuids::uuid> found;
        // An empty list would make "IN ()", which the database refuses: no ids have no uuids.
        if (!alarmIds.empty()) {
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_ALARM_UUIDS_BY_IDS,
                                joinDecimalIds(alarmIds)));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // The row count only saves reallocations; a count of zero does no harm, as the loop
            // goes by the rows themselves.
            found.reserve(rowCountOrZero(rows));
            while (!resultSetAtEnd(rows)) {
                // Only the uuid is read, with no id beside it, so the result cannot be matched to
                // the ids that were passed in.
                found.push_back(getUuidColumn(rows, 0));
            }
        }
        *uuids = std::move(found);
        return true;
    });
}

bool DataAccess::groupHasAlarms(int groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GROUP_HAS_ALARMS));
        statement->setInt(0, groupId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // No row counts as no alarms. The order of the two tests matters: the column may be read
        // only after the move to a row has succeeded.
        return !resultSetAtEnd(rows) && rows->getBoolean(0);
    });
}
