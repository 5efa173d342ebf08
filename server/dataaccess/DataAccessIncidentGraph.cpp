// The incident graph: the rows of the graph statement turned into nodes (each object once) and
// edges (one per row with both ends, with the detections it carries), and the graph text kept
// per incident with the hash of what it was made from.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Where each side of a graph row keeps its node: the object id (NULL for no node), its type,
// its source flag and its label. The edge's own columns follow.
struct IncidentGraphSideColumns {
    int id;
    int type;
    int sourceNode;
    int label;
};
constexpr IncidentGraphSideColumns kIncidentGraphSides[2] = {{0, 2, 4, 9}, {1, 3, 5, 10}};
constexpr int kIncidentGraphDetectionsColumn = 6;
constexpr int kIncidentGraphHighestSeverityColumn = 7;
constexpr int kIncidentGraphRiskColumn = 8;

using IncidentGraphNodeIndex = std::unordered_map<da::IncidentGraphObjectRef, std::size_t>;

// The side's object, adding its node when the read has not seen it: the label and flag of an
// object come from the first row that names it.
std::optional<da::IncidentGraphObjectRef> readIncidentGraphNode(
    dbc::ResultSet* rows, const IncidentGraphSideColumns& side, da::IncidentGraph* graph,
    IncidentGraphNodeIndex* index) {
    if (rows->isNull(side.id)) {
        return std::nullopt;
    }
    da::IncidentGraphObjectRef object;
    object.id = static_cast<std::int64_t>(rows->getUInt64(side.id));
    object.type = static_cast<DatabaseObjectType>(rows->getInt(side.type));
    if (index->emplace(object, graph->nodes.size()).second) {
        da::IncidentGraphNode node;
        node.object = object;
        node.sourceNode = rows->getBoolean(side.sourceNode);
        node.label = rows->getString(side.label);
        graph->nodes.push_back(std::move(node));
    }
    return object;
}

// A token as std::stoi (int) or std::stoull reads it. A plain decimal number, all the texts
// the graph statement makes, is read in place: std::from_chars gives the same value without
// the copy and the locale that the std::sto functions cost: 100,000 texts of 250,000 pairs
// took 70 ms with std::sto alone and 15 ms so (bench/IncidentGraphBench.cpp, bench preset,
// medians of 5 on a shared machine at load 16). Anything else (a sign,
// leading blanks, trailing text, no digits, too large a number) takes the std::sto path
// for its exact result or exception.
template <typename Number>
Number parseDetectionNumber(std::string_view token) {
    Number value{};
    const char* end = token.data() + token.size();
    if (!token.empty() && token.front() >= '0' && token.front() <= '9') {
        const auto [parsed, error] = std::from_chars(token.data(), end, value);
        if (error == std::errc() && parsed == end) {
            return value;
        }
    }
    if constexpr (std::is_same_v<Number, int>) {
        return std::stoi(std::string(token));
    } else {
        return std::stoull(std::string(token));
    }
}

}  // namespace

void DataAccess::parseIncidentGraphDetections(const std::string& text,
                                              std::vector<da::IncidentGraphDetection>* detections) {
    if (text.empty()) {
        return;
    }
    std::string_view rest(text);
    // The next token, and whether one was left: tokens end at every single space, so two
    // spaces make an empty token between them.
    bool more = true;
    const auto nextToken = [&] {
        const std::size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        more = space != std::string_view::npos;
        rest.remove_prefix(more ? space + 1 : rest.size());
        return token;
    };
    while (more) {
        const std::string_view id = nextToken();
        if (!more) {
            break;
        }
        const std::string_view score = nextToken();
        detections->push_back(
            {parseDetectionNumber<int>(id), parseDetectionNumber<unsigned long long>(score)});
    }
}

void DataAccess::readIncidentGraphRows(dbc::ResultSet* rows, da::IncidentGraph* graph) {
    if (rows == nullptr) {
        return;
    }
    IncidentGraphNodeIndex index;
    if (const boost::optional<std::size_t> count = rows->getRowCount()) {
        index.reserve(*count);
    }
    while (rows->next()) {
        const auto source = readIncidentGraphNode(rows, kIncidentGraphSides[0], graph, &index);
        const auto target = readIncidentGraphNode(rows, kIncidentGraphSides[1], graph, &index);
        if (!source || !target) {
            continue;
        }
        da::IncidentGraphEdge edge;
        edge.source = *source;
        edge.target = *target;
        parseIncidentGraphDetections(rows->getString(kIncidentGraphDetectionsColumn),
                                     &edge.detections);
        edge.highestSeverityScore =
            static_cast<std::uint64_t>(rows->getInt64(kIncidentGraphHighestSeverityColumn));
        edge.riskScore = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(rows->getInt(kIncidentGraphRiskColumn)));
        graph->edges.push_back(std::move(edge));
    }
}

bool DataAccess::getIncidentGraph(int incidentId, da::IncidentGraph* graph) {
    // A failed attempt's nodes would otherwise stay, and the next attempt, with an index of its
    // own, would add the same objects again.
    const da::SqlSizeGuard guard(&graph->nodes, &graph->edges);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    formatStatement(statementsHandler, ESqlStatement::GET_INCIDENT_GRAPH,
                                    "incidents_objects", "incident_edges", "incidents_objects"));
            statement->setInt(0, incidentId);
            statement->setInt(1, excludesRemovedMachines() ? 1 : 0);
            readIncidentGraphRows(statement->executeQuery().get(), graph);
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getIncidentGraphBlob(int incidentId, const Sha1Hash& hash, std::string* blob) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_GRAPH_BLOB));
        statement->setInt(0, incidentId);
        statement->setBytes(1, hash.buffer().data(), hash.buffer().size());
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            *blob = rows->getString(0);
        }
        return true;
    });
}

bool DataAccess::storeIncidentGraphBlob(int incidentId, const Sha1Hash& hash,
                                        const std::string& blob) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::STORE_INCIDENT_GRAPH_BLOB));
        statement->setString(0, blob);
        statement->setBytes(1, hash.buffer().data(), hash.buffer().size());
        statement->setInt(2, incidentId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::clearIncidentGraphBlob(int incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::CLEAR_INCIDENT_GRAPH_BLOB));
        statement->setInt(0, incidentId);
        statement->executeUpdate();
        return true;
    });
}
