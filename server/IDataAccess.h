#pragma once
// The data layer's one interface over the server database. Its operations, their order and
// their forms come from one table, server/DataAccessSlots.def; an operation whose form is not
// fixed yet holds its slot with a parameter no caller can make (da::PendingSlot). Implementations
// answer from any thread, each operation on a connection of its own. The records are declared
// here and defined in their own headers (server/modules/ModuleRecords.h,
// server/TelemetryRecords.h), which only the callers that fill or read them include; the light
// ones (MITRE techniques, webhook receivers and their events) come with this header.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ratio>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/blank_fwd.hpp>
#include <boost/container_hash/hash_fwd.hpp>
#include <boost/optional/optional_fwd.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/variant/variant_fwd.hpp>

#include "ETWMonitorCommon/events/DiagnosticTask.h"
#include "server/MitreRecords.h"
#include "server/RuleLocalizationRecords.h"
#include "server/TranslationResource.h"
#include "server/WebConsoleUserEx.h"
#include "server/WebhookRecords.h"
// The extended incident rules' state: its containers are parts of the operations' forms.
#include "server/records/AlarmResolutionRecords.h"
#include "server/records/IncidentRuleStateRecords.h"
// The stored hits of threshold rules: their container is part of an operation's form.
#include "server/records/ThresholdHitRecords.h"
// The processes of an incident's context, returned by value.
#include "server/records/IncidentContextRecords.h"
// The connect service's detections and the filters of their lists.
#include "server/records/ConnectDetectionRecords.h"

class ModuleMetadata;
class UniqueModuleIdentifier;
// ETWMonitorCommon/acquisition/process/ProcessInfo.h: the agent's record of a process.
class ProcessInfo;
// server/groups/INode.h: a node of the computer-group tree.
class INode;
// server/sql/TemporaryTable.h: a temporary table on one connection.
class TemporaryTable;
// server/records/ModuleHashMap.h
template <class T>
class ModuleHashMap;
struct GenericObjectInfo;
// server/modules/ModuleRecords.h
enum class EModuleFlags : std::uint32_t;
enum class ModuleSandvexNorvState : std::int32_t;
namespace zoa {
struct DynamicThreatDetectionInfo;
}
// ETWMonitorCommon/modinfo/MachineInfo.h: a group's name and uuid.
struct MachineInfo;
// server/GroupMachineInfo.h
enum EClientConnectionInfo : std::int32_t;
// server/records/RecordConventions.h
enum class DatabaseObjectType : std::int32_t;
// server/sql/OperationCode.h
enum class EOperationCode : std::uint8_t;
class IModuleInfoCache;
class VirtualUsersManager;
class IEventsConsumer;
class ConstVisitor;
namespace rules {
struct RecommendedActionsLocalized;
// rules/engine/RuleMetadata.h: a rule as read from its document.
struct RuleMetadata;
// rules/engine/RuleLanguage.h
using RuleActionTypes = std::uint32_t;
// rules/engine/OperationType.h
enum EOperationType : std::uint8_t;
// rules/engine/RuleLanguage.h: the target of a rule's malicious action.
enum EMaliciousTarget : std::int32_t;
}  // namespace rules
// ETWMonitorCommon/Utility/ErrorInfo.h
namespace utils {
struct ErrorInfo;
}
class IReporting;
namespace incidents {
enum class IncidentSeverity : std::int32_t;
enum class IncidentStatus : std::int32_t;
enum class IncidentStatusReason : std::int32_t;
}  // namespace incidents
// ETWMonitorCommon/Utility/StaticBufferHash.h
template <std::size_t N>
class StaticBufferHash;
template <class Buffer>
class Hash;
using Sha1Hash = Hash<StaticBufferHash<20>>;
namespace telemetry {
struct StatisticsInfo;
template <typename T>
struct Counter;
struct HVMetrics;
}  // namespace telemetry
namespace utils {
class ciwstring;
namespace uuidtags {
template <class Tag>
class TypedUuid;
struct UserTag;
struct NodeTag;
}  // namespace uuidtags
}  // namespace utils
namespace zoa {
struct UserUuidNamePair;
// server/records/AlarmReadRecords.h
struct DeviceDetectionStatistics;
struct DeviceDetectionStatisticsTotal;
struct Alert;
// server/records/IncidentRecords.h
struct Incident;
}  // namespace zoa
namespace dbc {
class Connection;
class PreparedStatement;
}  // namespace dbc
namespace boost::filesystem {
class path;
}
enum class Language : std::int32_t;
enum class DatabaseObjectType : std::int32_t;
struct GenericObjectReference;
// server/NotificationRecords.h
enum class NotificationType : std::int32_t;
enum class NotificationState : std::int32_t;
enum class EDbmsType : std::int32_t;
// server/sql/ESqlStatement.h
enum class ESqlStatement : std::int32_t;
namespace sql_common {
struct BasicEventInfo;
struct RuleIdAndName;
// server/sql/RuleIds.h
struct RuleIds;
}  // namespace sql_common
// rules/engine/ExtendedIncidentRules.h
namespace hvr {
namespace sequence {
struct SequenceRuleDefinition;
}
namespace threshold {
class Cardinality;
struct ThresholdRuleDefinition;
}  // namespace threshold
using ExtendedIncidentDefinition = boost::variant<boost::blank, sequence::SequenceRuleDefinition,
                                                  threshold::ThresholdRuleDefinition>;
}  // namespace hvr
namespace ah {
struct ActionHistoryRecord;
struct ActionHistoryView;
}  // namespace ah
namespace audit_log {
class IAuditContext;
}
// server/ProcessLookupRecords.h
namespace kyr {
struct ProcessIdentifier;
struct ProcessIdentifierHash;
}  // namespace kyr

namespace sandvex {
// The key of one submission to the cloud sandbox, stored as its 32 raw bytes.
using HashKey = std::array<std::uint8_t, 32>;
}  // namespace sandvex

// The settings of the server's automatic event filtering. The data layer reads the thresholds
// of the noisy-clients statistics; the component that decides what to filter reads the rest.
struct AutomaticEventFilterConfiguration {
    bool enabled = false;
    // A client is noisy from this share of the last day's events (0 to 1) ...
    float noisyClientRatio = 0;
    // ... and this many events on.
    std::uint64_t noisyClientEventCount = 0;
    // A noisy client's process is reported from this share of its client's events on.
    float noisyProcessRatio = 0;
};

namespace da {

// Day texts in order, each with the value a query binds for it.
using DayTexts = std::map<std::string, std::string>;
// The target of the malicious action of each alarm's rule, by alarm id.
using AlarmMaliciousTargets = std::unordered_map<int, rules::EMaliciousTarget>;
// server/NoisyClientRecords.h
struct NoisyProcessData;
// One record per process of the last day's noisy clients.
using NoisyClientsEventData = std::vector<NoisyProcessData>;
struct CloudInfo;
struct ModuleCachedData;
struct ModuleMetadata;
struct ModuleAndDevices;
struct ModuleFilteringRule;
// server/records/ModuleFamilyRecords.h
struct Module;
struct ModuleOrigins;
struct ModulesByPopularity;
// server/TelemetryRecords.h
struct EventsStorageInfo;
struct BinLogInfo;
struct DetectionTelemetryInfo;
struct DbFile;
struct Partition;
struct DbTable;
// server/ruledata/
template <typename T>
struct ChangedRuleEngineData;
struct ChangedRule;
struct ChangedExclusion;
struct SafeFlagInfoWithTargets;
struct ChangedModuleTags;
// server/records/ModuleFamilyRecords.h
struct BanHashInfo;
// server/CommentRecords.h
enum class ExternalSearchType : std::int8_t;
// server/records/StatisticsRecords.h
struct PurgeStats;
struct DailyEventsStats;
struct ValueWithRange;
// One bin of the events-per-executable histogram.
using EventsPerExecutableBin = ValueWithRange;
struct SearchPageInfo;
struct Comment;
struct EventDescription;
// server/dataaccess/DetectionsTelemetryEvents.h
struct AdditionalHashes;
struct ErrorInfo;
struct Measurement;
// server/NotificationRecords.h
struct NotificationInfo;
// server/records/IncidentRecords.h
struct Announcement;
// server/records/IncidentRecords.h
struct IncidentCountByAuthor;
struct Incident;
struct IncidentRelatedObject;
struct IncidentGraphObjectRef;
struct IncidentEdgeFamily;
struct IncidentGraph;
struct IncidentGraphDetection;
struct IncidentEdge;
struct IncidentExtraNode;
struct IncidentGraphPublicNode;
struct IncidentGraphPublicEdge;
// An incident's public edges by edge uuid.
using IncidentGraphPublicEdges = std::unordered_map<boost::uuids::uuid, IncidentGraphPublicEdge,
                                                    boost::hash<boost::uuids::uuid>>;
// server/records/AlarmRecords.h
struct DailyObjects;
struct ResolvedUnresolvedAlarms;
// server/records/AlarmReportingInfo.h
struct AlarmReportingInfo;
// Each object of an incident, in row order.
using IncidentObjectInfoCallback = std::function<void(IncidentGraphObjectRef&&)>;
// The distinct pairs of objects that an incident's public edges connect.
using IncidentEdgeFamilies = std::unordered_set<IncidentEdgeFamily>;
// Makes the public uuid of a new record.
using UuidGenerator = std::function<boost::uuids::uuid()>;
// Binds the values of the placeholders of updateNotification's fragments from the index given.
using NotificationBinder = std::function<void(dbc::PreparedStatement*, int)>;
// server/AlertRecords.h
struct Range;
// An alert with the integer stored beside it.
using AlertWithGroup = std::pair<zoa::Alert, int>;
// server/ConsoleUserRecords.h
struct UserSetting;
struct NamedData;
using Preset = NamedData;
struct UserPreset;
using UserUuid = utils::uuidtags::TypedUuid<utils::uuidtags::UserTag>;
// The uuid of a group, a computer or a tenant.
using NodeUuid = utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag>;
using OptionalNodeUuid = boost::optional<NodeUuid>;
// An incident's identity in the external incident store: its uuid there and its computer's.
using IncidentKyrIdentity = boost::optional<std::pair<boost::uuids::uuid, OptionalNodeUuid>>;
// server/records/IncidentActivityRecords.h
struct IncidentActivity;
// server/records/BackgroundTaskRecords.h
class BackgroundTaskInfo;
enum class BackgroundTaskState : std::int32_t;
// Tasks of every kind, each held through its base.
using BackgroundTaskList = std::vector<std::unique_ptr<BackgroundTaskInfo>>;
// server/records/ProcessRecords.h, server/records/RuleRecords.h
struct Process;
struct Actions;
struct ProcessTreeParentInfo;
struct ProcessTreeNodeInfo;
struct ProcessTreeNodes;
struct ExtendedUserInfo;
struct Rule;
struct RuleBasicInfo;
struct RuleInfoForRulesEngine;
struct RuleInfoForAutoexclusion;
struct RuleStatusAndFlags;
// server/ProcessLookupRecords.h
struct ConnectProcessInfo;
// server/TelemetryRecords.h
struct DetectionProcessTelemetryInfo;

// The category of a diagnostic message in the database's log table; its values are the
// callers'.
enum class DbLogCategory : std::int32_t {};
// server/GroupMachineInfo.h and server/GroupInfo.h
struct GroupMachineInfo;
struct GroupInfo;
struct GroupInfoAndParentId;
struct GroupsWithRoot;
// server/reader/EventFilter.h, server/reader/EventContainer.h
class EventFilterSet;
using ModuleMetadataFlags = std::uint32_t;
// server/records/EventQueryRecords.h
struct FileInfo;
struct DirectoryInfo;
// server/records/MachineRecords.h
struct Machine;
struct NetworkAdapter;
struct ComputersByReceivedEvents;
// server/TagData.h
struct TagData;

// An object's tags by tag id.
using TagsById = std::unordered_map<int, TagData>;
// How many objects of each kind a tag is bound to.
using TagObjectCounts = std::vector<std::pair<DatabaseObjectType, long long>>;
// A rule's flags word, stored and handed on as it is; the rule operations give its bits
// their meaning.
using RuleFlags = std::uint32_t;
// A rule revision's id and its family's id.
using OptionalRuleIds = std::optional<std::pair<std::int32_t, std::int32_t>>;

// What addStat records.
enum class EMeasurmentType : int { ModuleInfoCloudFailure = 8 };

// The group ids a rule family (by family id), an exclusion (by id) or a module's safe flag is
// aimed at, each list in the order the database gave it.
using TargetsByRules = std::unordered_map<int, std::vector<int>>;
using TargetsByExclusions = std::unordered_map<int, std::vector<int>>;
using TargetsByModuleHashes = std::unordered_map<UniqueModuleIdentifier, std::vector<int>>;
// server/records/MachineRecords.h: one target with what the console shows of it.
struct Target;
// server/records/RuleRecords.h
struct Exclusion;
// (exclusion id, body) of each exclusion.
using ExclusionBodies = std::vector<std::pair<int, std::string>>;
struct ExclusionWithBody;
using ExclusionsWithBodies = std::vector<ExclusionWithBody>;
// Rule uuids by rule id.
using RuleUuidsById = std::unordered_map<int, boost::uuids::uuid>;

// A process's collected script fragments: (script id, text), fragments of one script joined.
using ScriptFragments = std::vector<std::pair<std::int64_t, std::string>>;
// A computer's agent version: its four numbers, most significant first.
using AgentVersion = std::array<std::uint32_t, 4>;
// By access group, the ids of the removed groups whose objects move to it.
using AccessGroupsByGroup = std::unordered_map<int, std::vector<int>>;

// Types of the operations' forms whose spelling has a top-level comma.
// (readable, bytes)
using DbSizeAnswer = std::pair<bool, std::int64_t>;
using ModuleStatisticsList =
    std::vector<std::pair<UniqueModuleIdentifier, telemetry::StatisticsInfo>>;
// Client id to the (known path id, path) pairs where a module lies on that client.
using ModuleLocationsByClient =
    std::unordered_map<std::int32_t, std::vector<std::pair<std::uint32_t, std::string>>>;
using TableRowCounts = std::vector<std::pair<std::string, telemetry::Counter<long long>>>;
// Setting path to value, both UTF-8.
using ConfigValues = std::unordered_map<std::string, std::string>;
// A console view's coded column (event operation codes, for one) as code to UTF-8 name.
using ColumnsFilters = std::unordered_map<std::int32_t, std::string>;

// A system-clock time in microseconds.
using SystemTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// The storage days of events and processes, then of alarms and modules; empty unless both
// are stored.
using StorageDays = std::optional<std::pair<std::int32_t, std::int32_t>>;

// One entry of the database's debug table.
struct DebugTableEntry {
    DbLogCategory category{};
    std::tm time{};
    std::string message;  // UTF-8
};

// Which console view getColumnsFilters reads the names of.
enum class ColumnsFiltersCategory : std::int32_t { EventOperations = 4 };

// External-store process identifiers as a set, and by database process id.
using ProcessIdentifierSet = std::unordered_set<kyr::ProcessIdentifier, kyr::ProcessIdentifierHash>;
using ProcessIdentifiersById = std::unordered_map<long long, kyr::ProcessIdentifier>;

// (smallest, largest) id of a table.
using IdRange = std::pair<long long, long long>;
// (table name, number the partition maintenance judges the table by).
using PartitionedEventTables = std::vector<std::pair<std::string, unsigned int>>;
// The database server's process id of the query to end, or none.
using ProcessIdSource = std::function<std::optional<unsigned long>()>;
// An audited body: its SQL work on the connection, and one record appended per audited change.
using AuditedOperation =
    std::function<bool(dbc::Connection*, std::vector<ah::ActionHistoryRecord>*)>;
// Stores the records of an audited call on the connection.
using AuditStoreStep =
    std::function<bool(const std::vector<ah::ActionHistoryRecord>&, dbc::Connection*)>;

// server/records/AlarmRecords.h and AlarmReadRecords.h
struct Alarm;
struct AlarmInfoForIncidentWriter;
struct AlarmRelatedObjectsInfo;
// What the console needs to remediate one alarm.
using RemediationInfo = AlarmRelatedObjectsInfo;
struct AlarmExclusionProperties;
// server/records/RuleRecords.h
struct ExclusionTemplateForWizard;
// Alarm counts per key (a rule id), in the statement's order.
using AlarmCountsByKey = std::vector<std::pair<int, unsigned long long>>;
// A number of whole days.
using DetectionDays = std::chrono::duration<int, std::ratio<86400>>;
// An alarm's display name, two uuids and severity level.
using AlarmSourceInfo = std::tuple<std::string, boost::uuids::uuid, boost::uuids::uuid, int>;

// The detections of one rule that a resolve-exclusions task has cached for re-evaluation: the
// flag of the last cached row read, and the detection ids in the order cached.
struct ReevaluatedRuleInfo {
    bool flag = false;
    std::vector<int> detectionIds;
};
// By rule id, in ascending order.
using ReevaluatedRules = std::map<int, ReevaluatedRuleInfo>;

// Rows of the advanced search's buffer: (search set id, object type, object id).
using AdvancedSearchResultRows = std::vector<std::tuple<int, DatabaseObjectType, long long>>;

// The parameter of an operation whose form is not fixed yet: it keeps the operation's place in
// the slot order, and since nothing outside the data layer makes one, no caller reaches it.
template <int Slot>
struct PendingSlot {
    explicit PendingSlot() = default;
};

class IDataAccess {
public:
    virtual ~IDataAccess() = default;

    // A tag of a machine and what happened to it since a given time: 0 bound and unchanged,
    // 1 attached since then, 2 detached since then.
    struct MachineTagState {
        std::string name;
        std::int32_t state = 0;
        friend bool operator==(const MachineTagState&, const MachineTagState&) = default;
    };
    // By machine id, each machine's tags in ascending byte order of their names.
    using MachineTagStatesById = std::map<int, std::vector<MachineTagState>>;

    // One internal exclusion and its state.
    struct ExclusionState {
        int id = 0;
        boost::uuids::uuid guid{};
        int state = 0;
        friend bool operator==(const ExclusionState&, const ExclusionState&) = default;
    };

    // Notes on the fixed forms, by operation:
    // - getWebConsoleUsers replaces `users`; false when they could not be read.
    // - getColumnsFilters adds the names of one category's codes to `filters` without emptying
    //   it first (the first name read for a code stays); false when they could not be read.
    // - getEventsMatchingQuery runs a rule query whose rows are (eventId, process, opcode,
    //   timestamp, client) and appends one record per row; `out` is not cleared. The form with
    //   a connection runs on that connection without retrying on another one: for queries that
    //   read temporary tables or call functions which exist only there.
    // - getConnection hands out a pooled connection, held by the caller for one operation.
    // - getTargetsForAllRules and getTargetsForAllExclusions fill the table with the target
    //   groups of every rule family or exclusion that has any; false on a database failure.
    // - canGetDbDataSize: whether getDbDataSize means anything here (always for SQL Server,
    //   else only for a database on this machine). Sizes are bytes.
    // - getBinLogInfo: whether bin logging is on; `info` gets the expiry days when the
    //   database has them.
    // - getEventsStorageInfo with `readStorageDays` counts the days by the non-empty event
    //   partitions, else (or when none is) by the events storage days; not valid when the
    //   statistics of those days are not.
    // - applyStorageDays checks and stores both storage-days values (the second even when the
    //   first is refused); true only when both are in force.
    // - rotateEvents, insertNewPurge and updatePurgeStats record one purge run; rotateEvents
    //   answers 0 when it ran and 1 when it could not.
    // - purgeProcesses is false while there may be more to purge (as many went as asked);
    //   `count` then holds how many went.
    // - getPolicyConfig answers true or throws; setConfigValue and removeConfigValue (the
    //   flag picks the policy values) answer the statement's own success.
    // - getDbTemporaryDirectory and getTmpDataDirPath: (temporary, data) directories of the
    //   database server; the former only for a server on this machine, and false without
    //   throwing when the database does not tell.
    // - getDbSetting reads one server variable; a name that is no plain identifier is refused
    //   (false, logged) without asking the server.
    // - getPartitionedEventTables appends; a retried call does not append twice.
    // - retrySqlCallWithAudit runs an audited body in one transaction and stores the records
    //   it appended in that transaction (result 2 for those of failed attempts); the context
    //   must not be null.
    // - checkDbSettings judges the database server's settings (unless `skip` is not 0) and
    //   logs the improper ones in one Error message; it answers true whatever it found.
    // - The process reads (getProcess, the tree reads, the external-store lookups) only read;
    //   a process the database does not hold is no error: false, -1, an empty optional or an
    //   untouched output, as each says in DataAccess.h.
    // - getUsersWithStaleADInfo and getProcessTreeForTelemetry append to their vectors.
    // Unless said otherwise an operation may throw dbc::SQLException.
#define DA_SLOT(slot, name, result, parameters, family) virtual result name parameters = 0;
#define DA_PENDING(slot, name, family) virtual void name(da::PendingSlot<slot>) = 0;
#include "server/DataAccessSlots.def"
#undef DA_SLOT
#undef DA_PENDING
};

// Hands out data-access objects; the server that runs the data layer provides the one
// implementation. The result is shared: callers keep it while others may still hold it.
class IDataAccessFactory {
public:
    virtual ~IDataAccessFactory() = default;
    // A data access for one operation: the kind the data layer's own callers use.
    virtual std::shared_ptr<IDataAccess> create() { return create(10); }

protected:
    // `kind` selects the implementation's flavour; its meaning is the implementation's.
    virtual std::shared_ptr<IDataAccess> create(int kind) = 0;
};

}  // namespace da
