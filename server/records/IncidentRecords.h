#pragma once
// The server's incident records: the incident, its graph (nodes nested to any depth, edges with
// their detections, object references), the stored edges, the objects linked to an incident,
// incident counts per author, the closed-announcement record, and the JSON writer of the
// console users (WebConsoleUserEx). Plain values, each with its JSON writer; the incident's
// two forms come from IncidentRecords.def.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The public edges are held by uuid in a map hashed with boost::hash (IDataAccess.h).
#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/WebConsoleUserEx.h"
#include "server/records/RecordConventions.h"

class ISerializer;

namespace incidents {

// The console's codes, stored and written as their numbers.
enum class IncidentStatus : std::int32_t {};
enum class IncidentSeverity : std::int32_t {};
enum class IncidentStatusReason : std::int32_t {};

}  // namespace incidents

namespace rules {

// The recommended actions a new incident starts with, and the uuid of the text they came from;
// a nil uuid means none.
struct RecommendedActionsLocalized {
    std::string text;
    boost::uuids::uuid uuid{};
};

}  // namespace rules

namespace da {

// A console user by identity and display name. JSON {"uuid", "name"}; a nil UUID (nobody) is
// written as the nil text, not null.
struct UserReference {
    utils::uuidtags::TypedUuid<utils::uuidtags::UserTag> uuid;
    std::string name;

    friend bool operator==(const UserReference&, const UserReference&) = default;
};

// An incident. The full form writes every member of IncidentRecords.def, the short form all but
// "tagsArray"; both write "tags".
struct Incident {
    std::int32_t id = 0;
    std::string name;
    std::string description;
    std::string recommendedActions;
    incidents::IncidentStatus status{};
    incidents::IncidentSeverity severity{};
    bool investigatedByNorv = false;
    UserReference author;
    UserReference assignee;
    std::uint64_t modulesCount = 0;
    std::uint64_t computersCount = 0;
    std::uint64_t alarmsCount = 0;
    std::uint64_t processesCount = 0;
    std::vector<LocalizedName> tags;
    std::int32_t accessGroup = 0;
    std::string accessGroupPath;
    std::tm creationTime{};
    // Kept for the data layer's own use: neither written nor compared.
    std::tm lastUpdateTime{};
    std::optional<std::tm> optionalTimeA;
    std::optional<std::tm> optionalTimeB;
    bool supportsAiChatbot = false;
    std::optional<incidents::IncidentStatusReason> statusReason;

    // The written members, times by their calendar fields.
    friend bool operator==(const Incident& a, const Incident& b);
};

// An object of an incident's graph; also the key of the data layer's sets of graph objects.
// JSON "id", "type", "isGroup" (true, false or null).
struct IncidentGraphObjectRef {
    std::int64_t id = 0;
    DatabaseObjectType type{};
    std::optional<bool> isGroup;

    friend bool operator==(const IncidentGraphObjectRef&, const IncidentGraphObjectRef&) = default;
};

// JSON "object", "riskScore", "highestSeverityScore", "label", "sourceNode", "associatedNodes"
// (the nested nodes, each in the same form).
struct IncidentGraphNode {
    IncidentGraphObjectRef object;
    std::uint64_t riskScore = 0;
    std::uint64_t highestSeverityScore = 0;
    std::string label;
    bool sourceNode = false;
    std::vector<IncidentGraphNode> associatedNodes;

    friend bool operator==(const IncidentGraphNode&, const IncidentGraphNode&) = default;
};

// A detection on an edge. JSON {"id", "severityScore"}.
struct IncidentGraphDetection {
    std::int32_t id = 0;
    std::uint64_t severityScore = 0;

    friend bool operator==(const IncidentGraphDetection&, const IncidentGraphDetection&) = default;
};

// JSON "source", "target", "highestSeverityScore", "riskScore", "detections".
struct IncidentGraphEdge {
    IncidentGraphObjectRef source;
    IncidentGraphObjectRef target;
    std::uint64_t highestSeverityScore = 0;
    std::uint64_t riskScore = 0;
    std::vector<IncidentGraphDetection> detections;

    friend bool operator==(const IncidentGraphEdge&, const IncidentGraphEdge&) = default;
};

// JSON "nodes", "edges".
struct IncidentGraph {
    std::vector<IncidentGraphNode> nodes;
    std::vector<IncidentGraphEdge> edges;

    friend bool operator==(const IncidentGraph&, const IncidentGraph&) = default;
};

// A public edge of an incident's graph, as the outside sees it: every id a uuid. JSON "uuid",
// "incidentUuid", "detectionUuids", "fromNodeUuid", "toNodeUuid".
struct IncidentGraphPublicEdge {
    boost::uuids::uuid uuid{};
    boost::uuids::uuid incidentUuid{};
    std::vector<boost::uuids::uuid> detectionUuids;
    boost::uuids::uuid fromNodeUuid{};
    boost::uuids::uuid toNodeUuid{};

    friend bool operator==(const IncidentGraphPublicEdge&,
                           const IncidentGraphPublicEdge&) = default;
};

// One stored row of an incident's graph: a directed edge between two objects and the detection
// it stands for; the rows of one edge share its uuid. No JSON form.
struct IncidentEdge {
    DatabaseObjectType sourceType{};
    std::int64_t sourceId = 0;
    DatabaseObjectType targetType{};
    std::int64_t targetId = 0;
    std::optional<boost::uuids::uuid> edgeUuid;
    std::int32_t alarmId = 0;

    friend bool operator==(const IncidentEdge&, const IncidentEdge&) = default;
};

// A node of an incident's graph that is no database object, and its text. No JSON form.
struct IncidentExtraNode {
    std::int32_t incidentId = 0;
    std::string data;
};

// A node of an incident's graph as the outside sees it: the incident by its uuid, and a label
// that is the node's text (extra nodes) or the uuid of its object. No JSON form.
struct IncidentGraphPublicNode {
    boost::uuids::uuid uuid{};
    boost::uuids::uuid incidentUuid{};
    DatabaseObjectType objectType{};
    std::string label;
    bool isOrigin = false;

    friend bool operator==(const IncidentGraphPublicNode&,
                           const IncidentGraphPublicNode&) = default;
};

// The key of the data layer's set of public edges: the two ends, each as a pair of an object
// type and an object id (type 255 and id -1 when unset), directed from `from` to `to`, with the
// uuid of the first edge seen between them. The uuid takes no part in equality or hash, so a
// set holds each pair once. No JSON form.
struct IncidentEdgeFamily {
    std::pair<std::int32_t, std::int64_t> from{255, -1};
    std::pair<std::int32_t, std::int64_t> to{255, -1};
    std::optional<boost::uuids::uuid> edgeUuid;

    friend bool operator==(const IncidentEdgeFamily& a, const IncidentEdgeFamily& b) {
        return a.from == b.from && a.to == b.to;
    }
};

// The object types of the incident graph's extra nodes (nodes that are no database objects),
// in the order the graph's statements list them.
inline constexpr std::int32_t kIncidentExtraNodeObjectTypes[] = {9, 19, 20, 22, 21, 23, 18, 17};

constexpr bool isIncidentExtraNodeObjectType(DatabaseObjectType type) {
    for (const std::int32_t extra : kIncidentExtraNodeObjectTypes) {
        if (static_cast<std::int32_t>(type) == extra) {
            return true;
        }
    }
    return false;
}

// An object linked to an incident; isOrigin: the incident started there. JSON "objectId",
// "objectType", "timestamp", "isOrigin".
struct IncidentRelatedObject {
    std::int64_t objectId = 0;
    DatabaseObjectType objectType{};
    std::tm timestamp{};
    bool isOrigin = false;

    // The timestamp by its calendar fields.
    friend bool operator==(const IncidentRelatedObject& a, const IncidentRelatedObject& b);
};

// JSON "name", "count", "uuid".
struct IncidentCountByAuthor {
    std::string name;
    std::int32_t count = 0;
    boost::uuids::uuid uuid{};
};

// An announcement a user closed. JSON "userUuid", "publicId".
struct Announcement {
    boost::uuids::uuid userUuid{};
    boost::uuids::uuid publicId{};
};

}  // namespace da

namespace zoa {

// An open incident as the management console's feed takes it. The three texts, the number and
// the time are the feed's own columns, in its order; `items` is not filled by the data layer.
struct Incident {
    std::int32_t id = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    std::vector<std::string> items;
    std::int32_t value = 0;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time{};
    boost::uuids::uuid uuid{};

    friend bool operator==(const Incident&, const Incident&) = default;
};

}  // namespace zoa

namespace da {

ISerializer& operator<<(ISerializer& serializer, const UserReference& record);
ISerializer& operator<<(ISerializer& serializer, const Incident& record);
// The incident without "tagsArray".
ISerializer& writeIncidentShort(ISerializer& serializer, const Incident& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraphObjectRef& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraphNode& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraphDetection& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraphEdge& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraph& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentGraphPublicEdge& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentRelatedObject& record);
ISerializer& operator<<(ISerializer& serializer, const IncidentCountByAuthor& record);
ISerializer& operator<<(ISerializer& serializer, const Announcement& record);
// JSON "uuid", "name", "userSystemClass".
ISerializer& operator<<(ISerializer& serializer, const WebConsoleUserEx& record);

}  // namespace da

// Consistent with the records' equality.
template <>
struct std::hash<da::IncidentGraphObjectRef> {
    std::size_t operator()(const da::IncidentGraphObjectRef& object) const noexcept;
};
template <>
struct std::hash<da::IncidentEdgeFamily> {
    std::size_t operator()(const da::IncidentEdgeFamily& family) const noexcept;
};
