// The objects of incidents: adding and removing them (with their edges and extra-node rows),
// listing them, and the distinct pairs of objects that public edges connect. Adding and
// removing a database object is audited on the incident (102 added, 103 removed) with the
// object as the secondary id; the graph's extra nodes are not audited.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Changes, lists and streams the objects tied to an incident. An insert or removal runs its writes
// and queues its audit record inside one retried lambda, so both belong to the same attempt.
// Listings first choose a statement, then pass a binding function to readIncidentObjectList, which
// holds the row loop and the guard against doubled rows. The two info methods read rows themselves
// and hand them to a callback or into a collection that keeps one entry per pair.
constexpr auto kIncidentObjectAdded = static_cast<ah::ActionHistoryOperation>(102);
constexpr auto kIncidentObjectRemoved = static_cast<ah::ActionHistoryOperation>(103);

// The incident is the audited object and objectId the secondary one. The object's type travels as
// decimal text in the last argument, so a type of value 5 is written as "5". The context is
// dereferenced, so it must not be null when a record is made.
ah::ActionHistoryRecord incidentObjectAuditRecord(int incidentId, long long objectId,
                                                  DatabaseObjectType objectType,
                                                  ah::ActionHistoryOperation operation,
                                                  const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(
        incidentId, objectId, static_cast<std::uint32_t>(DatabaseObjectType::Incident), operation,
        0, context->getUserUuid(), std::to_wstring(static_cast<std::int32_t>(objectType)));
}

}  // namespace

// The null test must come first, as it keeps the second operand from being evaluated without a
// configuration. The answer is then true, so removed machines are left out.
bool DataAccess::excludesRemovedMachines() const {
    // Built only for configuration work, a DataAccess has no configuration: the setting's
    // default holds.
    return configurationManager == nullptr ||
           configurationManager->getExcludeRemovedMachinesObjects();
}

// The node uuid is generated once, before the retried call begins, so repeated attempts insert the
// same uuid rather than a new one each time.
bool DataAccess::insertIncidentObject(int incidentId, long long objectId,
                                      DatabaseObjectType objectType,
                                      const da::SystemTimePoint& timestamp, bool isOrigin,
                                      audit_log::IAuditContext* auditContext) {
    return insertIncidentObject(incidentId, objectId, objectType, timestamp, isOrigin,
                                utils::generateUuid(), auditContext);
}

// Works in two steps: the insert with its audit record, then, if that succeeded, a separate
// retried call for the incident's last update. The return value speaks for the insert alone.
bool DataAccess::insertIncidentObject(int incidentId, long long objectId,
                                      DatabaseObjectType objectType,
                                      const da::SystemTimePoint& timestamp, bool isOrigin,
                                      const boost::uuids::uuid& nodeUuid,
                                      audit_log::IAuditContext* auditContext) {
    const bool inserted = retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_INCIDENT_OBJECT));
            statement->setInt(0, incidentId);
            statement->setInt64(1, objectId);
            statement->setInt(2, static_cast<std::int32_t>(objectType));
            setTimePointParameter(statement.get(), 3, timestamp, false);
            statement->setBoolean(4, isOrigin);
            setUuidParameter(statement, 5, nodeUuid, true);
            // An object the incident already has is no change and is not recorded.
            if (statement->executeUpdate() == 0) {
                return true;
            }
            // Both conditions must hold for a record: the object is no extra node of the graph,
            // and auditing of incidents is not suppressed on this DataAccess.
            if (!da::isIncidentExtraNodeObjectType(objectType) && !incidentAuditSuppressed) {
                records->push_back(incidentObjectAuditRecord(incidentId, objectId, objectType,
                                                             kIncidentObjectAdded, auditContext));
            }
            return true;
        },
        auditContext);
    // This runs outside the audited call, so a problem here does not make the insert run again.
    if (inserted) {
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_INCIDENT_LAST_UPDATE));
            statement->setInt(0, incidentId);
            statement->executeUpdate();
            return true;
        });
    }
    return inserted;
}

// Removes the object's row, then its extra-node row if it has one, then the edges that depend on
// it, and queues the audit record last, after the statements have run. An exception from any of
// them therefore leaves no record from this attempt.
bool DataAccess::removeIncidentObject(int incidentId, long long objectId,
                                      DatabaseObjectType objectType,
                                      audit_log::IAuditContext* auditContext) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const bool extraNode = da::isIncidentExtraNodeObjectType(objectType);
            const auto type = static_cast<std::int32_t>(objectType);
            {
                // The inner block releases the statement before the next one is prepared on the
                // same connection.
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(
                        statementsHandler->getStatement(ESqlStatement::REMOVE_INCIDENT_OBJECT));
                statement->setInt(0, incidentId);
                statement->setInt64(1, objectId);
                statement->setInt(2, type);
                statement->executeUpdate();
            }
            // The extra-node row is found by the object id alone, without the incident, unlike the
            // other statements here.
            if (extraNode) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(
                        statementsHandler->getStatement(ESqlStatement::REMOVE_INCIDENT_EXTRA_NODE));
                statement->setInt64(0, objectId);
                statement->executeUpdate();
            }
            // An edge carries detections, so a detection is matched against what edges carry, by
            // incident and id. Other objects go to the statement below, which also takes their
            // type.
            if (objectType == DatabaseObjectType::Alarm) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(statementsHandler->getStatement(
                        ESqlStatement::REMOVE_INCIDENT_EDGES_WITH_DETECTION));
                statement->setInt(0, incidentId);
                statement->setInt64(1, objectId);
                statement->executeUpdate();
            } else {
                // Parameters are filled by position, so the id and type that the statement
                // compares in two places are bound twice, at 1 and 2 and again at 3 and 4.
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(statementsHandler->getStatement(
                        ESqlStatement::REMOVE_INCIDENT_EDGES_WITH_OBJECT));
                statement->setInt(0, incidentId);
                statement->setInt64(1, objectId);
                statement->setInt(2, type);
                statement->setInt64(3, objectId);
                statement->setInt(4, type);
                statement->executeUpdate();
            }
            // The same rule as for additions, so an object whose adding went unrecorded as an
            // extra node is not recorded on removal either.
            if (!extraNode && !incidentAuditSuppressed) {
                records->push_back(incidentObjectAuditRecord(incidentId, objectId, objectType,
                                                             kIncidentObjectRemoved, auditContext));
            }
            return true;
        },
        auditContext);
}

// Runs a statement that yields object id, type, time and origin flag in columns 0 to 3, and
// appends one object per row. The statement is prepared anew on each attempt, so bind may be
// called several times and must give the same result each time.
bool DataAccess::readIncidentObjectList(ESqlStatement id,
                                        const std::function<void(dbc::PreparedStatement*)>& bind,
                                        std::vector<da::IncidentRelatedObject>* objects) {
    // Takes off what a failed attempt appended, so that a repeated read does not list objects
    // twice.
    const da::SqlSizeGuard guard(objects);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(id));
            bind(statement.get());
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::IncidentRelatedObject object;
                object.objectId = rows->getInt64(0);
                object.objectType = static_cast<DatabaseObjectType>(rows->getUInt(1));
                object.timestamp = rows->getDateTime(2);
                object.isOrigin = rows->getBoolean(3);
                objects->push_back(object);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getIncidentObjects(int incidentId,
                                    std::vector<da::IncidentRelatedObject>* objects) {
    return readIncidentObjectList(
        ESqlStatement::GET_INCIDENT_OBJECTS,
        [&](dbc::PreparedStatement* statement) { statement->setInt(0, incidentId); }, objects);
}

// Passing none as the limit selects a statement without a row limit; a limit of 0 is different, as
// it is bound and sent to the database.
bool DataAccess::getIncidentObjects(int incidentId, DatabaseObjectType objectType,
                                    std::vector<da::IncidentRelatedObject>* objects) {
    return getIncidentObjects(incidentId, objectType, boost::none, objects);
}

bool DataAccess::getIncidentObjects(int incidentId, DatabaseObjectType objectType,
                                    boost::optional<int> limit,
                                    std::vector<da::IncidentRelatedObject>* objects) {
    if (limit && *limit < 0) {
        // The database refuses a negative LIMIT with an SQL error; the caller's list stays.
        logFormatted(log(), ReportingLevelError,
                     "DataAccess: the objects of incident {} asked with a negative row limit ({})",
                     incidentId, *limit);
        return false;
    }
    // The setting matters only for computers; objects of other types are listed whatever it says.
    const bool excludeRemoved =
        objectType == DatabaseObjectType::Computer && excludesRemovedMachines();
    // Two yes-or-no choices lead to four statements: with or without removed machines, and with or
    // without a limit.
    ESqlStatement id = ESqlStatement::GET_INCIDENT_OBJECTS_OF_TYPE;
    if (excludeRemoved) {
        id = limit ? ESqlStatement::GET_INCIDENT_NOT_EXCLUDED_COMPUTERS_WITH_LIMIT
                   : ESqlStatement::GET_INCIDENT_NOT_EXCLUDED_COMPUTERS;
    } else if (limit) {
        id = ESqlStatement::GET_INCIDENT_OBJECTS_OF_TYPE_WITH_LIMIT;
    }
    return readIncidentObjectList(
        id,
        [&](dbc::PreparedStatement* statement) {
            // The counter starts inside the lambda because binding is repeated on a retry;
            // declared outside, it would go on from the previous attempt's positions.
            int index = 0;
            statement->setInt(index++, incidentId);
            // The statements for computers that are not excluded take no type, which moves the
            // limit forward. With a type the order is incident 0, type 1, limit 2; without it,
            // incident 0, limit 1.
            if (!excludeRemoved) {
                statement->setInt(index++, static_cast<std::int32_t>(objectType));
            }
            if (limit) {
                statement->setInt(index, *limit);
            }
        },
        objects);
}

// Hands each object over as its row is read and collects nothing, so the callback runs while the
// result set is still open. It uses the statement of the full listing but needs only the first two
// columns.
bool DataAccess::getIncidentObjectsInfo(int incidentId, da::IncidentObjectInfoCallback&& callback) {
    const da::IncidentObjectInfoCallback perObject = std::move(callback);
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_OBJECTS));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::IncidentGraphObjectRef object;
            object.id = rows->getInt64(0);
            object.type = static_cast<DatabaseObjectType>(rows->getUInt(1));
            perObject(std::move(object));
        }
        return true;
    });
}

// No size guard is needed here: rows read again by a later attempt meet pairs that are already
// held and add nothing.
bool DataAccess::getIncidentPublicEdgesInfo(int incidentId, da::IncidentEdgeFamilies* families) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_PUBLIC_EDGES_INFO));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::IncidentEdgeFamily family;
            // Each end is stored with its type before its id, the reverse of the object listings.
            // A row of 3, 50, 5, 71 gives an edge from type 3, id 50 to type 5, id 71.
            family.from = {static_cast<std::int32_t>(rows->getUInt(0)), rows->getInt64(1)};
            family.to = {static_cast<std::int32_t>(rows->getUInt(2)), rows->getInt64(3)};
            family.edgeUuid = getUuidColumn(rows, 4);
            // A pair already held keeps the uuid of its first edge.
            families->insert(std::move(family));
        }
        return true;
    });
}
