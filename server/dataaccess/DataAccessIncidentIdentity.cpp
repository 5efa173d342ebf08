// Where incidents were last reported, the identity of incidents in the external incident store,
// and an incident's activity history decoded from its audit records (102 and 103 name the type
// of the object added or removed; the row's further columns identify that object).

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentActivityRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Runs the incident lookups through retrySqlCall and turns audit rows into typed changes. An
// activity row passes from getIncidentActivities through an operation filter to a decoder chosen
// by its operation: a number for status and severity, a uuid for the assignee, and
// activityObjectChange for objects, which hands scripts and processes on to activityProcess. The
// decoders throw on malformed data, and the reading loop logs the failure and drops that row
// alone. Lookups that return their result by value reset it at the start of each attempt.
enum : int {
    kActivityAssignee = 100,
    kActivityStatus = 101,
    kActivityObjectAdded = 102,
    kActivityObjectRemoved = 103,
    kActivitySeverity = 104,
};

// The decimal number the text starts with, as std::stoi reads it.
int parseActivityNumber(const std::string& text, const char* error) {
    // std::stoi stops at the first character that does not fit, so "3 open" gives 3, while "open"
    // or a number beyond the range of int throws.
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::exception&) {
        // The text is added so that the log shows what was stored, as in "Cannot parse the status:
        // open"; the message of std::stoi's own exception need not contain it.
        throw std::runtime_error(error + text);
    }
}

// The process comes from one of two sets of columns: a uuid in column 12 is taken as it is, and
// without one the uuid is computed from pid, start time, image hash and parent pid. Column 11, the
// computer, is required either way.
kyr::ProcessIdentifier activityProcess(dbc::ResultSet* rows) {
    kyr::ProcessIdentifier process;
    if (!rows->isNull(12)) {
        if (rows->isNull(11)) {
            throw std::runtime_error("ProcessDeviceId must be set");
        }
        process.processUuid = getUuidColumn(rows, 12);
        process.computerUuid = getUuidColumn(rows, 11);
        return process;
    }
    // The parent pid in column 7 is left out of this test because a null there is accepted below.
    if (rows->isNull(6) || rows->isNull(8) || rows->isNull(11)) {
        throw std::runtime_error("ProcessPid and ProcessStartedAt and ProcessDeviceId must be set");
    }
    // The conversion can fail and give no value, which has to be caught here because start is
    // dereferenced further down.
    const std::optional<utils::TimePoint> start = utils::fromTm(rows->getDateTime(8), false);
    if (!start) {
        throw std::runtime_error("ProcessStartedAt cannot be converted");
    }
    // A null parent pid is passed on as 0xFFFFFFFF, which keeps it apart from a stored parent pid
    // of 0.
    const std::uint32_t parentPid = rows->isNull(7) ? 0xFFFFFFFFU : rows->getUInt(7);
    const UniqueModuleIdentifier image = getModuleIdentifierColumns(rows, 9, 10);
    // The uuid is derived from these four values, so their meaning must stay fixed, including the
    // tick unit of the start time; another unit would feed a different number for the same
    // process.
    process.processUuid = makeProcessUuid(rows->getUInt(6), start->time_since_epoch().count(),
                                          image.sha1(), parentPid);
    process.computerUuid = getUuidColumn(rows, 11);
    return process;
}

// Column 2 holds the object type as decimal text, and that type decides which identity columns are
// read. Each path either sets change.object or throws, so a change without its object is never
// returned.
da::IncidentObjectChange activityObjectChange(dbc::ResultSet* rows, int operation) {
    da::IncidentObjectChange change;
    // The caller sends only 102 and 103 here, so whatever is not an addition counts as a removal.
    change.added = operation == kActivityObjectAdded;
    int type = 0;
    try {
        type = std::stoi(rows->getString(2), nullptr, 10);
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot parse the incident object type");
    }
    switch (static_cast<DatabaseObjectType>(type)) {
        case DatabaseObjectType::Module:
            change.object = getModuleIdentifierColumns(rows, 15, 16);
            break;
        case DatabaseObjectType::Alarm:
            // A detection is identified by its own uuid together with that of its device, so one
            // without the other is refused.
            if (rows->isNull(13) || rows->isNull(14)) {
                throw std::runtime_error("AlarmUuid and AlarmDeviceUuid must be set");
            }
            change.object =
                da::IncidentDetectionIdentity{getUuidColumn(rows, 13), getUuidColumn(rows, 14)};
            break;
        case DatabaseObjectType::Computer:
            if (rows->isNull(5)) {
                throw std::runtime_error("DeviceId must be set");
            }
            change.object = getUuidColumn(rows, 5);
            break;
        // A script is identified by a process, from the same columns as a process object.
        case DatabaseObjectType::Script:
        case DatabaseObjectType::Process:
            change.object = activityProcess(rows);
            break;
        // A type without a case above, such as DatabaseObjectType::Incident, ends here, and the
        // caller logs and drops the row.
        default:
            throw std::runtime_error("Unknown action detail for Changed objects");
    }
    return change;
}

// The codes run from 100 to 104 without a gap, so a range test is enough: 99 and 105 are refused.
// A new code outside the range needs this test changed, and one inside it would fall to the
// default case of getIncidentActivities.
bool isKnownActivity(int operation) {
    return operation >= kActivityAssignee && operation <= kActivitySeverity;
}

}  // namespace

bool DataAccess::getLastReportedIncidentIdForComputer(int computerId, int* incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::GET_LAST_REPORTED_INCIDENT_ID_FOR_COMPUTER));
        statement->setInt(0, computerId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // resultSetAtEnd also steps to the next row, as the loops that use it have no other step
        // forward. It must be called once before a row is read; a second call would skip that row.
        // With no row, *incidentId keeps its value.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *incidentId = rows->getInt(0);
        return true;
    });
}

namespace {

// Shared by the two window lookups, which differ in the statement and in what parameter 0 means;
// first is bound there unchanged. Without a row it gives false and leaves *incidentId alone.
bool readLastReportedIncidentInWindow(dbc::Connection* connection,
                                      const ISqlStatementsHandler* statements, ESqlStatement id,
                                      int first, const std::chrono::system_clock::time_point& now,
                                      const std::chrono::microseconds& window, int* incidentId) {
    const std::shared_ptr<dbc::PreparedStatement> statement =
        connection->prepareSharedStatement(statements->getStatement(id));
    statement->setInt(0, first);
    setTimePointParameter(statement.get(), 1,
                          std::chrono::time_point_cast<std::chrono::microseconds>(now), false);
    // The cast to whole seconds drops the fraction: a window of 1,500,000 microseconds is bound as
    // 1, and one of 999,999 as 0.
    statement->setInt64(2, std::chrono::duration_cast<std::chrono::seconds>(window).count());
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *incidentId = rows->getInt(0);
    return true;
}

}  // namespace

bool DataAccess::getLastReportedIncidentIdInLastXSeconds(
    int value, const std::chrono::system_clock::time_point& now,
    const std::chrono::microseconds& window, int* incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readLastReportedIncidentInWindow(
            connection, statementsHandler,
            ESqlStatement::GET_LAST_REPORTED_INCIDENT_ID_IN_LAST_X_SECONDS, value, now, window,
            incidentId);
    });
}

bool DataAccess::getLastReportedIncidentIdInLastXSecondsForComputer(
    int computerId, const std::chrono::system_clock::time_point& now,
    const std::chrono::microseconds& window, int* incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readLastReportedIncidentInWindow(
            connection, statementsHandler,
            ESqlStatement::GET_LAST_REPORTED_INCIDENT_ID_IN_LAST_X_SECONDS_FOR_COMPUTER, computerId,
            now, window, incidentId);
    });
}

bool DataAccess::mapIncidentIdWithKyrUuid(int incidentId, const boost::uuids::uuid& kyrUuid,
                                          const da::NodeUuid& computerUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::MAP_INCIDENT_ID_WITH_KYR_UUID));
        statement->setInt(0, incidentId);
        setUuidParameter(statement, 1, kyrUuid, true);
        setUuidParameter(statement, 2, computerUuid.value(), true);
        statement->executeUpdate();
        return true;
    });
}

da::IncidentKyrIdentity DataAccess::getIncidentKyrUuidByDbId(int incidentId) {
    da::IncidentKyrIdentity identity;
    retrySqlCall([&](dbc::Connection* connection) {
        // An attempt may fail after it has set the identity, so each one starts from none;
        // otherwise a later attempt that finds no row would return the earlier value.
        identity = boost::none;
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_KYR_UUID_BY_DB_ID));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            // Column 0 is the uuid of the incident and column 1 that of the computer, the order in
            // which mapIncidentIdWithKyrUuid binds them.
            identity.emplace(getUuidColumn(rows, 0), da::NodeUuid(getUuidColumn(rows, 1)));
        }
        return true;
    });
    return identity;
}

boost::optional<int> DataAccess::getIncidentDbIdByKyrUuid(const boost::uuids::uuid& kyrUuid) {
    boost::optional<int> incidentId;
    retrySqlCall([&](dbc::Connection* connection) {
        // Reset for the same reason as in getIncidentKyrUuidByDbId: none must mean that the last
        // attempt found no row.
        incidentId = boost::none;
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_DB_ID_BY_KYR_UUID));
        setUuidParameter(statement, 0, kyrUuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            incidentId = rows->getInt(0);
        }
        return true;
    });
    return incidentId;
}

void DataAccess::getIncidentIdsUnmigratedToKyr(std::vector<int>* incidentIds) {
    readIncidentIdList(ESqlStatement::GET_UNMIGRATED_INCIDENT_IDS_TO_KYR, incidentIds);
}

void DataAccess::getIncidentActivities(int incidentId,
                                       std::vector<da::IncidentActivity>* activities) {
    // Activities appended by a failed attempt are taken off before the next one, which reads the
    // rows from the start and would otherwise add them twice.
    const da::SqlSizeGuard guard(activities);
    retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_ACTIVITIES));
            statement->setInt(0, incidentId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                const long long activityId = rows->getInt64(0);
                const int operation = rows->getInt(1);
                // Operations outside the known range are passed over without a log entry, unlike
                // known ones that cannot be decoded.
                if (!isKnownActivity(operation)) {
                    continue;
                }
                da::IncidentActivity activity;
                // The time and the user are read before the try block, so an exception from these
                // reads is not treated as one bad row but leaves the whole attempt.
                activity.time = rows->getDateTime(4);
                activity.userUuid = getUuidColumn(rows, 3);
                try {
                    switch (operation) {
                        case kActivityStatus:
                            activity.change =
                                static_cast<incidents::IncidentStatus>(parseActivityNumber(
                                    rows->getString(2), "Cannot parse the status: "));
                            break;
                        case kActivitySeverity:
                            activity.change =
                                static_cast<incidents::IncidentSeverity>(parseActivityNumber(
                                    rows->getString(2), "Cannot parse the severity: "));
                            break;
                        case kActivityAssignee: {
                            const std::string text = rows->getString(2);
                            const std::optional<boost::uuids::uuid> assignee =
                                utils::tryUuidFromString(text.c_str(), text.size(), true);
                            // The parser reports bad text with an empty optional, so it is turned
                            // into an exception here to reach the same log and skip path as the
                            // other decoders.
                            if (!assignee) {
                                throw std::runtime_error("Cannot parse the uuid of assignee: " +
                                                         text);
                            }
                            activity.change = *assignee;
                            break;
                        }
                        // After the filter above only 102 and 103 are left for this case.
                        default:
                            activity.change = activityObjectChange(rows.get(), operation);
                            break;
                    }
                } catch (const std::exception& error) {
                    // For incident 7 and activity 31 the entry reads "Failed to process activity
                    // for incident: 7 and activity id: 31. Cannot parse the status: open".
                    log()->report(
                        2, fmt::format("{}. {}",
                                       fmt::format("Failed to process activity for incident: {} "
                                                   "and activity id: {}",
                                                   incidentId, activityId),
                                       error.what()));
                    continue;
                }
                activities->push_back(std::move(activity));
            }
            return true;
        },
        guard.onRetry());
}
