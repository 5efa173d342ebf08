#pragma once
// The server's process records: a process's identity (also the parent of a process and the
// process of an action), the full process with its short form, what a process and its peers
// did grouped by kind, the nodes of process trees with the alarms shown on them, and MITRE
// techniques. Plain values, each with its JSON writer (ProcessRecords.def for the process
// forms). The three tree-node forms share their opening members: "id", "pid", "status",
// "terminated", "name", "sha1", "sha256" (the executable's hashes, flat), "subprocessesCount",
// "integrityLevel"; a node with its parent adds "parentId", a full node "parentId", "depth",
// "children" (each child with the shared members only), "alarms" and "alarmsCount".

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/MitreRecords.h"
#include "server/records/RecordConventions.h"

class ISerializer;

namespace da {

// A process by its database id.
struct ProcessBasicInfo {
    std::int64_t processId = 0;
    std::int64_t moduleId = 0;
    std::optional<boost::uuids::uuid> processUuid;
    std::optional<boost::uuids::uuid> computerUuid;
    std::string moduleName;
    std::string modulePath;
    // Neither written nor compared.
    std::optional<UniqueModuleIdentifier> moduleHash;
    std::int32_t systemProcessId = 0;
    std::optional<std::uint32_t> integrityLevel;
    std::uint32_t status = 0;

    // Every member but moduleHash.
    friend bool operator==(const ProcessBasicInfo& a, const ProcessBasicInfo& b);
};

struct Process : ProcessBasicInfo {
    std::string computerName;
    std::tm start{};
    std::tm end{};
    std::int32_t computerId = 0;
    ProcessBasicInfo parent;
    std::uint64_t outboundSize = 0;
    std::uint64_t outboundInterval = 0;
    std::uint64_t connectionCount = 0;
    std::uint64_t modifiedFilesCount = 0;
    std::uint64_t modifiedRegKeysCount = 0;
    std::uint64_t executableDrops = 0;
    std::string sid;
    std::string userName;
    std::string cmdLine;
    // The server's marks of the process (processes.flags) and the agent's process bits
    // (processes.processFlags), as read with the process; neither written nor compared.
    std::uint32_t serverFlags = 0;
    std::uint32_t agentFlags = 0;
    std::vector<std::string> loadedModules;
    std::optional<std::int32_t> cloudHvReputation;
    std::optional<std::int32_t> cloudHvPopularity;
    std::optional<std::string> processSignerName;
    std::optional<std::int32_t> processSignType;
    std::optional<std::string> fileDescription;

    // The twenty-nine members of the JSON form, times by their calendar fields.
    friend bool operator==(const Process& a, const Process& b);
};

// JSON "counter", then "parameters" in the set's iteration order.
struct ActionParameters {
    std::uint32_t counter = 0;
    std::unordered_set<std::string> parameters;

    friend bool operator==(const ActionParameters&, const ActionParameters&) = default;
};

// One object acted upon (a file path, registry key, address, URL or domain) with the
// processes that acted on it; each pair is written as a two-element array.
struct ActionEntry {
    std::string value;
    std::vector<std::pair<ProcessBasicInfo, ActionParameters>> processesAndQuantities;
    std::int64_t firstEventId = 0;

    friend bool operator==(const ActionEntry&, const ActionEntry&) = default;
};

// What a process and its peers did, by kind.
struct Actions {
    std::vector<ActionEntry> fileModifications;
    std::vector<ActionEntry> fileReads;
    std::vector<ActionEntry> regKeysModifications;
    std::vector<ActionEntry> networkConnections;
    std::vector<ActionEntry> urlConnections;
    std::vector<ActionEntry> droppedExecutables;
    std::vector<ActionEntry> dnsResolutions;

    friend bool operator==(const Actions&, const Actions&) = default;
};

// An alarm on a node of a process tree. JSON "id", "uuid", "userType", "threatType",
// "severity", "severityScore", "ruleFamilyName", "threatName", "blockedUrl", "description".
struct ProcessTreeAlarmInfo : SeverityPair {
    std::int32_t id = 0;
    boost::uuids::uuid uuid{};
    std::int32_t userType = 0;
    std::int32_t threatType = 0;
    std::string ruleFamilyName;
    std::string threatName;
    std::string blockedUrl;
    std::string description;

    friend bool operator==(const ProcessTreeAlarmInfo&, const ProcessTreeAlarmInfo&) = default;
};

// One process as a node of a process tree.
struct ProcessTreeNode {
    std::int64_t id = 0;
    std::int32_t pid = 0;
    std::int32_t status = 0;
    bool terminated = false;
    std::string name;
    UniqueModuleIdentifier moduleHash;
    std::uint64_t subprocessesCount = 0;
    std::optional<std::uint32_t> integrityLevel;

    friend bool operator==(const ProcessTreeNode&, const ProcessTreeNode&) = default;
};

// A tree node with the database id of its parent.
struct ProcessTreeParentInfo : ProcessTreeNode {
    std::int64_t parentId = 0;

    friend bool operator==(const ProcessTreeParentInfo&, const ProcessTreeParentInfo&) = default;
};

// A tree node with its parent, depth, direct children and the alarms raised on it.
struct ProcessTreeNodeInfo : ProcessTreeNode {
    std::int64_t parentId = 0;
    // 0 when the stored start could not be converted.
    utils::TimePoint startTime{};
    std::int32_t depth = 0;
    std::vector<ProcessTreeNode> children;
    std::vector<ProcessTreeAlarmInfo> alarms;
    std::uint64_t alarmsCount = 0;
    boost::uuids::uuid processUuid{};

    // The node, parentId, depth, children, alarms and alarmsCount; the start time and the
    // process UUID are left out.
    friend bool operator==(const ProcessTreeNodeInfo& a, const ProcessTreeNodeInfo& b);
};

// The nodes of a tree around one process, by database id. A node is stored once: a later read
// of the same id leaves the stored one. `childrenByParent` lists, for a node in `nodes`, the
// ids of its children that are in `nodes` too.
struct ProcessTreeNodes {
    std::unordered_map<std::int64_t, ProcessTreeNodeInfo> nodes;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> childrenByParent;
};

ISerializer& operator<<(ISerializer& serializer, const ProcessBasicInfo& record);
ISerializer& operator<<(ISerializer& serializer, const Process& record);
// "processId", "moduleName", "systemProcessId", "integrityLevel", "status", "computerName".
ISerializer& writeProcessShort(ISerializer& serializer, const Process& record);
ISerializer& operator<<(ISerializer& serializer, const ActionParameters& record);
ISerializer& operator<<(ISerializer& serializer, const ActionEntry& record);
ISerializer& operator<<(ISerializer& serializer, const Actions& record);
ISerializer& operator<<(ISerializer& serializer, const ProcessTreeAlarmInfo& record);
ISerializer& operator<<(ISerializer& serializer, const ProcessTreeNode& record);
ISerializer& operator<<(ISerializer& serializer, const ProcessTreeParentInfo& record);
ISerializer& operator<<(ISerializer& serializer, const ProcessTreeNodeInfo& record);
ISerializer& operator<<(ISerializer& serializer, const MitreField& record);
// An array of {"id", "name"} objects.
ISerializer& writeMitreFields(ISerializer& serializer, const std::vector<MitreField>& fields);
ISerializer& operator<<(ISerializer& serializer, const MitreFieldCount& record);

}  // namespace da
