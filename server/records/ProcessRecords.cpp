/*
 * Compares process records and writes them as JSON. The process forms take their members from
 * ProcessRecords.def, included once for each use after defining the macro that says what to do
 * with a member; comparison and full writer define the same macro name, so both follow one list.
 * The tree nodes share a helper for their opening members, and the remaining writers name their
 * members by hand, so a new field there appears in the JSON only once it is added here. Each
 * writer opens and closes its own object and returns the serializer for chaining.
 */
#include "server/records/ProcessRecords.h"

#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

// The member macro is given only the type and the member's expression, so its expansion relies on
// the local names `a`, `b` and `same`; renaming one of them here breaks it.
bool operator==(const ProcessBasicInfo& a, const ProcessBasicInfo& b) {
    bool same = true;
#define NORVS_PROCESS_BASIC_MEMBER(name, ...) \
    NORVS_SAME_RECORD_MEMBER(ProcessBasicInfo, __VA_ARGS__)
#include "server/records/ProcessRecords.def"
    return same;
}

// The base's comparison is not called: members inherited from ProcessBasicInfo count only as far
// as the Process list names them. Two records that differ only in serverFlags are equal.
bool operator==(const Process& a, const Process& b) {
    bool same = true;
#define NORVS_PROCESS_MEMBER(name, ...) NORVS_SAME_RECORD_MEMBER(Process, __VA_ARGS__)
#include "server/records/ProcessRecords.def"
    return same;
}

bool operator==(const ProcessTreeNodeInfo& a, const ProcessTreeNodeInfo& b) {
    // The casts select the comparison of the shared node members. Without them this operator would
    // call itself without end. Nodes that differ only in startTime or processUuid compare equal.
    return static_cast<const ProcessTreeNode&>(a) == static_cast<const ProcessTreeNode&>(b) &&
           a.parentId == b.parentId && a.depth == b.depth && a.children == b.children &&
           a.alarms == b.alarms && a.alarmsCount == b.alarmsCount;
}

ISerializer& operator<<(ISerializer& serializer, const ProcessBasicInfo& record) {
    serializer.beginObject();
// The expressions in the .def file refer to the parameter by its name, so it must stay `record` in
// the writers that include it. The variadic part lets an expression contain commas.
#define NORVS_PROCESS_BASIC_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ProcessRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Process& record) {
    serializer.beginObject();
#define NORVS_PROCESS_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ProcessRecords.def"
    serializer.endObject();
    return serializer;
}

// A named function, since operator<< for Process already writes the full form. It has a member
// list of its own, so adding a member to the full form does not add it here.
ISerializer& writeProcessShort(ISerializer& serializer, const Process& record) {
    serializer.beginObject();
#define NORVS_PROCESS_SHORT_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/ProcessRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ActionParameters& record) {
    serializer.beginObject();
    writeMember(serializer, "counter", record.counter);
    // The set has no fixed order, so two equal records may list their parameters differently;
    // compare the records rather than their JSON text.
    writeMember(serializer, "parameters", record.parameters);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ActionEntry& record) {
    serializer.beginObject();
    writeMember(serializer, "value", record.value);
    writeMember(serializer, "processesAndQuantities", record.processesAndQuantities);
    writeMember(serializer, "firstEventId", record.firstEventId);
    serializer.endObject();
    return serializer;
}

// The defaulted comparison in the header takes in a new list of actions by itself, but this writer
// does not: it has to be named here too.
ISerializer& operator<<(ISerializer& serializer, const Actions& record) {
    serializer.beginObject();
    writeMember(serializer, "fileModifications", record.fileModifications);
    writeMember(serializer, "fileReads", record.fileReads);
    writeMember(serializer, "regKeysModifications", record.regKeysModifications);
    writeMember(serializer, "networkConnections", record.networkConnections);
    writeMember(serializer, "urlConnections", record.urlConnections);
    writeMember(serializer, "droppedExecutables", record.droppedExecutables);
    writeMember(serializer, "dnsResolutions", record.dnsResolutions);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ProcessTreeAlarmInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "uuid", record.uuid);
    writeMember(serializer, "userType", record.userType);
    writeMember(serializer, "threatType", record.threatType);
    // This member and the score after it come from the SeverityPair base and are written flat
    // among the alarm's own.
    writeMember(serializer, "severity", record.severity);
    writeMember(serializer, "severityScore", record.severityScore);
    writeMember(serializer, "ruleFamilyName", record.ruleFamilyName);
    writeMember(serializer, "threatName", record.threatName);
    writeMember(serializer, "blockedUrl", record.blockedUrl);
    writeMember(serializer, "description", record.description);
    serializer.endObject();
    return serializer;
}

namespace {

// The members every form of a tree node opens with, written into an object the caller opened.
void writeProcessTreeNodeMembers(ISerializer& serializer, const ProcessTreeNode& record) {
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "pid", record.pid);
    writeMember(serializer, "status", record.status);
    writeMember(serializer, "terminated", record.terminated);
    writeMember(serializer, "name", record.name);
    // Called on the open object without a member name, so the hashes land beside the node's other
    // members instead of in a nested object.
    record.moduleHash.toJson(serializer);
    writeMember(serializer, "subprocessesCount", record.subprocessesCount);
    writeMember(serializer, "integrityLevel", record.integrityLevel);
}

}  // namespace

ISerializer& operator<<(ISerializer& serializer, const ProcessTreeNode& record) {
    serializer.beginObject();
    // The helper neither opens nor closes the object, which lets the two extended forms below
    // continue in the same one. Calling this operator from them would close it too early.
    writeProcessTreeNodeMembers(serializer, record);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ProcessTreeParentInfo& record) {
    serializer.beginObject();
    writeProcessTreeNodeMembers(serializer, record);
    writeMember(serializer, "parentId", record.parentId);
    serializer.endObject();
    return serializer;
}

// The start time and the process UUID stay out of the JSON, just as they stay out of the
// comparison.
ISerializer& operator<<(ISerializer& serializer, const ProcessTreeNodeInfo& record) {
    serializer.beginObject();
    writeProcessTreeNodeMembers(serializer, record);
    writeMember(serializer, "parentId", record.parentId);
    writeMember(serializer, "depth", record.depth);
    // The children as plain nodes: their own parent, depth and alarms are not this record's.
    writeMember(serializer, "children", record.children);
    writeMember(serializer, "alarms", record.alarms);
    // The stored count, not the size of `alarms`: nothing here ties the two together, so whoever
    // fills the record sets both.
    writeMember(serializer, "alarmsCount", record.alarmsCount);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const MitreField& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "name", record.name);
    serializer.endObject();
    return serializer;
}

// Gives callers the bare array, with no object or member name around it.
ISerializer& writeMitreFields(ISerializer& serializer, const std::vector<MitreField>& fields) {
    record_json::writeValue(serializer, fields);
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const MitreFieldCount& record) {
    serializer.beginObject();
    // The identifier is called "mitreId" here but "id" in MitreField, so a reader of the JSON
    // cannot treat the two forms alike.
    writeMember(serializer, "mitreId", record.mitreId);
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "count", record.count);
    serializer.endObject();
    return serializer;
}

}  // namespace da
