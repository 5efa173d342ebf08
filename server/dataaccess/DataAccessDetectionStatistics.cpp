// The data-access reads of detection statistics per device (per day and in total) and of the
// display names of alarms, with their uuids and severity for the source information.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/AlarmReadRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The six counters from `first` on, widened.
std::array<std::int64_t, 6> detectionCounts(dbc::ResultSet* rows, int first) {
    // The counters must sit in six neighbouring columns, and their order in the array is the
    // column order of the statement. With first = 4 this reads columns 4 to 9, with first = 1
    // columns 1 to 6.
    std::array<std::int64_t, 6> counts{};
    for (int i = 0; i < 6; ++i) {
        counts[static_cast<std::size_t>(i)] = rows->getInt64(first + i);
    }
    return counts;
}

// Only a fallback for alarms whose stored name is empty. Types 1 to 4 share one text, and a type
// not listed here still gets a usable name.
const char* defaultAlarmName(std::int32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 4:
            return "Exploit was detected";
        case 5:
            return "Firewall detection";
        case 6:
            return "HIPS detection";
        case 7:
            return "Filtered website";
        default:
            return "Alarm";
    }
}

// Columns 0 to 3 of a names row: the stored name of the alarm's kind, or the default name of
// its type with its id.
std::string alarmDisplayName(dbc::ResultSet* rows) {
    const std::int32_t alarmId = rows->getInt(0);
    const std::int32_t type = rows->getInt(1);
    // Two name columns come with each row and the type picks one: column 2 for type 1, column 3
    // for the rest.
    std::string name = rows->getString(type == 1 ? 2 : 3);
    if (name.empty()) {
        // The id keeps unnamed alarms of one type apart: type 5 with id 42 becomes "Firewall
        // detection(42)".
        name = fmt::format("{}({})", defaultAlarmName(type), alarmId);
    }
    return name;
}

}  // namespace

// Turns flat rows, one per device and day, into one record per device with its days nested inside.
// This relies on the statement returning the rows of a device next to each other.
bool DataAccess::getDetectionStatisticsForEachDevice(
    da::DetectionDays days, std::vector<zoa::DeviceDetectionStatistics>* statistics) {
    const da::SqlSizeGuard guard(statistics);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_ALARM_DETECTION_STATISTICS));
            statement->setInt(0, days.count());
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // Starts empty so that the first row always opens a record, which also guarantees that
            // back() below refers to a record of this attempt. It must stay inside the lambda: a
            // key remembered from a failed attempt could keep the first row of the next from
            // opening its record.
            std::optional<std::int32_t> previousKey;
            while (!resultSetAtEnd(rows)) {
                // Keys 7, 7, 9 give two records, the first with two days. Keys 7, 9, 7 would give
                // three, because only the previous key is remembered.
                const std::int32_t key = rows->getInt(0);
                // Only consecutive rows of one key share a record.
                if (key != previousKey) {
                    zoa::DeviceDetectionStatistics device;
                    device.deviceUuid = getUuidColumn(rows, 1);
                    device.deviceValue = rows->getInt64(2);
                    statistics->push_back(std::move(device));
                    previousKey = key;
                }
                zoa::DeviceDetectionDay day;
                // A date that cannot be converted becomes the default time point, so the row's
                // counters are kept and not dropped with it.
                day.day =
                    utils::fromTm(rows->getDateTime(3), false).value_or(da::SystemTimePoint{});
                day.counts = detectionCounts(rows.get(), 4);
                statistics->back().days.push_back(day);
            }
            return true;
        },
        guard.onRetry());
}

// Each row is already a complete record here, so no grouping is needed and the row order does not
// matter. The counters start at column 1, right after the uuid.
bool DataAccess::getDetectionStatisticsTotal(
    std::vector<zoa::DeviceDetectionStatisticsTotal>* statistics) {
    const da::SqlSizeGuard guard(statistics);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            const std::unique_ptr<dbc::ResultSet> rows =
                statement->executeQuery(statementsHandler->getStatement(
                    ESqlStatement::GET_ALARM_DETECTION_STATISTICS_TOTAL));
            while (!resultSetAtEnd(rows)) {
                zoa::DeviceDetectionStatisticsTotal device;
                device.deviceUuid = getUuidColumn(rows, 0);
                device.counts = detectionCounts(rows.get(), 1);
                statistics->push_back(device);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::selectAlarmName(const std::vector<long long>& alarmIds,
                                 std::vector<std::string>* names) {
    // With no ids there is nothing to put into the statement's list, so this is a success that
    // leaves names untouched and does not reach the server.
    if (alarmIds.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(names);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The ids become part of the statement's text, which is acceptable because they are
            // numbers and cannot carry any other SQL. The language is bound as a parameter.
            const auto statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_ALARMS_NAMES, joinDecimalIds(alarmIds)));
            statement->setInt(0, static_cast<std::int32_t>(language));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // Names are appended in the order the server returns the rows, one per row, and not in
            // the order of alarmIds.
            while (!resultSetAtEnd(rows)) {
                names->push_back(alarmDisplayName(rows.get()));
            }
            return true;
        },
        guard.onRetry());
}

// Follows the same path as selectAlarmName, including the early success on an empty list, but each
// entry also carries two uuids and a severity.
bool DataAccess::getAlarmSourceInfo(const std::vector<long long>& alarmIds,
                                    std::vector<da::AlarmSourceInfo>* info) {
    if (alarmIds.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(info);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_SOURCE_INFO,
                                joinDecimalIds(alarmIds)));
            statement->setInt(0, static_cast<std::int32_t>(language));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                // The statement must keep the four leading columns in the layout alarmDisplayName
                // expects, because that helper reads them by position. The columns added for this
                // call therefore start at 4, and the score in column 6 is turned into a severity.
                info->emplace_back(alarmDisplayName(rows.get()), getUuidColumn(rows, 4),
                                   getUuidColumn(rows, 5), severityFromScore(rows->getInt(6)));
            }
            return true;
        },
        guard.onRetry());
}
