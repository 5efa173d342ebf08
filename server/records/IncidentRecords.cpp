#include "server/records/IncidentRecords.h"

#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

bool operator==(const Incident& a, const Incident& b) {
    bool same = true;
#define NORVS_INCIDENT_MEMBER(name, ...) NORVS_SAME_RECORD_MEMBER(Incident, __VA_ARGS__)
#include "server/records/IncidentRecords.def"
    return same;
}

bool operator==(const IncidentRelatedObject& a, const IncidentRelatedObject& b) {
    return a.objectId == b.objectId && a.objectType == b.objectType &&
           sameCalendarTime(a.timestamp, b.timestamp) && a.isOrigin == b.isOrigin;
}

ISerializer& operator<<(ISerializer& serializer, const UserReference& record) {
    serializer.beginObject();
    writeMember(serializer, "uuid", record.uuid.value());
    writeMember(serializer, "name", record.name);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Incident& record) {
    serializer.beginObject();
#define NORVS_INCIDENT_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/IncidentRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& writeIncidentShort(ISerializer& serializer, const Incident& record) {
    serializer.beginObject();
#define NORVS_INCIDENT_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#define NORVS_INCIDENT_FULL_MEMBER(name, ...)
#include "server/records/IncidentRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraphObjectRef& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "type", record.type);
    writeMember(serializer, "isGroup", record.isGroup);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraphNode& record) {
    serializer.beginObject();
    writeMember(serializer, "object", record.object);
    writeMember(serializer, "riskScore", record.riskScore);
    writeMember(serializer, "highestSeverityScore", record.highestSeverityScore);
    writeMember(serializer, "label", record.label);
    writeMember(serializer, "sourceNode", record.sourceNode);
    writeMember(serializer, "associatedNodes", record.associatedNodes);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraphDetection& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "severityScore", record.severityScore);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraphEdge& record) {
    serializer.beginObject();
    writeMember(serializer, "source", record.source);
    writeMember(serializer, "target", record.target);
    writeMember(serializer, "highestSeverityScore", record.highestSeverityScore);
    writeMember(serializer, "riskScore", record.riskScore);
    writeMember(serializer, "detections", record.detections);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraph& record) {
    serializer.beginObject();
    writeMember(serializer, "nodes", record.nodes);
    writeMember(serializer, "edges", record.edges);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentGraphPublicEdge& record) {
    serializer.beginObject();
    writeMember(serializer, "uuid", record.uuid);
    writeMember(serializer, "incidentUuid", record.incidentUuid);
    writeMember(serializer, "detectionUuids", record.detectionUuids);
    writeMember(serializer, "fromNodeUuid", record.fromNodeUuid);
    writeMember(serializer, "toNodeUuid", record.toNodeUuid);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentRelatedObject& record) {
    serializer.beginObject();
    writeMember(serializer, "objectId", record.objectId);
    writeMember(serializer, "objectType", record.objectType);
    writeMember(serializer, "timestamp", record.timestamp);
    writeMember(serializer, "isOrigin", record.isOrigin);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IncidentCountByAuthor& record) {
    serializer.beginObject();
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "count", record.count);
    writeMember(serializer, "uuid", record.uuid);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Announcement& record) {
    serializer.beginObject();
    writeMember(serializer, "userUuid", record.userUuid);
    writeMember(serializer, "publicId", record.publicId);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const WebConsoleUserEx& record) {
    serializer.beginObject();
    writeMember(serializer, "uuid", record.uuid);
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "userSystemClass", record.userSystemClass);
    serializer.endObject();
    return serializer;
}

}  // namespace da

std::size_t std::hash<da::IncidentGraphObjectRef>::operator()(
    const da::IncidentGraphObjectRef& object) const noexcept {
    namespace dh = utils::digest_hash;
    std::uint64_t seed = dh::combine(0, static_cast<std::uint64_t>(object.id));
    seed = dh::combine(seed, static_cast<std::uint32_t>(object.type));
    // Absent, false and true hash apart, as they compare.
    seed = dh::combine(seed, object.isGroup ? 1u + static_cast<unsigned>(*object.isGroup) : 0u);
    return static_cast<std::size_t>(seed);
}

std::size_t std::hash<da::IncidentEdgeFamily>::operator()(
    const da::IncidentEdgeFamily& family) const noexcept {
    namespace dh = utils::digest_hash;
    std::uint64_t seed = dh::combine(0, static_cast<std::uint32_t>(family.from.first));
    seed = dh::combine(seed, static_cast<std::uint64_t>(family.from.second));
    seed = dh::combine(seed, static_cast<std::uint32_t>(family.to.first));
    seed = dh::combine(seed, static_cast<std::uint64_t>(family.to.second));
    return static_cast<std::size_t>(seed);
}
