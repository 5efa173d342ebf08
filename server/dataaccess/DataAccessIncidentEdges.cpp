// The stored form of incident graphs beside their objects: the edges (one at a time or through
// a bulk data file), the extra nodes' texts, the nodes and edges published by uuid, single-edge
// checks and removal, and the graph of objects and edges that are stored under no incident.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The edge table's columns in the order the bulk rows hold them; alarmId is the detection the
// edge stands for, which the graph statements read.
constexpr const char* kIncidentEdgeBulkColumns =
    "incidentId,sourceType,sourceId,targetType,targetId,alarmId,edgeUuid";
// Must list the columns in the order in which getIncidentGraphWithoutStoring writes its object
// rows; the loader gets the names and the data separately, so a swap in just one place would put
// values into the wrong columns.
constexpr const char* kIncidentObjectBulkColumns =
    "incidentId,objectId,objectType,timestamp,isOrigin,nodeUuid";
// Passed along with each null written for a uuid column, both for edges and for objects.
constexpr std::int32_t kIncidentBulkBinaryTypeCode = 6;
// Objects and edges that belong to no stored incident go under this id.
constexpr int kUnstoredIncidentId = -1;
// The type number combined with an incident's id to form its uuid. Public nodes and public edges
// both use it, so that they name the same incident by the same uuid.
constexpr std::uint8_t kIncidentUuidType = 13;

// Writes one row per edge, in the order of kIncidentEdgeBulkColumns. The incident id comes from
// the argument for each row, which lets the same code serve a stored incident and the unstored
// graph. Ids of the two ends take 8 bytes; the incident id, the types and the alarm id take 4.
void writeIncidentEdgeRows(SqlBulkSerializer* serializer, int incidentId,
                           const std::vector<da::IncidentEdge>& edges) {
    for (const da::IncidentEdge& edge : edges) {
        serializer->writeInteger(incidentId, 4, false);
        serializer->writeInteger(static_cast<std::int32_t>(edge.sourceType), 4, false);
        serializer->writeInteger(edge.sourceId, 8, false);
        serializer->writeInteger(static_cast<std::int32_t>(edge.targetType), 4, false);
        serializer->writeInteger(edge.targetId, 8, false);
        serializer->writeInteger(edge.alarmId, 4, false);
        // An edge whose uuid is not known gets none: a made-up value would join it to others.
        if (edge.edgeUuid) {
            serializer->writeBytes(edge.edgeUuid->data, edge.edgeUuid->size());
        } else {
            // The null still has to be written: the row must have all seven fields for the columns
            // to line up.
            serializer->writeNull(kIncidentBulkBinaryTypeCode);
        }
        serializer->endRow();
    }
}

// Falls back to the current time when the timestamp does not convert, so an object row always
// carries a time. Two such objects may differ slightly, as the clock is read for each.
utils::TimePoint incidentObjectTime(const std::tm& timestamp) {
    if (const std::optional<utils::TimePoint> time = utils::fromTm(timestamp, false)) {
        return *time;
    }
    return utils::systemNow();
}

// The text is the usual 36-character form with hyphens and lower-case hex digits.
std::string incidentNodeUuidText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

}  // namespace

// Gives true only when a row was added and its new id could be read. nodeId is not written when
// the insert adds no row.
bool DataAccess::insertIncidentExtraNode(const da::IncidentExtraNode& node, long long* nodeId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_INCIDENT_EXTRA_NODE));
        statement->setInt(0, node.incidentId);
        statement->setString(1, node.data);
        if (statement->executeUpdate() == 0) {
            return false;
        }
        // Asked on the connection that ran the insert, directly after it, so that the id belongs
        // to this row and not to another insert.
        return connection->getLastInsertId(nodeId);
    });
}

// True means at least one row was removed. An incident that had no extra nodes gives false, so
// false alone does not show that the statement failed.
bool DataAccess::removeIncidentExtraNodes(int incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::REMOVE_INCIDENT_EXTRA_NODES));
        statement->setInt64(0, incidentId);
        return statement->executeUpdate() > 0;
    });
}

// Leaves the node as it was when the id has no row; otherwise it sets the incident id and the
// text.
bool DataAccess::getIncidentExtraNode(long long nodeId, da::IncidentExtraNode* node) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_EXTRA_NODE));
        statement->setInt64(0, nodeId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        node->incidentId = rows->getInt(0);
        node->data = rows->getString(1);
        return true;
    });
}

// The uuid stored is the argument; edge.edgeUuid is not looked at. The number of rows added is not
// checked either, so true means the statement ran, not that a new row exists.
bool DataAccess::insertIncidentEdge(int incidentId, const boost::uuids::uuid& edgeUuid,
                                    const da::IncidentEdge& edge) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_INCIDENT_EDGE));
        statement->setInt(0, incidentId);
        statement->setInt(1, static_cast<std::int32_t>(edge.sourceType));
        statement->setInt64(2, edge.sourceId);
        statement->setInt(3, static_cast<std::int32_t>(edge.targetType));
        statement->setInt64(4, edge.targetId);
        statement->setInt(5, edge.alarmId);
        setUuidParameter(statement, 6, edgeUuid, true);
        // The incident, both types and both ids are bound a second time at positions 7 to 11
        // because the parameters are positional. A change to positions 0 to 4 must be repeated
        // here; the alarm id and the uuid, at 5 and 6, occur just once.
        statement->setInt(7, incidentId);
        statement->setInt(8, static_cast<std::int32_t>(edge.sourceType));
        statement->setInt64(9, edge.sourceId);
        statement->setInt(10, static_cast<std::int32_t>(edge.targetType));
        statement->setInt64(11, edge.targetId);
        statement->executeUpdate();
        return true;
    });
}

// The new uuid is generated before the retried call starts, so repeated attempts all write the
// same one.
bool DataAccess::insertIncidentEdge(int incidentId, const da::IncidentEdge& edge) {
    return insertIncidentEdge(incidentId, utils::generateUuid(), edge);
}

// Like the removal of extra nodes, this gives false when the incident had no edges to remove.
bool DataAccess::removeIncidentEdges(int incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::REMOVE_INCIDENT_EDGES));
        statement->setInt(0, incidentId);
        return statement->executeUpdate() > 0;
    });
}

// Appends to what the vector already holds instead of clearing it. Only the ends and the alarm id
// are read; edgeUuid is not set on the edges returned here.
bool DataAccess::getIncidentEdges(int incidentId, std::vector<da::IncidentEdge>* edges) {
    // Created before the first attempt, while the vector still has its original size; its hook
    // goes to retrySqlCall because rows from a broken attempt would otherwise stay in front of
    // those of the next.
    const da::SqlSizeGuard guard(edges);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_EDGES));
            statement->setInt(0, incidentId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::IncidentEdge edge;
                edge.sourceType = static_cast<DatabaseObjectType>(rows->getInt(0));
                edge.sourceId = rows->getInt64(1);
                edge.targetType = static_cast<DatabaseObjectType>(rows->getInt(2));
                edge.targetId = rows->getInt64(3);
                edge.alarmId = rows->getInt(4);
                edges->push_back(std::move(edge));
            }
            return true;
        },
        guard.onRetry());
}

// Replaces the content of the vector with the incident's nodes, each with a label whose source
// depends on the object type. The numeric types and the list of extra-node types are formatted
// into the statement, so the query and the branches below work from the same type values.
bool DataAccess::getIncidentGraphPublicNodes(int incidentId,
                                             std::vector<da::IncidentGraphPublicNode>* nodes) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_INCIDENT_GRAPH_NODES,
                                joinDecimalIds(da::kIncidentExtraNodeObjectTypes),
                                static_cast<std::int32_t>(DatabaseObjectType::Computer),
                                static_cast<std::int32_t>(DatabaseObjectType::Alarm)));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Inside the retried part and after the query, so an attempt whose query throws leaves the
        // caller's earlier nodes in place.
        nodes->clear();
        while (!resultSetAtEnd(rows)) {
            da::IncidentGraphPublicNode node;
            node.uuid = getUuidColumn(rows, 0);
            // The id is widened as a signed number before it becomes unsigned: 42 stays 42, while
            // -1 becomes 18446744073709551615. The public edges use the same conversion, which
            // keeps the two uuids equal.
            node.incidentUuid = utils::uuidFromNumber(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(rows->getInt(1))),
                kIncidentUuidType);
            const long long objectId = rows->getInt64(2);
            node.objectType = static_cast<DatabaseObjectType>(rows->getInt(3));
            node.isOrigin = rows->getBoolean(4);
            // Extra nodes are labelled with the text in column 6, computers with the uuid in
            // column 5. Everything else, alarms included, gets a uuid made from its object id and
            // its type number, so equal ids of different types are kept apart by the type.
            if (da::isIncidentExtraNodeObjectType(node.objectType)) {
                node.label = rows->getString(6);
            } else if (node.objectType == DatabaseObjectType::Computer) {
                node.label = incidentNodeUuidText(getUuidColumn(rows, 5));
            } else {
                node.label = incidentNodeUuidText(
                    utils::uuidFromNumber(static_cast<std::uint64_t>(objectId),
                                          static_cast<std::uint8_t>(node.objectType)));
            }
            nodes->push_back(std::move(node));
        }
        return true;
    });
}

// The query gives one row per edge and detection, and this folds them into one entry per edge
// uuid. Three rows (E1, A), (E1, B), (E2, C) become E1 with detections A and B, and E2 with C.
bool DataAccess::getIncidentGraphPublicEdges(int incidentId, da::IncidentGraphPublicEdges* edges) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_GRAPH_EDGES));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Emptied per attempt: a retried read starts again from the first row.
        edges->clear();
        std::unordered_map<boost::uuids::uuid, std::vector<boost::uuids::uuid>,
                           boost::hash<boost::uuids::uuid>>
            detections;
        while (!resultSetAtEnd(rows)) {
            const boost::uuids::uuid edgeUuid = getUuidColumn(rows, 0);
            // The first row of an edge settles its incident and its two nodes; later rows with the
            // same uuid only add a detection.
            if (edges->find(edgeUuid) == edges->end()) {
                da::IncidentGraphPublicEdge edge;
                edge.uuid = edgeUuid;
                edge.incidentUuid = utils::uuidFromNumber(
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(rows->getInt(1))),
                    kIncidentUuidType);
                edge.fromNodeUuid = getUuidColumn(rows, 3);
                edge.toNodeUuid = getUuidColumn(rows, 4);
                edges->emplace(edgeUuid, std::move(edge));
            }
            // Runs for each row, the first one of an edge included. Detections are not compared,
            // so one that appears in two rows is listed twice.
            detections[edgeUuid].push_back(getUuidColumn(rows, 2));
        }
        // Each uuid collected here already has its entry from the loop above, so the lookup by key
        // finds it and does not create an empty edge.
        for (auto& [uuid, list] : detections) {
            (*edges)[uuid].detectionUuids = std::move(list);
        }
        return true;
    });
}

// No row and a false value in the first column give the same answer. The row has to be reached
// first, so the order of the two tests matters.
bool DataAccess::checkIfIncidentEdgeExists(int incidentId, const boost::uuids::uuid& edgeUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::CHECK_INCIDENT_GRAPH_EDGE_EXISTS));
        statement->setInt(0, incidentId);
        setUuidParameter(statement, 1, edgeUuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        return !resultSetAtEnd(rows) && rows->getBoolean(0);
    });
}

// Turns a published node uuid back into the object id and type it stands for within the incident.
// Without a match the result is false and neither output is written.
bool DataAccess::getIncidentNodeIdAndTypeByUuid(int incidentId, long long* objectId,
                                                DatabaseObjectType* objectType,
                                                const boost::uuids::uuid& nodeUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::GET_INCIDENT_GRAPH_OBJECT_BY_NODE_UUID));
        statement->setInt(0, incidentId);
        setUuidParameter(statement, 1, nodeUuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *objectId = rows->getInt64(0);
        *objectType = static_cast<DatabaseObjectType>(rows->getInt(1));
        return true;
    });
}

// True even when no edge had this uuid, unlike removeIncidentEdges, which wants at least one row
// removed. A caller that needs to know whether the edge was there has to ask
// checkIfIncidentEdgeExists first.
bool DataAccess::removeIncidentGraphEdge(int incidentId, const boost::uuids::uuid& edgeUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::REMOVE_INCIDENT_GRAPH_EDGE));
        statement->setInt(0, incidentId);
        setUuidParameter(statement, 1, edgeUuid, true);
        statement->executeUpdate();
        return true;
    });
}

// The id and the type are asked for together, because an object id names an object only within its
// type.
bool DataAccess::incidentHasObject(int incidentId, long long objectId,
                                   DatabaseObjectType objectType) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::CHECK_INCIDENT_OBJECT_EXISTS));
        statement->setInt(0, incidentId);
        statement->setInt64(1, objectId);
        statement->setInt(2, static_cast<std::int32_t>(objectType));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        return !resultSetAtEnd(rows) && rows->getBoolean(0);
    });
}

bool DataAccess::bulkInsertIncidentEdges(int incidentId,
                                         const std::vector<da::IncidentEdge>& edges) {
    // Written once, before any database work: a retried transaction loads the same file.
    SqlBulkLoader loader(statementsHandler, configurationManager);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        writeIncidentEdgeRows(serializer, incidentId, edges);
        return true;
    });
    retrySqlTransaction([&](dbc::Connection* connection) {
        // The row count passed is the number of edges, which matches the file because
        // writeIncidentEdgeRows writes one row for each. The loader is captured by reference and
        // has to outlive all attempts.
        loader.loadIntoTable(connection, "incident_edges", 1, edges.size(),
                             kIncidentEdgeBulkColumns);
        return true;
    });
    return true;
}

// Builds the graph from the caller's objects and edges without touching the incident tables: both
// go to data files, from there into temporary tables, and the ordinary graph statement then runs
// on those tables. The files are written once, while the tables are made anew in each attempt.
bool DataAccess::getIncidentGraphWithoutStoring(
    const std::vector<da::IncidentRelatedObject>& objects,
    const std::vector<da::IncidentEdge>& edges, da::IncidentGraph* graph) {
    SqlBulkLoader objectLoader(statementsHandler, configurationManager);
    objectLoader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const da::IncidentRelatedObject& object : objects) {
            // Each object row carries the same placeholder incident id as the edge rows, and the
            // graph statement is later asked for that id; with different values the query would
            // not find them together.
            serializer->writeInteger(kUnstoredIncidentId, 4, false);
            serializer->writeInteger(object.objectId, 8, false);
            serializer->writeInteger(static_cast<std::int32_t>(object.objectType), 4, false);
            // Sets the value that the next call writes, so the two calls must stay together and in
            // this order.
            serializer->setDateTime(incidentObjectTime(object.timestamp));
            serializer->writeDateTime(false);
            serializer->writeInteger(object.isOrigin ? 1 : 0, 4, false);
            // The node uuid is left null, but the field is still written to give the row its six
            // columns.
            serializer->writeNull(kIncidentBulkBinaryTypeCode);
            serializer->endRow();
        }
        return true;
    });
    SqlBulkLoader edgeLoader(statementsHandler, configurationManager);
    edgeLoader.writeDataFile([&](SqlBulkSerializer* serializer) {
        writeIncidentEdgeRows(serializer, kUnstoredIncidentId, edges);
        return true;
    });
    // Covers both vectors of the graph, since an attempt may have added nodes and edges before it
    // breaks off.
    const da::SqlSizeGuard guard(&graph->nodes, &graph->edges);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The column definitions come from the statements handler, so the temporary tables are
            // described by the same kind of text as the other statements and not spelled out here.
            const std::string objectColumns =
                statementsHandler->getStatement(ESqlStatement::INCIDENTS_OBJECTS_TABLE_COLUMNS)
                    .text;
            const std::string edgeColumns =
                statementsHandler->getStatement(ESqlStatement::INCIDENTS_EDGES_TABLE_COLUMNS).text;
            // The graph statement reads the objects twice in one query: a temporary table
            // cannot be opened twice there, so the objects come in two tables.
            const std::unique_ptr<TemporaryTable> objectTable =
                createTemporaryTable(log(), objectColumns, statementsHandler, connection,
                                     "incident_objects_kyr_temporary", true);
            const std::unique_ptr<TemporaryTable> objectCopy =
                createTemporaryTable(log(), objectColumns, statementsHandler, connection,
                                     "incident_objects_kyr_temporary_copy", true);
            // All three tables are held until the attempt ends, because the query below refers to
            // them by name. They are created on the connection that loads and reads them, as a
            // temporary table is visible only to its own connection.
            const std::unique_ptr<TemporaryTable> edgeTable =
                createTemporaryTable(log(), edgeColumns, statementsHandler, connection,
                                     "incident_edges_kyr_temporary", true);
            objectLoader.loadIntoTable(connection, objectTable->name(), 1, objects.size(),
                                       kIncidentObjectBulkColumns);
            // The same data file is loaded a second time, so the copy holds exactly the rows of
            // the first table.
            objectLoader.loadIntoTable(connection, objectCopy->name(), 1, objects.size(),
                                       kIncidentObjectBulkColumns);
            edgeLoader.loadIntoTable(connection, edgeTable->name(), 1, edges.size(),
                                     kIncidentEdgeBulkColumns);
            // The names fill the statement in the order objects, edges, copy of the objects. They
            // are part of the text because a table name cannot be a bound parameter.
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    formatStatement(statementsHandler, ESqlStatement::GET_INCIDENT_GRAPH,
                                    objectTable->name(), edgeTable->name(), objectCopy->name()));
            statement->setInt(0, kUnstoredIncidentId);
            statement->setInt(1, excludesRemovedMachines() ? 1 : 0);
            // The result set is a temporary that lives until the end of this full expression, so
            // the raw pointer stays valid while the rows are read. readIncidentGraphRows must not
            // keep it.
            readIncidentGraphRows(statement->executeQuery().get(), graph);
            return true;
        },
        guard.onRetry());
}
