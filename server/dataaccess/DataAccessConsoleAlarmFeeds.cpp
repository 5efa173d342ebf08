// What the management console and its dashboards read of alarms: the resolution changes made
// on this side, in the console's form and after a cursor, the alarms per day, and the resolved
// and unresolved alarms of computer groups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/records/AlarmRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The origin of the changes the console made itself, which it is not told again.
constexpr int kConsoleOrigin = 1;

// The console's code of a stored resolution type.
std::uint64_t consoleResolutionCode(std::int32_t resolutionType) {
    // The codes follow no arithmetic rule of the stored type (3 gives 0x600000005, 5 gives
    // 0x600000010), so they are listed one by one. They need more than 32 bits, hence the 64-bit
    // return type.
    switch (resolutionType) {
        case 1:
            return 0x600000012;
        case 2:
            return 0x600000015;
        case 3:
            return 0x600000005;
        case 4:
            return 0x600000006;
        case 5:
            return 0x600000010;
        case 6:
            return 0x600000016;
        // A type without a code, 0 included, gives 0 instead of an error, so its row is still
        // handed on.
        default:
            return 0;
    }
}

}  // namespace

// Appends the resolution changes found after the cursor `fromId` to `*out` and sets `*lastId` to
// the id in the last row read.
bool DataAccess::getAlarmsResolvedInfoBatchForBrannock(
    int first, long long fromId, std::vector<zoa::HvToBrannockDetectionEventState>* out,
    long long* lastId) {
    // Rows are appended straight to `*out`, so the guard is made before the first attempt, and its
    // onRetry() is handed to retrySqlCall for the case that an attempt is repeated.
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The origin is written into the statement's text, so it takes no position and the
            // bound parameters start at 0 with the operation.
            const auto statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_ALARM_RESOLVED_INFO_BATCH, kConsoleOrigin));
            const auto resolved =
                static_cast<std::int32_t>(ah::ActionHistoryOperation::AlarmResolved);
            // The resolved operation is bound twice, signed at 0 and unsigned at 2, next to the
            // unresolved one at 3.
            statement->setInt(0, resolved);
            statement->setInt64(1, fromId);
            statement->setUInt(2, static_cast<unsigned>(resolved));
            statement->setUInt(3,
                               static_cast<unsigned>(ah::ActionHistoryOperation::AlarmUnresolved));
            statement->setInt(4, first);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // Declared inside the attempt, so a repeated one starts afresh. Without rows it stays
            // 0, and that is what `*lastId` then gets.
            long long last = 0;
            while (!resultSetAtEnd(rows)) {
                // Taken before the nil test, so that a skipped row still moves the cursor. With
                // the rows 41 and 42, the second with a nil uuid, one record is added but
                // `*lastId` becomes 42.
                last = rows->getInt64(0);
                const boost::uuids::uuid alarmUuid = getUuidColumn(rows, 1);
                if (alarmUuid.is_nil()) {
                    log()->reportIfEnabled(ReportingLevelDebug,
                                           "getAlarmsResolvedInfoBatchForBrannock: nil alarm uuid");
                    continue;
                }
                // A braced list evaluates its elements from left to right, so columns 2 to 6 are
                // read in order; the arguments of a plain function call would not promise that.
                out->push_back({alarmUuid, rows->getBoolean(2), rows->getInt(3),
                                getUuidColumn(rows, 4), consoleResolutionCode(rows->getInt(5)),
                                getUuidColumn(rows, 6)});
            }
            *lastId = last;
            return true;
        },
        guard.onRetry());
}

// Appends one entry for each day in `days`, with 0 where the query has no row. Column 0 of a row
// is the day's position counted from 0, not its date.
bool DataAccess::getAlarmsTimeline(std::vector<da::DailyObjects>* out, const da::DayTexts& days,
                                   da::AlarmTimelineType type) {
    // No days have no first or last day to bind, and nothing to count.
    if (days.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_ALARMS_TIMELINE));
            // The container is ordered, so its first and last elements give the bounds of the
            // period.
            statement->setString(0, days.begin()->second);
            statement->setString(1, days.rbegin()->second);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // The number of the enumerator is also the index of the column that holds its count,
            // so the enumeration and the select list must be changed together.
            const int column = static_cast<int>(type);
            // For the other types the days are still listed, each with the count 0.
            const bool counted = type == da::AlarmTimelineType::AllAlarms ||
                                 type == da::AlarmTimelineType::UnresolvedAlarms;
            // -1 equals no index, so without rows the days all get 0.
            long long position = resultSetAtEnd(rows) ? -1 : rows->getInt64(0);
            long long index = 0;
            // Walks the days and the rows side by side. With three days and the rows (0, 5) and
            // (2, 7), day 0 gets 5 and the next row is fetched, day 1 gets 0 as the row waits at
            // 2, and day 2 gets 7. After the last row `position` keeps an index already passed.
            for (const auto& [day, value] : days) {
                da::DailyObjects daily{0, day};
                if (index == position) {
                    if (counted) {
                        daily.count = rows->getInt64(column);
                    }
                    // Rows are taken strictly in order: one that no later day matches ends it.
                    if (!resultSetAtEnd(rows)) {
                        position = rows->getInt64(0);
                    }
                }
                out->push_back(std::move(daily));
                ++index;
            }
            return true;
        },
        guard.onRetry());
}

// Works in steps on one connection, because a temporary table is visible just to the session that
// made it: create the table of group ids and the table for the counts, let the procedure run, then
// read the counts.
bool DataAccess::getResolvedUnresolvedAlarms(std::vector<da::ResolvedUnresolvedAlarms>* out,
                                             const std::string& argument,
                                             const std::vector<std::shared_ptr<INode>>& groups) {
    // No groups hold no computers, and an empty group table would count none anyway.
    if (groups.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Not used by name below, but kept in a variable so that it lives until the rows have
            // been read.
            const auto groupIds =
                createGroupIdsTemporaryTable(log(), connection, statementsHandler, groups);
            const auto counts = createTemporaryTable(
                log(),
                statementsHandler->getStatement(ESqlStatement::RESOLVED_UNRESOLVED_ALARMS_COLUMNS)
                    .text,
                statementsHandler, connection, "res_unres_alarms", true);
            // Must run after both tables exist and before the query, which reads from the table of
            // counts.
            const auto fill = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::PROC_RESOLVED_UNRESOLVED_ALARMS));
            fill->setString(0, argument);
            fill->executeUpdate();
            const auto query = connection->createStatement();
            // The table's name goes into the text, since SQL takes no identifier as a bound
            // parameter.
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery(formatStatement(
                statementsHandler, ESqlStatement::GET_RESOLVED_UNRESOLVED_ALARMS, counts->name()));
            while (!resultSetAtEnd(rows)) {
                out->push_back({rows->getUInt(0), rows->getUInt(1), rows->getUInt(2)});
            }
            return true;
        },
        guard.onRetry());
}
