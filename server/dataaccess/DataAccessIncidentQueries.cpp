// Incident reads (the daily timeline, the current incident, one incident in full, its status,
// the console's open incidents, its computers, the id lists) and the single-field updates,
// each audited on the incident: 100 assignee, 101 status, 104 severity, 2 name or description,
// and 1 for an incident that a rule action creates.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/AlarmRecords.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The operation numbers end up in the audit records, so renumbering one would make new records
// disagree with those already written. The casts give the plain numbers the enum type that
// ActionHistoryRecord takes.
constexpr auto kIncidentRuleCreated = static_cast<ah::ActionHistoryOperation>(1);
// Shared by updateIncidentName and updateIncidentDescription. Both pass the new text as the
// detail, so a record with this number does not say which of the two fields was edited.
constexpr auto kIncidentFieldEdited = static_cast<ah::ActionHistoryOperation>(2);
constexpr auto kIncidentAssigneeChanged = static_cast<ah::ActionHistoryOperation>(100);
constexpr auto kIncidentStatusChanged = static_cast<ah::ActionHistoryOperation>(101);
constexpr auto kIncidentSeverityChanged = static_cast<ah::ActionHistoryOperation>(104);

// The length of the window that getIncidentsTimeline fills, today included: each call adds exactly
// this many entries, one per day.
constexpr int kIncidentTimelineDays = 30;
// Kept in 64 bits because a day is 86,400,000,000 microseconds, well past the range of a 32-bit
// int. The product with kIncidentTimelineDays, 2,592,000,000,000, is computed in 64 bits for the
// same reason.
constexpr std::int64_t kIncidentTimelineDay = utils::kMicrosecondsPerDay;
// The working lists of the console's incidents and of an incident's computers start at this
// many elements when the result set gives no row count.
constexpr std::size_t kIncidentListReserve = 256;

// Builds the audit record that updateIncidentField adds for a successful edit: the result code is
// the fixed 0, and the acting user comes from the context, which must therefore not be null. The
// detail arrives as UTF-8 and is widened here, so callers can pass the same string that they bind
// to the statement.
ah::ActionHistoryRecord incidentFieldAuditRecord(int incidentId,
                                                 ah::ActionHistoryOperation operation,
                                                 const audit_log::IAuditContext* context,
                                                 const std::string& detail) {
    return ah::ActionHistoryRecord(incidentId,
                                   static_cast<std::uint32_t>(DatabaseObjectType::Incident),
                                   operation, 0, context->getUserUuid(), utils::utf8ToWide(detail));
}

// Keeps SQL NULL apart from a real date: the null test comes first, and a NULL column gives an
// empty optional instead of whatever date the driver would make of it. Used for the two incident
// times that may be absent.
std::optional<std::tm> optionalDateTimeColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getDateTime(column);
}

// The incident row, column by column in the statement's order.
using IncidentColumnReader = void (*)(dbc::ResultSet*, int, da::Incident&);
// A reader's place in this array is its column number: getIncident calls entry 0 with column 0,
// entry 1 with column 1, and so on to 22. Adding, removing or moving a column in the GET_INCIDENT
// statement needs the same change at the same place here, because a swap of two columns of one
// type would compile and silently fill the wrong fields. The lambdas capture nothing, which is
// what lets them convert to plain function pointers.
constexpr IncidentColumnReader kIncidentColumns[] = {
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.id = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.name = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.description = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.recommendedActions = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        // The stored number is cast without a range check, so a value outside the enum's named
        // ones reaches the caller as it is. The severity and the status reason are read the same
        // way.
        i.status = static_cast<incidents::IncidentStatus>(r->getInt(c));
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        i.severity = static_cast<incidents::IncidentSeverity>(r->getInt(c));
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.investigatedByNorv = r->getBoolean(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        i.author.uuid = da::UserUuid(getUuidColumn(r, c));
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.author.name = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        i.assignee.uuid = da::UserUuid(getUuidColumn(r, c));
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.assignee.name = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.modulesCount = r->getUInt64(c); },
    // The detections before the computers.
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.alarmsCount = r->getUInt64(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.computersCount = r->getUInt64(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.processesCount = r->getUInt64(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.accessGroup = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.accessGroupPath = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        // The tags arrive as one string column and are parsed by loadLocalizedNames, so this field
        // costs more to read than its neighbours.
        i.tags = da::loadLocalizedNames(r->getString(c));
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.creationTime = r->getDateTime(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) { i.lastUpdateTime = r->getDateTime(c); },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        i.optionalTimeA = optionalDateTimeColumn(r, c);
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        i.optionalTimeB = optionalDateTimeColumn(r, c);
    },
    [](dbc::ResultSet* r, int c, da::Incident& i) {
        // The reason is optional in the row as well: updateIncidentStatus writes NULL when it is
        // given none, and that NULL comes back here as an empty optional, distinct from a reason
        // numbered 0.
        i.statusReason =
            r->isNull(c)
                ? std::nullopt
                : std::optional(static_cast<incidents::IncidentStatusReason>(r->getInt(c)));
    },
};
// Catches a reader added or dropped by accident, since every later column would then shift by one.
// It checks only the count; the order still has to be compared with the statement by hand.
static_assert(std::size(kIncidentColumns) == 23);

// Formats a day as fixed-width text with zero padding, so that the strings sort in date order. The
// std::tm fields count years from 1900 and months from 0: tm_year 124, tm_mon 2 and tm_mday 5 at
// midnight give "2024-03-05 00:00:00".
std::string incidentTimelineDay(const utils::TimePoint& day) {
    std::tm calendar{};
    utils::toTm(day, calendar, false);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", calendar.tm_year + 1900,
                       calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                       calendar.tm_sec);
}

}  // namespace

// Replaces the time source that currentTime reads. Passing an empty function brings the system
// clock back, because currentTime tests whether the function is set. The member is assigned
// without a lock here, so set it before other threads use the object.
void DataAccess::setClockForTesting(std::function<da::SystemTimePoint()> testClock) {
    clock = std::move(testClock);
}

da::SystemTimePoint DataAccess::currentTime() const {
    return clock ? clock() : utils::systemNow();
}

// Merges the sparse daily counts of the database into a gapless window of 30 days, oldest first,
// with today as the last day. The entries are appended to the caller's vector, which is not
// cleared. The walk only moves forward, so it relies on the statement giving one row per day in
// ascending order.
bool DataAccess::getIncidentsTimeline(const std::vector<int>& incidentIds,
                                      std::vector<da::DailyObjects>* days) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Read once per attempt, so that both ways of finding the end of the window work from the
        // same instant even if midnight passes during the call.
        const utils::TimePoint now = currentTime();
        utils::TimePoint end;
        // The end is exclusive: midnight after today. If the next day's start can't be worked out,
        // today's midnight plus 24 hours stands in for it.
        if (!utils::startOfNextDay(now, end, false)) {
            end = utils::floorToDay(now) + utils::Duration(kIncidentTimelineDay);
        }
        // With now at 2024-03-31 15:00, end is 2024-04-01 00:00 and the cursor starts at
        // 2024-03-02 00:00, which makes 30 days from 2 March to 31 March inclusive.
        utils::TimePoint cursor =
            end - utils::Duration(kIncidentTimelineDay * kIncidentTimelineDays);
        // Local to the attempt, so a retry after a failure halfway through the rows starts from an
        // empty window. The caller's vector is touched only after the last row has been read.
        std::vector<std::pair<utils::TimePoint, std::int32_t>> window;
        window.reserve(kIncidentTimelineDays);
        // Stores a count for the cursor's day and moves to the next one. Adding an entry and
        // moving the cursor belong together: that keeps the window free of gaps and repeats and
        // makes the loops below end.
        const auto advance = [&](std::int32_t count) {
            window.emplace_back(cursor, count);
            cursor += utils::Duration(kIncidentTimelineDay);
        };
        // "IN ()" is no SQL: no ids have no incidents, and the window still gets its zero days.
        if (!incidentIds.empty()) {
            // The ids are formatted into the SQL text because the length of the IN list varies, so
            // the text differs from call to call; this one is prepared as a statement of its own
            // instead of a shared one.
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_DAILY_INCIDENTS_STATS,
                                fmt::format("{}", fmt::join(incidentIds, ","))));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                const std::optional<utils::TimePoint> day =
                    utils::fromTm(rows->getDateTime(0), false);
                const auto count = static_cast<std::int32_t>(rows->getInt64(1));
                // The gap before the row's day, but never past the window: a day far ahead
                // (year 9999) would otherwise add millions of zero days.
                while (day && cursor < *day && cursor < end) {
                    advance(0);
                }
                // The window is full, so neither this row nor the ones after it can have a place
                // in it. Without the break, the count would be added as a 31st day.
                if (cursor >= end) {
                    break;
                }
                advance(count);
            }
        }
        // Fills the days after the last row. When there were no ids or no rows, this loop produces
        // the whole window of zeros.
        while (cursor < end) {
            advance(0);
        }
        for (const auto& [day, count] : window) {
            days->push_back({count, incidentTimelineDay(day)});
        }
        return true;
    });
}

// Gives the id from the first row of the statement for this user. Without a row the lambda returns
// false and *incidentId keeps its old value, so test the result before using the id.
bool DataAccess::getCurrentIncidentId(const da::UserUuid& user, int* incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_CURRENT_INCIDENT_ID));
        setUuidParameter(statement, 0, user.value(), true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *incidentId = rows->getInt(0);
        return true;
    });
}

// Reads one incident in full through the kIncidentColumns table. If there is no such incident, it
// returns false and leaves *incident as it was. Each reader assigns its field instead of
// appending, so a retried attempt simply overwrites what an earlier one wrote.
bool DataAccess::getIncident(int incidentId, da::Incident* incident) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT));
        // The statement has two separate places for the language, so the same value is bound twice
        // and the incident id comes third, at index 2.
        statement->setInt(0, static_cast<std::int32_t>(language));
        statement->setInt(1, static_cast<std::int32_t>(language));
        statement->setInt(2, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        int column = 0;
        for (const IncidentColumnReader read : kIncidentColumns) {
            read(rows.get(), column++, *incident);
        }
        return true;
    });
}

// A light alternative to getIncident when only the status matters. An unknown id returns false and
// leaves the status argument unchanged.
bool DataAccess::getIncidentStatus(int incidentId, incidents::IncidentStatus& status) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_STATUS));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        status = static_cast<incidents::IncidentStatus>(rows->getInt(0));
        return true;
    });
}

// Shared body of the id list reads, for statements without parameters whose first column is the
// id. Ids are appended to the vector, and an empty result is a success. The guard is made before
// the first attempt and lives until the call returns; its retry hook removes the ids of a failed
// attempt, which would otherwise appear twice.
bool DataAccess::readIncidentIdList(ESqlStatement id, std::vector<int>* incidentIds) {
    const da::SqlSizeGuard guard(incidentIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(id));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                incidentIds->push_back(rows->getInt(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getIncidentIds(std::vector<int>* incidentIds) {
    return readIncidentIdList(ESqlStatement::GET_INCIDENT_IDS, incidentIds);
}

bool DataAccess::getIncidentsToAutoClose(std::vector<int>* incidentIds) {
    // Which incidents are due is the statement's choice alone.
    return readIncidentIdList(ESqlStatement::GET_INCIDENTS_TO_AUTO_CLOSE, incidentIds);
}

// Replaces the caller's list with the open incidents. Rows are gathered in a local list and moved
// out only after the last one, so an attempt that fails midway leaves the caller's vector alone
// and no retry guard is needed.
bool DataAccess::getFreshOpenIncidents(std::vector<zoa::Incident>* incidents) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_OPEN_INCIDENTS_FOR_NORV_BASTION));
        std::vector<zoa::Incident> list;
        // The row count is only a hint for the reservation: an unknown count reserves 256 places,
        // and the list still grows if more rows come.
        if (rows != nullptr) {
            list.reserve(rows->getRowCount().value_or(kIncidentListReserve));
        }
        while (!resultSetAtEnd(rows)) {
            zoa::Incident incident;
            incident.id = rows->getInt(0);
            incident.text1 = rows->getString(1);
            incident.text2 = rows->getString(2);
            incident.text3 = rows->getString(3);
            incident.value = rows->getInt(4);
            // A date that does not convert becomes the epoch, so one bad date does not drop the
            // incident from the list.
            incident.time = utils::fromTm(rows->getDateTime(5), false).value_or(utils::TimePoint{});
            incident.uuid = getUuidColumn(rows, 6);
            list.push_back(std::move(incident));
        }
        *incidents = std::move(list);
        return true;
    });
}

// Replaces the caller's vector, like getFreshOpenIncidents, whereas the id list reads append. An
// incident without computers, or an unknown id, gives an empty list and true.
bool DataAccess::getIncidentMachines(int incidentId, std::vector<da::NodeUuid>* machines) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_MACHINES));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        std::vector<da::NodeUuid> list;
        if (rows != nullptr) {
            list.reserve(rows->getRowCount().value_or(kIncidentListReserve));
        }
        while (!resultSetAtEnd(rows)) {
            list.emplace_back(getUuidColumn(rows, 0));
        }
        *machines = std::move(list);
        return true;
    });
}

// Common path of the single-field updates: prepare the statement, let the caller bind its
// parameters, execute, then add one audit record. The bind callback runs again on each attempt, so
// it must only set parameters and have no other effect. True means that the statement ran, not
// that the incident exists. Retrying and handling the collected records are left to
// retrySqlCallWithAudit.
bool DataAccess::updateIncidentField(int incidentId, ESqlStatement id,
                                     const std::function<void(dbc::PreparedStatement*)>& bind,
                                     ah::ActionHistoryOperation operation,
                                     const std::string& detail, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(id));
            bind(statement.get());
            // Recorded whatever the row count: the change was asked for.
            statement->executeUpdate();
            // The context is read only inside this branch. With the audit on it must not be null,
            // since the record takes the user from it.
            if (!incidentAuditSuppressed) {
                records->push_back(
                    incidentFieldAuditRecord(incidentId, operation, context, detail));
            }
            return true;
        },
        context);
}

// The parameter order differs between these updates: here the new value comes first and the flag
// second, while severity, name and description bind the flag first. The audit detail is the
// assignee's uuid as text.
bool DataAccess::updateIncidentAssignee(int incidentId, const da::UserUuid& assignee, bool flag,
                                        audit_log::IAuditContext* context) {
    return updateIncidentField(
        incidentId, ESqlStatement::UPDATE_INCIDENT_ASSIGNEE,
        [&](dbc::PreparedStatement* statement) {
            setUuidParameter(statement, 0, assignee.value(), true);
            statement->setBoolean(1, flag);
            statement->setInt(2, incidentId);
        },
        kIncidentAssigneeChanged, boost::uuids::to_string(assignee.value()), context);
}

// Updates status and reason together. The statement takes six parameters, and the reason is
// written even when absent, as NULL, so a reason left from an earlier status does not survive the
// change.
bool DataAccess::updateIncidentStatus(
    int incidentId, incidents::IncidentStatus status,
    const boost::optional<incidents::IncidentStatusReason>& reason, bool flag,
    audit_log::IAuditContext* context) {
    const auto number = static_cast<std::int32_t>(status);
    // The detail is the status number, followed by a comma and the reason number if there is one:
    // status 1 with reason 3 gives "1,3", and status 1 alone gives "1".
    const std::string detail = fmt::format(
        "{}{}", number, reason ? fmt::format(",{}", static_cast<std::int32_t>(*reason)) : "");
    return updateIncidentField(
        incidentId, ESqlStatement::UPDATE_INCIDENT_STATUS,
        [&](dbc::PreparedStatement* statement) {
            statement->setInt(0, number);
            statement->setBoolean(1, flag);
            // The statement gets the tests for status 0 and status 1 as separate booleans next to
            // the number. Status 1 binds false and true, and status 2 or higher binds false for
            // both. If the status numbers change, these two comparisons must change too.
            statement->setBoolean(2, number == 0);
            statement->setBoolean(3, number == 1);
            if (reason) {
                statement->setInt(4, static_cast<std::int32_t>(*reason));
            } else {
                statement->setNull(4);
            }
            statement->setInt(5, incidentId);
        },
        kIncidentStatusChanged, detail, context);
}

// Binds the flag before the number, unlike updateIncidentStatus. The audit detail is the bare
// severity number, for instance "2".
bool DataAccess::updateIncidentSeverity(int incidentId, incidents::IncidentSeverity severity,
                                        bool flag, audit_log::IAuditContext* context) {
    const auto number = static_cast<std::int32_t>(severity);
    return updateIncidentField(
        incidentId, ESqlStatement::UPDATE_INCIDENT_SEVERITY,
        [&](dbc::PreparedStatement* statement) {
            statement->setBoolean(0, flag);
            statement->setInt(1, number);
            statement->setInt(2, incidentId);
        },
        kIncidentSeverityChanged, std::to_string(number), context);
}

// The new name is both the bound value and the audit detail, so the record shows what the name
// became but not what it was.
bool DataAccess::updateIncidentName(int incidentId, const std::string& name, bool flag,
                                    audit_log::IAuditContext* context) {
    return updateIncidentField(
        incidentId, ESqlStatement::UPDATE_INCIDENT_NAME,
        [&](dbc::PreparedStatement* statement) {
            statement->setBoolean(0, flag);
            statement->setString(1, name);
            statement->setInt(2, incidentId);
        },
        kIncidentFieldEdited, name, context);
}

// Same binding as updateIncidentName with a different statement. The whole description goes into
// the audit record, however long it is.
bool DataAccess::updateIncidentDescription(int incidentId, const std::string& description,
                                           bool flag, audit_log::IAuditContext* context) {
    return updateIncidentField(
        incidentId, ESqlStatement::UPDATE_INCIDENT_DESCRIPTION,
        [&](dbc::PreparedStatement* statement) {
            statement->setBoolean(0, flag);
            statement->setString(1, description);
            statement->setInt(2, incidentId);
        },
        kIncidentFieldEdited, description, context);
}

// Inserts the incident, fetches its new id and audits the creation. Unlike the field updates, it
// needs a context even when the audit is suppressed, because the user is also bound as the author.
bool DataAccess::insertNewIncidentFromRuleAction(
    const std::wstring& name, const std::string& description,
    const rules::RecommendedActionsLocalized& recommendedActions,
    incidents::IncidentSeverity severity, int* incidentId, const da::SystemTimePoint& time,
    audit_log::IAuditContext* context, int value) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(
                    ESqlStatement::INSERT_NEW_INCIDENT_FROM_RULE_ACTION));
            statement->setWString(0, name);
            statement->setString(1, description);
            statement->setString(2, recommendedActions.text);
            setUuidParameter(statement, 3, recommendedActions.uuid, true);
            statement->setInt(4, static_cast<std::int32_t>(severity));
            // The rule's author is always stored as 16 bytes, the nil user included.
            setUuidParameter(statement, 5, context->getUserUuid(), false);
            setTimePointParameter(statement.get(), 6, time, false);
            statement->setInt(7, value);
            statement->executeUpdate();
            // Has to run on the same connection, right after the insert, since the last insert id
            // belongs to the connection. The audit record below needs the id, so it can't be built
            // earlier.
            const bool ok = connection->getLastInsertId(incidentId);
            if (!incidentAuditSuppressed) {
                // If the id could not be fetched, the record is still added, marked as failed, and
                // the method's lambda returns false. There is no detail text for a creation.
                records->push_back(ah::ActionHistoryRecord(
                    *incidentId, static_cast<std::uint32_t>(DatabaseObjectType::Incident),
                    kIncidentRuleCreated, ok ? 0 : ah::kActionHistoryFailed, context->getUserUuid(),
                    std::nullopt));
            }
            return ok;
        },
        context);
}
