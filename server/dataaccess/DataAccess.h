#pragma once
// The one implementation of da::IDataAccess. It owns nothing: each operation takes a pooled
// connection from the connection manager, runs named statements on it under one of the retry
// wrappers below, and gives the connection back when it returns or throws. Beyond its pointers
// it holds two settings, the language of stored texts and the audit switch of the incident
// operations, which are plain values set before use; otherwise any thread may run operations
// on one object at the same time. The connection manager, the statements handler, the
// configuration and the log sink must outlive it.
//
// An operation captures its arguments in a function bool(dbc::Connection*) that does its SQL
// work and throws database errors, and hands it to a wrapper: SQL errors that may pass (lock
// waits, deadlocks, lost connections) are retried, every other exception leaves unchanged. An
// operation that appends to a caller's container guards it with da::SqlSizeGuard, so that a
// retried attempt does not append again what a failed one appended.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/blank_fwd.hpp>
#include <boost/optional.hpp>
#include <boost/variant/variant_fwd.hpp>

#include "server/dataaccess/DataAccessBase.h"
#include "server/sql/SqlRetry.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;
class ITranslationUpdater;
enum class Language : std::int32_t;
enum class ESqlStatement : std::int32_t;

namespace dbc {
class IConnectionManager;
class PreparedStatement;
class ResultSet;
}  // namespace dbc
namespace da {
struct ProcessTreeAlarmInfo;
}
namespace ah {
enum class ActionHistoryOperation : std::int32_t;
}

class DataAccess : public da::DataAccessBase {
public:
    // Stores the pointers, none owned; `configurationManager` and `translationUpdater` may be
    // null. `attemptLimit` bounds the runs of one operation and is passed to the connection
    // manager when a connection is taken.
    DataAccess(IReporting* reporting, dbc::IConnectionManager* connectionManager,
               ConfigurationManager* configurationManager,
               const ISqlStatementsHandler* statementsHandler,
               ITranslationUpdater* translationUpdater, unsigned attemptLimit);
    ~DataAccess() override;

    void setLanguage(Language language) override;
    void setAuditDisabled(bool disabled) override;
    EDbmsType getDbmsType() override;
    // The connection manager's connection for the attempt limit; its errors propagate.
    std::shared_ptr<dbc::Connection> getConnection() override;
    // The same; the wrappers take it to replace a connection that failed.
    std::shared_ptr<dbc::Connection> getNewConnection() override;

    // The database server itself. Name, version, existence, the temporary size and the
    // directories run once on a connection of their own (their SQL errors propagate, but
    // getDbTemporaryDirectory reports them and answers false); the other sizes go through
    // getDbSetting or retrySqlCall. A missing or unreadable setting counts as size 0.
    std::string getDatabaseName() override;
    std::string getDbmsVersion(bool full) override;
    bool doesDatabaseExist(const std::string& name) override;
    std::int64_t getDatabaseTotalSize() override;
    std::int64_t getDbDataSize() override;
    bool canGetDbDataSize() override;
    da::DbSizeAnswer getDbTemporarySize() override;
    std::int64_t getRedoLogSize() override;
    std::int64_t getBinLogsSize() override;
    bool getBinLogInfo(da::BinLogInfo* info) override;
    bool getDbTemporaryDirectory(std::string* temporaryDirectory,
                                 std::string* dataDirectory) override;
    bool getTmpDataDirPath(std::string* temporaryDirectory, std::string* dataDirectory) override;
    std::string getDatabaseHost() override;
    bool isDatabaseLocal() override;
    bool getDbFiles(const std::function<void(const da::DbFile&)>& callback) override;

    // Settings, locks and maintenance facts, each under retrySqlCall.
    // Takes a connection even when `skip` is set, without retrying; its SQL errors propagate.
    bool checkDbSettings(int skip) override;
    bool getDbSetting(std::string_view name, std::string* value) override;
    bool testDbLock(std::wstring_view lockName, bool* locked) override;
    bool getSqlProcessId(unsigned int* processId) override;
    bool getSqlProcessName(std::string* name) override;
    bool getGrowthStep(std::string_view table, unsigned int* step) override;
    bool getPartitions(const std::function<void(const da::Partition&)>& callback) override;
    bool getDbTables(const std::function<void(const da::DbTable&)>& callback) override;
    bool getPartitionedEventTables(da::PartitionedEventTables* tables) override;

    // Stored configuration values, the policy values (the flag of the shared forms), and the
    // database's own records.
    bool getMinMax(std::string_view table, std::string_view column, da::IdRange* range) override;
    bool getDatabaseId(std::string* id) override;
    bool getPolicyConfig(da::ConfigValues* values) override;
    bool setConfigValue(const std::string& key, const std::string& value, bool policy) override;
    bool setPolicyConfigValue(const std::string& key, const std::string& value) override;
    bool removeConfigValue(const std::string& key, bool policy) override;
    bool removePolicyConfigValue(const std::string& key) override;
    bool getConfigValue(const std::string& key, std::string* value) override;
    // False, instead of an SQL error, when the version could not be read.
    bool getLastCommittedServerVersion(std::string* version) override;
    bool commitLastServerVersion(const std::string& version) override;
    bool addDbLogMessage(const std::string& message, da::DbLogCategory category) override;
    bool killConnection(const boost::uuids::uuid& id,
                        const da::ProcessIdSource& processId) override;

    // The audit trail. The wrapper runs `operation` in one transaction under the retry policy;
    // every retry first rolls back what the failed attempt did and marks the records it
    // appended failed (result 2), so that they are stored as failed beside the records of the
    // attempt that counts. The records are stored by `store` in the same transaction, which
    // commits only when both succeeded; after an exception the records are stored, failed,
    // on a new connection, and the exception leaves.
    bool retrySqlCallWithAudit(const da::AuditedOperation& operation,
                               audit_log::IAuditContext* context) override;
    bool retrySqlCallWithAudit(const da::AuditedOperation& operation,
                               const da::AuditStoreStep& store,
                               audit_log::IAuditContext* context) override;
    // The records in a transaction of their own; `records` is left empty.
    bool storeAuditRecords(std::vector<ah::ActionHistoryRecord>* records,
                           audit_log::IAuditContext* context) override;
    // The records on the caller's connection (and transaction), each stamped with `origin`.
    bool storeAuditRecords(const std::vector<ah::ActionHistoryRecord>& records,
                           dbc::Connection* connection, std::int32_t origin);
    bool storeAuditRecord(const ah::ActionHistoryRecord& record) override;
    // The same, logging every exception and answering false for it.
    bool tryStoreAuditRecord(const ah::ActionHistoryRecord& record) override;
    // Up to `count` stored rows after the row id `position`, in id order, appended with the
    // names the session's language gives them.
    bool getActionHistoryBatchToExport(std::uint32_t count, std::int64_t position,
                                       std::vector<ah::ActionHistoryView>* views) override;

    // Console users: their names, settings and presets, and the web-console users with their
    // class. A nil user uuid is stored and matched as NULL (except by updateBrannockUserNames).
    // A settings or preset call first creates its section when it is missing.
    bool getUserSettings(const da::UserUuid& user, const std::string& section,
                         std::string* value) override;
    bool setUserSettings(const da::UserUuid& user, const std::string& section,
                         const std::string& value) override;
    bool getUsersSettings(std::vector<da::UserSetting>* settings) override;
    bool checkIfZoaUsernameExists(const da::UserUuid& user) override;
    bool setZoaUserDetails(const da::UserUuid& user, const std::string& name,
                           const da::OptionalNodeUuid& node,
                           const boost::optional<bool>& flag) override;
    bool getZoaUsername(const da::UserUuid& user, std::string* name) override;
    bool getZoaUserUuid(const std::string& name, da::UserUuid* user) override;
    bool selectPresets(const da::UserUuid& user, const std::string& section,
                       std::vector<da::Preset>* presets) override;
    // True when the upsert reports fewer than 3 affected rows (inserted, changed or unchanged).
    bool updatePreset(const da::UserUuid& user, const std::string& section,
                      const da::Preset& preset) override;
    bool deletePreset(const da::UserUuid& user, const std::string& section,
                      const da::Preset& preset) override;
    bool getUsersPresets(std::vector<da::UserPreset>* presets) override;
    bool updateBrannockUserNames(const std::vector<zoa::UserUuidNamePair>& names) override;
    // Without a configuration manager only the nil and the all-ones uuids count as system
    // users.
    bool getWebConsoleUsers(std::vector<da::WebConsoleUserEx>* users) override;

    // External search pages and comments. The comment changes are audited: one record each
    // (110 added, 111 updated, 112 deleted) with the comment id as the secondary id.
    // getComments reads the comments of `commentIds` on the object; no ids read none.
    bool getExternalSearchPages(da::ExternalSearchType type,
                                std::vector<da::SearchPageInfo>* pages) override;
    bool setExternalSearchPage(da::ExternalSearchType type, signed char order,
                               const std::string& label, const std::string& link) override;
    bool deleteExternalSearchPage(int searchPageId) override;
    bool getComments(unsigned long long objectId, DatabaseObjectType type,
                     std::vector<da::Comment>* comments,
                     const std::vector<int>& commentIds) override;
    bool addComment(unsigned long long objectId, DatabaseObjectType type,
                    const da::UserUuid& author, const std::string& text,
                    audit_log::IAuditContext* context) override;
    bool isCommentOwner(int commentId, const da::UserUuid& user) override;
    bool updateComment(int commentId, const std::string& text, long long objectId,
                       DatabaseObjectType type, const da::UserUuid& user,
                       audit_log::IAuditContext* context) override;
    bool deleteComment(int commentId, long long objectId, DatabaseObjectType type,
                       const da::UserUuid& user, audit_log::IAuditContext* context) override;
    // False, with the reference set to id -1 and type 255, for a comment that is not found.
    bool getCommentObject(int commentId, GenericObjectReference& reference) override;
    // The stored process of the computer `clientId` with the record's pid, image and start
    // second; -1 when none is stored.
    long long getProcessId(const ProcessInfo& process, int clientId) override;
    // The modules that rules marked suspicious in the stored process, as SHA-1 and SHA-256.
    std::vector<UniqueModuleIdentifier> getSuspiciousModulesForProcess(
        long long processId) override;

    // Errors, performance measurements and alerts. A reported error keeps its first 1024
    // characters. The performance series is 100 averages of equal time buckets ending now
    // (bucket 0 the oldest); without any stored measurement the caller's series stays.
    // getServerPerformanceInfo runs once, without retrying, and is true for exactly one row.
    bool reportError(int computerId, const char* message) override;
    bool getErrors(std::vector<da::ErrorInfo>* errors, unsigned long* total,
                   const da::Range& range) override;
    bool getServerPerformanceStatistics(std::vector<da::Measurement>* measurements,
                                        da::EMeasurmentType kind, int period) override;
    bool addStat(unsigned long long value, da::EMeasurmentType kind) override;
    bool getServerPerformanceInfo(telemetry::StatisticsInfo* info) override;
    bool storeServerPerformanceInfo(const telemetry::StatisticsInfo& info) override;
    bool selectAlertsIds(std::vector<long long>* ids) override;
    bool deleteAlertsIds(const std::vector<long long>& ids) override;
    // Asks the translation updater for every resource id of every alert.
    bool insertAlerts(const std::vector<da::AlertWithGroup>& alerts) override;

    // Notifications, their localised descriptions and the closed announcements. A new
    // notification first finds or stores its description in every available language; lists
    // of no ids resolve and count nothing ("IN ()" is no SQL). purgeOldAnnouncements keeps the
    // closed announcements of the given public ids (none: removes all).
    bool newNotification(NotificationType type, std::int64_t objectId,
                         std::int64_t secondaryObjectId, std::int64_t tertiaryObjectId,
                         const std::wstring& additionalInfo,
                         const boost::optional<da::SystemTimePoint>& expiration) override;
    bool updateNotification(NotificationType type, std::string_view assignments,
                            std::string_view conditions,
                            const da::NotificationBinder& binder) override;
    bool insertUpdateFullDbNotification(bool full) override;
    bool getCurrentNotifications(std::vector<da::NotificationInfo>* notifications) override;
    bool resolveNotifications(const std::vector<std::int32_t>& ids, NotificationState state,
                              audit_log::IAuditContext* context) override;
    bool resolveNotificationsForDeletedExclusions() override;
    bool getNumberOfAccessibleActiveNotifications(const std::vector<std::int32_t>& ids,
                                                  std::int64_t* count) override;
    bool getNotificationDescriptionId(NotificationType type, std::int64_t objectId,
                                      std::int64_t secondaryObjectId,
                                      const std::wstring& additionalInfo,
                                      std::int32_t* descriptionId) override;
    bool updateNotificationsDescriptions() override;
    bool getExpiredActiveNotificationIds(std::vector<std::int32_t>* ids) override;
    bool getClosedAnnouncements(const da::UserUuid& user,
                                std::vector<da::UserUuid>* publicIds) override;
    bool markAnnouncementAsClosed(const da::Announcement& announcement) override;
    bool purgeOldAnnouncements(const std::vector<da::UserUuid>& publicIds) override;

    // Diagnostics. The dumps write the result as comma-separated text (a header of column
    // names, then a line per row); dumpTable writes `directory`/`table`.log and refuses a
    // table name that is not made of letters, digits and underscores. A list of no
    // categories reads no debug entries.
    bool dumpTable(std::string_view table, boost::filesystem::path directory) override;
    bool dumpRunningQueries(const boost::filesystem::path& file) override;
    bool getColumnsFilters(da::ColumnsFiltersCategory category,
                           da::ColumnsFilters* filters) override;
    bool getTopDebugStack(unsigned int count, std::vector<std::string>* stack) override;
    bool getDatabaseDebugInfoSince(const da::SystemTimePoint& since,
                                   const std::function<void(const da::DebugTableEntry&)>& callback,
                                   const std::vector<da::DbLogCategory>& categories) override;
    bool insertSlowRequest(const da::UserUuid& user, std::string_view first,
                           std::string_view second, std::string_view third, std::int32_t number,
                           std::chrono::microseconds duration) override;

    // Translation resources. updateTranslations loads all texts through a bulk data file into
    // a staging table and merges it into "translation_resources" in one transaction;
    // ensureTranslatorResource lets the translation updater store one resource's texts on a
    // connection of its own, without retrying, and does nothing without an updater.
    bool getPresentTranslationResources(std::vector<std::int64_t>* ids) override;
    bool wasNewLanguageAdded() override;
    bool updateTranslations(const std::vector<da::TranslationResource>& resources) override;
    void ensureTranslatorResource(std::int64_t resourceId) override;

    // The change feeds of the agents' rule engine and their current versions.
    bool getModulesSafeFlagInfo(
        std::int32_t version,
        da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets>* answer) override;
    bool getExclusionsInfo(std::int32_t version,
                           da::ChangedRuleEngineData<da::ChangedExclusion>* answer) override;
    bool getListRulesChangedSinceVersion(
        std::int32_t version, da::ChangedRuleEngineData<da::ChangedRule>* answer) override;
    bool getModulesTagsChangedSinceVersion(
        std::int32_t version, da::ChangedRuleEngineData<da::ChangedModuleTags>* answer) override;
    // Nothing without `out`.
    bool getBlockedModulesStatus(std::int32_t first, std::int32_t second,
                                 std::vector<da::BanHashInfo>* out) override;
    std::int64_t getModulesSafeFlagsVersion() override;
    std::int64_t getCurrentRulesRevision() override;
    std::int64_t getExclusionsVersion() override;
    // The process-wide tags-objects revision (RevisionCounters.h).
    std::int32_t getCurrentTagsObjectsRevision() override;
    // Column 0 of the statement's last row (64-bit or 32-bit as the column is), `fallback`
    // for NULL and when there is no row; under retrySqlCall.
    std::int64_t getSingleValueUsingStatement(ESqlStatement statement, std::int64_t fallback);

    // Stored processes, each read under retrySqlCall. getProcess reads the process, its
    // statistics, its loaded modules and its parent, each under a retry loop of its own (its
    // body ignores the connection it is given); false when the process or its stored parent
    // is missing. getProcessBasics leaves the record untouched without a row and sets every
    // optional member it reads (NULL empties it).
    bool getProcess(da::Process* process, long long processId) override;
    bool getProcessBasics(da::Process* process, long long processId) override;
    bool getProcessWorkingDirectory(long long processId, std::string* directory) override;
    boost::optional<da::ConnectProcessInfo> getProcessInfoForNorvConnect(
        long long processId) override;
    // The six counters, all 0 when the process has no statistics row; true.
    bool getProcessStatistics(da::Process* process, long long processId);
    // Appends the paths of the modules the process loaded; a retried attempt does not
    // append twice.
    bool getProcessLoadedModules(da::Process* process, long long processId);

    // Process trees. The tree walks read the process and at most `ancestorLevels` ancestors,
    // and `descendantLevels` levels of descendants; a node is stored once.
    bool getProcessTreeParentInfo(da::ProcessTreeParentInfo* info, long long processId) override;
    bool getProcessTreeNodeInfo(da::ProcessTreeNodeInfo* info, long long processId,
                                bool includeNonGlobalAlarms, int childrenParameter,
                                int maxAlarms) override;
    bool getProcessTreeNodes(da::ProcessTreeNodes* nodes, long long processId, int ancestorLevels,
                             int descendantLevels, int maxAlarms,
                             boost::optional<int> childrenPerLevel) override;
    bool getProcessTreeForKyr(da::ProcessTreeNodes* nodes, long long processId, int ancestorLevels,
                              int descendantLevels, int maxDescendants) override;
    // Appends the children of the process, then its ancestry (the process itself first) up
    // the stored parents; the walk stops at a process seen before and after
    // kTelemetryAncestryDepth steps, so that a cycle in the stored parents ends. True when the
    // ancestry is not empty.
    bool getProcessTreeForTelemetry(std::vector<da::DetectionProcessTelemetryInfo>* ancestry,
                                    std::vector<da::DetectionProcessTelemetryInfo>* children,
                                    long long processId) override;
    boost::optional<std::vector<long long>> getProcessChildProcesses(long long processId) override;
    static constexpr int kTelemetryAncestryDepth = 1024;

    // Process ids and the external store's process identifiers; -1 or nothing for what the
    // database does not hold.
    long long getProcessIdByUuid(const boost::uuids::uuid& uuid) override;
    long long getProcessIdByKyrUuid(const kyr::ProcessIdentifier& identifier) override;
    boost::optional<kyr::ProcessIdentifier> getProcessKyrUuidById(long long processId) override;
    std::vector<long long> getProcessIdsByKyrUuids(
        const da::ProcessIdentifierSet& identifiers) override;
    // True when every id added a new entry.
    bool getProcessKyrUuidsByIds(const std::vector<long long>& ids,
                                 da::ProcessIdentifiersById* identifiers) override;
    // A stored (not derived) process uuid with its machine.
    long long getProcessIdByDbUuid(const kyr::ProcessIdentifier& identifier);

    // The safe flag of a stored script (audited), and the directory information of users.
    bool updateScriptWithSafe(long long scriptId, bool safe,
                              audit_log::IAuditContext* auditContext) override;
    bool getUserInfo(da::ExtendedUserInfo* user) override;
    bool setUserInfo(const da::ExtendedUserInfo& user) override;
    bool setUsersLastUpdated(const std::vector<std::string>& sids) override;
    bool getUsersWithStaleADInfo(std::chrono::microseconds maxAge,
                                 std::vector<std::string>* sids) override;

    // Incidents. Creation and edits are audited (object type 13: 1 created, 2 edited) unless
    // the incident audit is suppressed; updateIncident is done only when one row changed. A
    // type name is stored lower-cased, so that names differing in case share one type row.
    // getTopIncidentCountByAuthor folds the virtual user's members into one entry and keeps
    // the `limit` largest; no ids count nothing.
    bool updateIncident(const std::string& name, const std::string& description, bool flag,
                        int incidentId, audit_log::IAuditContext* auditContext) override;
    bool insertNewIncident(const std::string& name, const std::string& description,
                           const rules::RecommendedActionsLocalized& recommendedActions,
                           incidents::IncidentSeverity severity, const da::UserUuid& author,
                           const da::UserUuid& assignee, bool investigatedByNorv,
                           const boost::optional<std::string>& incidentType,
                           boost::optional<da::SystemTimePoint> creationTime, int* incidentId,
                           audit_log::IAuditContext* auditContext, int accessGroup,
                           da::UuidGenerator uuidGenerator, boost::uuids::uuid* newUuid) override;
    boost::optional<std::string> getIncidentType(int incidentId) override;
    bool markCurrentIncident(const da::UserUuid& user, int incidentId) override;
    bool getTopIncidentCountByAuthor(const std::vector<int>& ids, unsigned long limit,
                                     std::vector<da::IncidentCountByAuthor>* result,
                                     const VirtualUsersManager& virtualUsers) override;

    // The objects of incidents. Adding (102) and removing (103) an object is audited on the
    // incident with the object as the secondary id, except for the graph's extra nodes and
    // while the incident audit is suppressed; removing one also removes its edges. Computers
    // of removed machines are left out of the typed listing and the graph while the setting
    // Server/ExcludeRemovedMachinesObjects is on (also without a configuration).
    bool insertIncidentObject(int incidentId, long long objectId, DatabaseObjectType objectType,
                              const da::SystemTimePoint& timestamp, bool isOrigin,
                              audit_log::IAuditContext* auditContext) override;
    bool insertIncidentObject(int incidentId, long long objectId, DatabaseObjectType objectType,
                              const da::SystemTimePoint& timestamp, bool isOrigin,
                              const boost::uuids::uuid& nodeUuid,
                              audit_log::IAuditContext* auditContext) override;
    bool removeIncidentObject(int incidentId, long long objectId, DatabaseObjectType objectType,
                              audit_log::IAuditContext* auditContext) override;
    bool getIncidentObjects(int incidentId,
                            std::vector<da::IncidentRelatedObject>* objects) override;
    bool getIncidentObjects(int incidentId, DatabaseObjectType objectType,
                            std::vector<da::IncidentRelatedObject>* objects) override;
    bool getIncidentObjects(int incidentId, DatabaseObjectType objectType,
                            boost::optional<int> limit,
                            std::vector<da::IncidentRelatedObject>* objects) override;
    bool getIncidentObjectsInfo(int incidentId, da::IncidentObjectInfoCallback&& callback) override;
    bool getIncidentPublicEdgesInfo(int incidentId, da::IncidentEdgeFamilies* families) override;
    // One record per listed alarm that exists, in alarm id order, appended: its computer, its
    // process and that process's parent, and its event's id and time. No ids ask nothing.
    bool getAlarmObjectsInfo(const std::vector<int>& alarmIds,
                             std::vector<da::AlarmRelatedObjectsInfo>* infos) override;

    // The incident's graph: each object once (its label and flag from the first row naming
    // it), one edge per row with both ends. The stored graph text is kept per incident with
    // the hash of what it was made from.
    bool getIncidentGraph(int incidentId, da::IncidentGraph* graph) override;
    bool getIncidentGraphBlob(int incidentId, const Sha1Hash& hash, std::string* blob) override;
    bool storeIncidentGraphBlob(int incidentId, const Sha1Hash& hash,
                                const std::string& blob) override;
    bool clearIncidentGraphBlob(int incidentId) override;
    // Reads rows of the graph's eleven columns into `graph`, indexing the nodes it adds.
    static void readIncidentGraphRows(dbc::ResultSet* rows, da::IncidentGraph* graph);
    // An edge's detections text, "id score id score ...", split at every single space. An
    // empty text carries no detection, and a last id without its score is dropped; a token
    // that is no number throws std::invalid_argument or std::out_of_range.
    static void parseIncidentGraphDetections(const std::string& text,
                                             std::vector<da::IncidentGraphDetection>* detections);

    // The stored edges and extra nodes of incident graphs, and the graph's public form. The
    // removals are false when there was nothing to remove; insertIncidentEdge adds no edge
    // between ends that already have one, and answers true all the same. bulkInsertIncidentEdges
    // writes its data file once and loads it in one transaction; an edge without a uuid is
    // stored without one. getIncidentGraphWithoutStoring builds the graph of objects and edges
    // that no incident holds from temporary tables of its connection.
    bool insertIncidentExtraNode(const da::IncidentExtraNode& node, long long* nodeId) override;
    bool removeIncidentExtraNodes(int incidentId) override;
    // False when there is no node `nodeId`; `node` is then untouched.
    bool getIncidentExtraNode(long long nodeId, da::IncidentExtraNode* node) override;
    bool bulkInsertIncidentEdges(int incidentId,
                                 const std::vector<da::IncidentEdge>& edges) override;
    bool insertIncidentEdge(int incidentId, const boost::uuids::uuid& edgeUuid,
                            const da::IncidentEdge& edge) override;
    bool insertIncidentEdge(int incidentId, const da::IncidentEdge& edge) override;
    bool removeIncidentEdges(int incidentId) override;
    bool getIncidentEdges(int incidentId, std::vector<da::IncidentEdge>* edges) override;
    bool getIncidentGraphPublicEdges(int incidentId, da::IncidentGraphPublicEdges* edges) override;
    bool getIncidentGraphPublicNodes(int incidentId,
                                     std::vector<da::IncidentGraphPublicNode>* nodes) override;
    bool removeIncidentGraphEdge(int incidentId, const boost::uuids::uuid& edgeUuid) override;
    bool checkIfIncidentEdgeExists(int incidentId, const boost::uuids::uuid& edgeUuid) override;
    bool getIncidentNodeIdAndTypeByUuid(int incidentId, long long* objectId,
                                        DatabaseObjectType* objectType,
                                        const boost::uuids::uuid& nodeUuid) override;
    bool incidentHasObject(int incidentId, long long objectId,
                           DatabaseObjectType objectType) override;
    bool getIncidentGraphWithoutStoring(const std::vector<da::IncidentRelatedObject>& objects,
                                        const std::vector<da::IncidentEdge>& edges,
                                        da::IncidentGraph* graph) override;

    // The last incident reported for a computer or within a window (false, leaving the output,
    // without one), the incidents' identity in the external store, and an incident's activity
    // history. The window binds its whole seconds. getIncidentActivities skips the kinds it does
    // not know and logs and skips an entry that cannot be decoded; the list readers append (a
    // retried attempt does not append twice).
    bool getLastReportedIncidentIdForComputer(int computerId, int* incidentId) override;
    bool getLastReportedIncidentIdInLastXSeconds(int value,
                                                 const std::chrono::system_clock::time_point& now,
                                                 const std::chrono::microseconds& window,
                                                 int* incidentId) override;
    bool getLastReportedIncidentIdInLastXSecondsForComputer(
        int computerId, const std::chrono::system_clock::time_point& now,
        const std::chrono::microseconds& window, int* incidentId) override;
    bool mapIncidentIdWithKyrUuid(int incidentId, const boost::uuids::uuid& kyrUuid,
                                  const da::NodeUuid& computerUuid) override;
    da::IncidentKyrIdentity getIncidentKyrUuidByDbId(int incidentId) override;
    boost::optional<int> getIncidentDbIdByKyrUuid(const boost::uuids::uuid& kyrUuid) override;
    void getIncidentIdsUnmigratedToKyr(std::vector<int>* incidentIds) override;
    void getIncidentActivities(int incidentId,
                               std::vector<da::IncidentActivity>* activities) override;
    // The detections of an incident's context by alarm uuid, in alarm order. An empty list
    // takes no connection.
    std::vector<da::IncidentContextIndicator> getIndicatorsForIncidentContext(
        const std::vector<boost::uuids::uuid>& alarmUuids) override;
    // The processes of an incident's context by database id, in id order, each with its
    // parent and its parent's parent; a process whose start does not convert is left out. An
    // empty list takes no connection.
    std::vector<da::IncidentContextProcess> getProcessesForIncidentContext(
        const std::vector<long long>& processIds) override;

    // Incident reads and single-field updates. The timeline gives the 30 UTC days ending
    // today, one entry each. Every update is audited (100 assignee, 101 status, 104 severity,
    // 2 name or description; 1 for a creation by a rule action) unless suppressed.
    bool getIncidentsTimeline(const std::vector<int>& incidentIds,
                              std::vector<da::DailyObjects>* days) override;
    bool getCurrentIncidentId(const da::UserUuid& user, int* incidentId) override;
    bool getIncident(int incidentId, da::Incident* incident) override;
    bool getIncidentIds(std::vector<int>* incidentIds) override;
    bool getIncidentsToAutoClose(std::vector<int>* incidentIds) override;
    bool updateIncidentAssignee(int incidentId, const da::UserUuid& assignee, bool flag,
                                audit_log::IAuditContext* context) override;
    bool getIncidentStatus(int incidentId, incidents::IncidentStatus& status) override;
    bool updateIncidentStatus(int incidentId, incidents::IncidentStatus status,
                              const boost::optional<incidents::IncidentStatusReason>& reason,
                              bool flag, audit_log::IAuditContext* context) override;
    bool updateIncidentSeverity(int incidentId, incidents::IncidentSeverity severity, bool flag,
                                audit_log::IAuditContext* context) override;
    bool updateIncidentName(int incidentId, const std::string& name, bool flag,
                            audit_log::IAuditContext* context) override;
    bool updateIncidentDescription(int incidentId, const std::string& description, bool flag,
                                   audit_log::IAuditContext* context) override;
    bool getFreshOpenIncidents(std::vector<zoa::Incident>* incidents) override;
    bool getIncidentMachines(int incidentId, std::vector<da::NodeUuid>* machines) override;
    bool insertNewIncidentFromRuleAction(
        const std::wstring& name, const std::string& description,
        const rules::RecommendedActionsLocalized& recommendedActions,
        incidents::IncidentSeverity severity, int* incidentId, const da::SystemTimePoint& time,
        audit_log::IAuditContext* context, int value) override;

    // The clock of the timeline; the system clock unless a test sets another (an empty
    // function restores it).
    void setClockForTesting(std::function<da::SystemTimePoint()> clock);
    // Rule flags, texts, extended incident definitions, references and the rules revision,
    // each under retrySqlCall. getCardinalityForHvrRule sets the counts of the stored rows
    // on the caller's record without resetting it first, and skips (and logs) a row whose
    // dimension is not one of the nine. storeExtendedIncidentRuleDefinition writes the
    // definition row and, for a threshold, all nine counts; false, running nothing, for no
    // definition. getLatestEnabledReferencingRules replaces the list; false, leaving it, for a
    // rule that is not stored.
    bool getRuleFlags(int ruleId, da::RuleFlags* flags) override;
    bool loadRuleDescriptionFromDatabase(da::Rule* rule) override;
    bool getCardinalityForHvrRule(int ruleId, hvr::threshold::Cardinality* cardinality) override;
    bool storeExtendedIncidentRuleDefinition(
        int ruleId, const hvr::ExtendedIncidentDefinition& definition) override;
    // The same on the caller's connection and transaction.
    bool storeExtendedIncidentRuleDefinitionOn(dbc::Connection* connection, int ruleId,
                                               const hvr::ExtendedIncidentDefinition& definition);
    bool enableReferencedRules(int ruleId) override;
    bool getLatestEnabledReferencingRules(int ruleId,
                                          std::vector<sql_common::RuleIdAndName>* rules) override;
    bool incrementAllRulesRevision() override;

    // Rule switches and the mapping between rule ids, families and uuids. markRuleWithEnabled
    // and markRuleWithRemoved are audited (4 enabled, 5 disabled, 3 removed) and take the next
    // rules revision; an unknown rule is recorded as failed. The list lookups append and cut a
    // failed attempt's rows back before the retry; a lookup of an empty list runs nothing.
    bool markRuleWithEnabled(int ruleId, bool enabled, audit_log::IAuditContext* context) override;
    bool markRuleWithRemoved(int ruleId, int unused, audit_log::IAuditContext* context) override;
    void clearRuleFlagNew(int ruleId) override;
    bool getRuleFamilyIdFromRuleId(int ruleId, int* familyId) override;
    bool getRuleUuidsByFamilyIds(const std::vector<int>& familyIds,
                                 std::vector<boost::uuids::uuid>* uuids) override;
    bool getRuleIdsFamilyIdsByUuids(const std::vector<boost::uuids::uuid>& uuids,
                                    std::vector<sql_common::RuleIds>* ruleIds) override;
    bool getRecentRuleIdByFamilyId(int familyId, int* ruleId) override;
    bool getRecentRuleIdByUuid(const boost::uuids::uuid& uuid, int* ruleId) override;
    bool getSilentRuleIds(std::vector<int>* ruleIds) override;
    bool getRuleInfoForAutoexclusion(int ruleId, da::RuleInfoForAutoexclusion* info) override;
    bool getAllRulesIdsFromFamilyIds(const std::vector<int>& familyIds,
                                     std::unordered_set<int>& ruleIds) override;
    bool getRuleIdsFromFamilyId(int familyId, std::vector<int>* ruleIds) override;
    bool getSingleFamilyIdFromRuleId(int ruleId, int* familyId) override;

    // Rule revisions: creating a rule family, revising it, reading what the console shows of
    // a revision, and the localized texts and users' actions stored beside it. A new revision
    // (newRule, updateRule, updateRuleByGuid) is written with its audit records, targets,
    // tags, referenced rules, MITRE techniques and extended definition in one transaction on
    // one connection, so that a failure leaves none of them behind; the names are stored cut
    // to 256 characters, messages to 1024 and categories to 255. SQL errors that leave these
    // three are reported, then thrown. The readers leave their outputs untouched without a
    // row; the list readers append (a retried attempt does not append twice). The
    // localisation loads send up to 1000 rows per statement.
    bool checkIfRuleExists(const std::string& name, int* ruleId) override;
    bool newRule(int* ruleId, const da::Rule& rule, const std::string& xml, bool enable,
                 audit_log::IAuditContext* context, int machineId,
                 const std::vector<int>& exclusionIds, const std::vector<int>& targetIds,
                 std::optional<int> copyTagsFromRuleId,
                 std::optional<da::RuleFlags> flags) override;
    bool getRuleActions(int ruleId, rules::RuleActionTypes* actions) override;
    bool getRuleIdByAlarmId(int alarmId, int* ruleId) override;
    bool getRule(da::Rule* rule, int ruleId) override;
    bool getRulesBasicInfo(const std::vector<long long>& ruleIds,
                           std::vector<da::RuleBasicInfo>* rules) override;
    bool getRuleName(int ruleId, std::string* name) override;
    bool getRuleExplanation(int ruleId, std::string* explanation) override;
    bool getRuleRecommendedActions(int ruleId,
                                   rules::RecommendedActionsLocalized* actions) override;
    bool getRulesNames(std::vector<std::string>* names) override;
    bool getRuleBody(std::string* body, int ruleId) override;
    bool getRuleInfoForRulesEngine(int ruleId, da::RuleInfoForRulesEngine* info) override;
    bool getRuleUnresolvedDetectionsCount(int ruleId, long long* count) override;
    std::int64_t getNewOrUpdatedExclusionsCount() override;
    std::int64_t getNewOrUpdatedRulesCount() override;
    bool updateRule(const da::Rule& rule, const std::string& xml, bool enable, int* newRuleId,
                    audit_log::IAuditContext* context) override;
    // Logs an Error line to `reporting` when no revision has the GUID.
    da::OptionalRuleIds findRuleIdWhereGuid(IReporting* reporting,
                                            const boost::uuids::uuid& guid) override;
    // By the rule's GUID: a new family, the newest revision made current again (same XML),
    // or a new revision of the family (other XML). Problems are put in `errors` as message
    // 300 and answered false.
    bool updateRuleByGuid(const rules::RuleMetadata& metadata, std::string_view xml, bool enable,
                          const std::vector<int>& targetIds, da::RuleFlags flags,
                          bool replaceTargets, int* ruleId, int* ruleFamilyId,
                          utils::ErrorInfo* errors, audit_log::IAuditContext* context,
                          std::optional<std::uint32_t> diagnosticTaskId) override;
    bool updateRuleLocalizationBatch(const std::vector<da::RuleLocalization>& texts) override;
    bool updateTagsLocalization(const std::vector<da::RuleTagSingleLocalization>& names) override;
    bool updateRuleUsersActions(int ruleId, std::optional<rules::RuleActionTypes> actions,
                                audit_log::IAuditContext* context) override;
    // On a connection of its own, without retrying; nil GUIDs are skipped.
    bool storeRuleReferencedRule(
        int ruleId, const std::vector<boost::uuids::uuid>& referencedRuleGuids) override;
    // The same on the caller's connection and transaction.
    void storeRuleReferencedRuleOn(dbc::Connection* connection, int ruleId,
                                   const std::vector<boost::uuids::uuid>& referencedRuleGuids);

    // MITRE techniques and the status rows of rules, each under retrySqlCall. The appending
    // reads cut a failed attempt's rows back before the retry.
    bool updateMitreTechniques(const std::vector<da::MitreField>& techniques) override;
    bool getMitreNames(int id, std::vector<da::MitreField>* techniques) override;
    std::vector<da::MitreTechniqueCount> getMitreTechniquesForDetections(
        const std::vector<boost::uuids::uuid>& detections) override;
    bool newMitreIdWithRuleId(int ruleId, const std::vector<std::string>& mitreIds) override;
    // The same on the caller's connection and transaction.
    bool linkMitreIdsOn(dbc::Connection* connection, int ruleId,
                        const std::vector<std::string>& mitreIds);
    bool getRuleStatus(int ruleId, da::RuleStatusAndFlags* status) override;
    bool getInternalRulesStatus(std::vector<da::RuleStatusAndFlags>* statuses) override;
    bool getActiveRulesStatus(std::vector<da::RuleStatusAndFlags>* statuses) override;
    bool getRulesStatusWorker(ESqlStatement statement,
                              std::vector<da::RuleStatusAndFlags>* statuses);

    // Tags, looked up by name in the data access's language. Attaching and detaching are
    // audited (90 attached, 91 detached, the tag id as the secondary id); a change of a
    // module's tags takes the next tags-objects revision. setObjectTags makes the object's
    // tags the given names in one audited transaction: all of the change or none. The reads
    // append to their outputs (a map keeps the entry it had). getTagsForObject reads the tags
    // of a DLL's module, false when the DLL has none. getTagId answers -1 for an unknown name.
    int getTagId(std::string_view name) override;
    bool attachTagsToObject(const std::vector<std::string>& names, long long objectId,
                            DatabaseObjectType type, audit_log::IAuditContext* context) override;
    bool detachTagsFromObject(const std::vector<std::string>& names, long long objectId,
                              DatabaseObjectType type, audit_log::IAuditContext* context) override;
    bool setObjectTags(const std::vector<std::string>& names, long long objectId,
                       DatabaseObjectType type, audit_log::IAuditContext* context) override;
    bool getObjectsBoundToTag(int tagId, std::vector<GenericObjectReference>* objects) override;
    bool removeTag(int tagId, bool* hadModules, audit_log::IAuditContext* context) override;
    bool getTagObjectCount(int tagId, da::TagObjectCounts* counts) override;
    bool getTagsForObject(long long objectId, DatabaseObjectType type, da::TagsById* tags) override;
    bool getTagsForModuleByHash(const UniqueModuleIdentifier& id,
                                std::set<utils::ciwstring>* tags) override;
    bool getMachinesTagStateSince(const std::tm& since,
                                  da::IDataAccess::MachineTagStatesById* states) override;

    // Modules: one module with its statistics in a scope (the scope id is the statement's),
    // metadata and cached data by hashes, the top modules' statistics, a module's origins in a
    // group, and its dynamic threat detections. A module the database does not hold is no
    // error: false, or no row in the output. The readers that append (the statistics, the
    // origins) do not append twice when an attempt is retried; the others replace their output.
    bool addDynamicThreatDetectionInfo(const zoa::DynamicThreatDetectionInfo& info) override;
    bool getModule(da::Module* module, std::int64_t moduleId, std::int32_t scopeId) override;
    bool getModule(da::Module* module, const UniqueModuleIdentifier& id,
                   std::int32_t scopeId) override;
    bool getModuleMetadata(const UniqueModuleIdentifier& id, da::ModuleMetadata* row) override;
    bool getTopModulesStatistics(std::uint32_t count, da::ModuleStatisticsList* modules) override;
    bool getModuleOrigins(std::int64_t moduleId, const std::shared_ptr<INode>& group,
                          da::ModuleOrigins* origins) override;
    bool getModuleCachedData(std::vector<da::ModuleCachedData>* out,
                             const std::vector<UniqueModuleIdentifier>& ids) override;
    bool getModuleCachedDataWithStatistics(
        std::vector<da::ModuleCachedData>* out,
        const std::vector<da::ModuleAndDevices>& modules) override;
    // Loads the identifiers through a bulk data file into a temporary table on the attempt's
    // connection and runs `callback` with the connection and that table's name; true without
    // any database work for no identifiers. A data file that cannot be written throws
    // SqlBulkSerializationException.
    bool getModulesByHashCore(
        const std::vector<UniqueModuleIdentifier>& ids,
        const std::function<bool(dbc::Connection*, std::string_view)>& callback);

    // Module lookups. getModuleIdByHash writes 0 for an unknown module; getModuleIdByUuid
    // takes the id the uuid carries. getModuleLocationsByClient runs once on one connection
    // and reports an SQL error as false. getModuleFileOrigin keeps a stored origin of 0 or more.
    bool getModulesIdsAndNamesByHash(const std::vector<UniqueModuleIdentifier>& ids,
                                     ModuleHashMap<GenericObjectInfo>* out) override;
    bool getModuleHash(std::int64_t moduleId, UniqueModuleIdentifier* id) override;
    bool getModuleIdByHash(const UniqueModuleIdentifier& id, std::int64_t* moduleId) override;
    bool getModuleIdByUuid(const boost::uuids::uuid& uuid, std::int64_t* moduleId) override;
    bool isModuleInGroup(std::int64_t moduleId, std::int32_t groupId) override;
    bool getModuleLocationsByClient(std::int64_t moduleId,
                                    da::ModuleLocationsByClient* out) override;
    std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                           int computerId) override;
    bool getProcessModule(std::int64_t* moduleId, std::int64_t processId) override;
    bool getModuleIdByDllId(std::int64_t dllId, std::int64_t* moduleId) override;
    // Appends the popularity bins of the modules of a scope (a computer or group id).
    bool getModulesByPopularity(std::int32_t scopeId,
                                std::vector<da::ModulesByPopularity>* out) override;
    std::vector<da::ModuleCachedData> getLoadedLibrariesForProcess(std::int64_t processId) override;

    // Hash bans (audited, each with a new banned version; false and rolled back for a module
    // the database does not hold), the safe flag (audited), cloud data and sandbox state, and
    // the agents' metadata of a module.
    bool blockHash(const UniqueModuleIdentifier& hash, bool clean,
                   audit_log::IAuditContext* context, boost::optional<int> secondaryId) override;
    bool cleanHash(const UniqueModuleIdentifier& hash, audit_log::IAuditContext* context) override;
    bool unblockHash(const UniqueModuleIdentifier& hash,
                     audit_log::IAuditContext* context) override;
    std::int32_t getCurrentBannedVersion() override;
    void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) override;
    bool clearModuleSandvexNorvState(std::int64_t moduleId) override;
    bool setModuleSandvexNorvState(std::int64_t moduleId, ModuleSandvexNorvState state) override;
    bool setModuleSandvexNorvSentOn(std::int64_t moduleId,
                                    const da::SystemTimePoint& time) override;
    bool setModuleFlag(std::int64_t moduleId, EModuleFlags flag, bool value,
                       audit_log::IAuditContext* context) override;
    bool updateCloudInfo(const da::CloudInfo& info, bool insertWhenMissing) override;
    bool updateModuleMetadata(const ::ModuleMetadata& metadata, bool* updated) override;
    // False, with the record untouched, when the rule has no row for the module.
    bool getModuleFilteringRule(da::ModuleFilteringRule* rule) override;

    // Diagnostic tasks, each under retrySqlCall. A change of the task a rule carries stamps
    // the rule with the next rules revision. removeDiagnosticTaskFromRule takes the task id
    // and frees every rule that carries it. getDiagnosticTasksToPurge appends the tasks
    // created before the cut-off; a retried read does not append twice.
    bool insertNewDiagnosticTask(const boost::uuids::uuid& analysisUuid, int* taskId) override;
    bool disableDiagnosticTask(int taskId) override;
    bool getRuleAssociatedToDiagnosticTask(int taskId, int& ruleId) override;
    bool updateRuleDiagnosticTaskId(int ruleId, int taskId) override;
    bool getDiagnosticTaskByRule(int ruleId, boost::optional<DiagnosticTask>& task) override;
    bool getDiagnosticTaskNumberOfStoredDetections(int taskId, int& count) override;
    bool getDiagnosticReportContent(int taskId, std::string& report) override;
    bool getDiagnosticTaskAnalysisUuid(int taskId, boost::uuids::uuid& analysisUuid) override;
    bool getDiagnosticTasksToPurge(da::SystemTimePoint cutOff, std::vector<int>& taskIds) override;
    bool removeDiagnosticTaskFromRule(int id) override;
    bool purgeDiagnosticTaskData(int taskId) override;

    // Computers, each under retrySqlCall unless said. getMachine is false, with what it read so
    // far, when the computer or its alarm status has no row. The appended adapters are cut back
    // before a retry, so that a retried read appends once. updateClientAgentVersion runs once on a
    // connection of its own and answers false after an SQL error (which it logs).
    // updateMachinesIsolationStatus marks exactly the listed computers isolated (none: all cleared,
    // and true); the display name is stored cut to 256 characters, the description to 1024, each
    // empty one as NULL.
    bool getMachine(da::Machine* machine, int computerId) override;
    bool getMachineByUuid(const boost::uuids::uuid& uuid, int* computerId) override;
    // The same on the caller's connection and transaction.
    bool readMachineIdByUuid(dbc::Connection* connection, const boost::uuids::uuid& uuid,
                             int* computerId);
    bool getMachineConnectionAndStatusCheckInfo(int computerId, std::tm* lastConnection,
                                                std::tm* lastStatusCheck) override;
    bool updateClientAgentVersion(int computerId, const da::AgentVersion* version) override;
    bool getInterfacesFromID(std::vector<da::NetworkAdapter>* adapters, int computerId) override;
    bool updateMachineDisplayNameAndDescription(const da::NodeUuid& uuid,
                                                const std::wstring& displayName,
                                                const std::wstring& description) override;
    bool updateMachinesIsolationStatus(const std::vector<da::NodeUuid>& uuids) override;
    bool getClientsCount(std::uint32_t* count) override;
    // `number` bins, the k-th (from 1) holding the computers of the nodes whose received events
    // lie in (k-1, k]/number of the busiest one's (the first bin from 0), its rate k*100/number.
    bool getComputersPercentageByReceivedEvents(std::vector<da::ComputersByReceivedEvents>* out,
                                                const std::vector<std::shared_ptr<INode>>& nodes,
                                                unsigned int number) override;

    // The tree of computer groups, each under retrySqlCall unless said. newGroup stores a group
    // (and a computer's client row) only when no group of that uuid, or without a uuid of that
    // name, exists; otherwise it copies the stored id and name. getAllGroups gives the root no
    // parent; getGroupsWithRoot (no wrapper of its own) is false without a root row.
    // getGroupsNames is true when it found one name per id, in the order of the ids (no ids: none,
    // running nothing). createMachinesFilterTable fills "machinesFilter" with the nodes' ids on a
    // connection that the returned table holds, so that its holder reads the table there; it
    // does not retry.
    bool getGroupIdForAlarm(int alarmId, int* groupId) override;
    bool getGroupIdForProcess(long long processId, int* groupId) override;
    bool getGroupDataByUuidAndFqdn(const da::NodeUuid& uuid, std::string_view name,
                                   da::GroupInfo* group) override;
    bool newGroup(da::GroupInfo* group, EClientConnectionInfo connection,
                  bool* clientInserted) override;
    bool removeGroup(int groupId) override;
    bool updateGroupFqdnUuid(int groupId, const MachineInfo& node) override;
    bool updateGroupParent(int parentId, int groupId) override;
    bool getGroupMachineDataFromDb(int groupId, da::GroupMachineInfo* data) override;
    bool getAllGroups(std::vector<da::GroupInfoAndParentId>* groups) override;
    bool getGroupsWithRoot(da::GroupsWithRoot* groups) override;
    bool getAllGroupIds(std::set<int>* ids) override;
    bool markGroupsWithRemoved(const std::vector<int>& groupIds, bool removed) override;
    bool isGroupRemoved(int groupId, bool& removed) override;
    bool getGroupsNames(const std::vector<int>& groupIds, std::vector<std::string>* names) override;
    bool updateAccessGroupsOnGroupRemoval(const da::AccessGroupsByGroup& groups) override;
    bool updateLocationType(int groupId, int locationType) override;
    bool updateTenantUuid(int groupId, const da::NodeUuid& tenantUuid) override;
    std::unique_ptr<TemporaryTable> createMachinesFilterTable(
        const std::vector<std::shared_ptr<INode>>& nodes) override;

    // Partitions, storage days, purge runs and table optimisation. getEventsStorageInfo,
    // applyStorageDays, getStorageDays, rotateEvents, getPartitionInterval, insertNewPurge and
    // updatePurgeStats run once on a connection of their own; the others under retrySqlCall
    // (fixPartitions with the repair of lost tablespaces). "Now" reaches the procedures as
    // local calendar text with milliseconds.
    da::EventsStorageInfo getEventsStorageInfo(bool readStorageDays) override;
    bool fixPartitions() override;
    bool getOptimizeTablesQueue(da::SystemTimePoint notSince,
                                std::vector<std::string>* tables) override;
    bool optimizeTable(const std::string& table) override;
    bool applyStorageDays(std::int32_t eventsAndProcessesDays,
                          std::int32_t alarmsAndModulesDays) override;
    da::StorageDays getStorageDays() override;
    std::int32_t rotateEvents(bool force, std::int64_t* droppedPartitions,
                              std::int32_t* purgeId) override;
    bool getPartitionInterval(std::chrono::microseconds* interval) override;
    bool insertNewPurge(da::SystemTimePoint start, std::int32_t* purgeId) override;
    bool updatePurgeStats(da::SystemTimePoint end, const std::string& message, std::int32_t status,
                          std::int32_t purgeId) override;
    bool getPurgeStats(std::vector<da::PurgeStats>* stats) override;
    bool getPurgeStatsById(std::int32_t purgeId, da::PurgeStats* stats) override;
    bool purgeProcesses(da::SystemTimePoint cutOff, std::int64_t* count) override;
    // Events statistics, each under retrySqlCall: the server's totals per day (none without a
    // purge timeline), every daily-events row, and yesterday's summary (false for a NULL).
    bool getDailyEventsStats(std::vector<da::DailyEventsStats>* out) override;
    bool getDailyEventsStatsTable(
        const std::function<void(const da::DailyEventsStats&)>& callback) override;
    bool getSummaryDailyEventsFromYesterday(std::int64_t* total, std::int64_t* stored,
                                            std::int64_t* perClient) override;
    // How many executables have how many stored events, in bins of decimal orders of
    // magnitude, appended in ascending order; executables without events count (in a bin of
    // their own) only when `withoutEvents` is set.
    bool getEventsPerExecutable(std::vector<da::EventsPerExecutableBin>* out,
                                bool withoutEvents) override;
    // The stored-events statistics of the last `days` days on a connection of its own, in
    // the order of EventsStorageInfo; not valid when the first two counters of the row are 0.
    da::EventsStorageInfo getEventsStoredStats(int days);

    // Stored events read through the event reader on a pooled connection, without retries:
    // the reader reports its own SQL errors and answers false. readEvents' short form loads
    // module metadata and delivers it ahead of the processes (flags 3); the reader has no use
    // for an override. getEventDescriptions appends one display row per described event.
    // visitEventsByIds reads the listed events on the connection that holds their ids' table;
    // false when that table could not be made.
    bool countEvents(unsigned long* count, const da::EventFilterSet& filters,
                     std::string_view extraSql, IModuleInfoCache* cache) override;
    bool readEvents(IEventsConsumer* consumer, unsigned long* count,
                    const da::EventFilterSet& filters, std::string_view extraSql,
                    IModuleInfoCache* cache, da::ModuleMetadataFlags flags,
                    std::optional<bool> readerOverride) override;
    bool readEvents(IEventsConsumer* consumer, unsigned long* count,
                    const da::EventFilterSet& filters, std::string_view extraSql,
                    IModuleInfoCache* cache) override;
    bool getEventDescriptions(std::vector<da::EventDescription>* out, unsigned long* count,
                              const da::EventFilterSet& filters, std::string_view extraSql,
                              IModuleInfoCache* cache) override;
    bool visitEventsByIds(const std::vector<long long>& ids, IModuleInfoCache* cache,
                          ConstVisitor* visitor) override;

    // Automatic event filtering, each under retrySqlCall. storeLearningModeComputers replaces
    // the learning-mode list in one transaction (an empty list clears it; a failed insert
    // leaves the old list); getLearningModeComputers appends, a retried read once.
    // getLastDayNoisyClientsProcessesData logs the noisy clients at Info and replaces `out`
    // with the statistics of their processes; true when there is any.
    bool storeLearningModeComputers(const std::vector<long long>& computerIds) override;
    bool clearLearningModeComputers() override;
    bool getLearningModeComputers(std::vector<int>* out) override;
    bool getLastDayNoisyClientsProcessesData(const AutomaticEventFilterConfiguration& configuration,
                                             da::NoisyClientsEventData* out) override;
    bool markProcessAsAutoFiltered(long long processId) override;

    // What the processes behind the matching events did, under retrySqlCall; each process is
    // fetched once per call with getProcessBasics, on a connection of its own. `count` (may be
    // null) gets the number of matching events. False when the read, the count or a process
    // fails; what was appended by then stays.
    bool getActions(da::Actions* actions, unsigned long* count, const da::EventFilterSet& filters,
                    std::string_view extraSql, IModuleInfoCache* cache) override;

    // The events whose ids the caller's table lists in `columnName`, under retrySqlCall: per
    // event id its description texts as a compact JSON array with its operation code (an entry
    // already there is overwritten), and the module hashes it concerns (the whole map is
    // replaced). The names must be plain identifiers (else logged and false); on false both
    // maps keep what they held.
    bool collectDetectionsTelmetryEventsInfo(
        std::string tableName, std::string columnName, IModuleInfoCache* cache,
        std::unordered_map<long long, std::pair<std::string, int>>* eventsInfo,
        std::unordered_map<long long, da::AdditionalHashes>* hashes);

    // The ids in a temporary table of one BIGINT column, on a connection that the table holds;
    // empty when it could not be made, or when a name is no plain identifier (logged).
    std::unique_ptr<TemporaryTable> createEventIdsTempTable(const std::vector<long long>& ids,
                                                            std::string_view tableName,
                                                            std::string_view columnName) override;

    // Event queries, each under retrySqlCall. getEventsMatchingQuery runs the rule query's
    // text as it is (its rows: eventId, process, opcode, timestamp, client) and appends one
    // record per row, a retried run once; the form with a connection runs there, once.
    // getEventsFromProcessTreeAsTempTable fills "tmp_process_tree" with the event ids of a
    // process and its descendants on a connection that the returned table holds (empty when
    // it failed). Script fragments of one id in consecutive rows are joined.
    // getEventIdRangeFromTimestampRange: the first and last event ids of the time range (of
    // all events when either end is no calendar time); on MySQL those of the partitions that
    // cover the range, false with nothing written when none does.
    bool getEventIdRangeFromTimestampRange(const std::tm& from, const std::tm& to,
                                           long long* firstId, long long* lastId) override;
    bool getEventsMatchingQuery(std::string_view query,
                                std::vector<sql_common::BasicEventInfo>* out) override;
    bool getEventsMatchingQuery(dbc::Connection& connection, std::string_view query,
                                std::vector<sql_common::BasicEventInfo>* out) override;
    bool getProcessCreationEvent(long long processId, int clientId, long long firstEventId,
                                 long long lastEventId, EOperationCode operation,
                                 long long& eventId) override;
    std::unique_ptr<TemporaryTable> getEventsFromProcessTreeAsTempTable(
        int clientId, long long processId) override;
    // The `count` files and directories that the latest million events name most often, each
    // list replaced; on MySQL the ones found are stamped as used today.
    bool getMostPopularFilesAndDirectories(unsigned long count, std::vector<da::FileInfo>* files,
                                           std::vector<da::DirectoryInfo>* directories) override;
    bool hasAmsiFragments(long long processId) override;
    da::ScriptFragments getAmsiCollectedFragments(long long processId) override;
    // Targets: the groups or computers a rule (stored under its family id), an exclusion, a
    // banned hash or a module safe flag (both under the module id) is aimed at. Changing the
    // targets of a rule, an exclusion or a safe flag stamps it with a new revision or version;
    // the changes of rules and exclusions are audited (121). The readers append to their
    // outputs (a retried attempt does not append twice); the safe-flag table is replaced.
    // Lookups of a rule or module the database does not hold are false. No target ids remove
    // and find nothing, without a statement ("IN ()" is no SQL).
    bool insertTargets(DatabaseObjectType type, std::int64_t objectId,
                       const std::vector<int>& targetIds,
                       audit_log::IAuditContext* context) override;
    bool removeAllTargets(std::int64_t objectId, DatabaseObjectType type) override;
    bool removeTargetsForObject(std::int64_t objectId, DatabaseObjectType type,
                                const std::vector<int>& targetIds, std::int64_t* removed) override;
    bool getTargetsForObject(DatabaseObjectType type, std::int64_t objectId,
                             std::vector<int>* targets) override;
    bool getTargetsForModuleSafeFlag(const UniqueModuleIdentifier& id,
                                     std::vector<int>* targets) override;
    bool getTargetsForAllRules(da::TargetsByRules* targets) override;
    bool getTargetsForAllExclusions(da::TargetsByExclusions* targets) override;
    bool getTargetsForSafeFlags(const std::vector<UniqueModuleIdentifier>& ids,
                                da::TargetsByModuleHashes* targets) override;
    bool updateTargetsForRule(int ruleId, const std::vector<int>& targetIds, int* familyId,
                              audit_log::IAuditContext* context) override;
    bool updateTargetsForExclusion(int exclusionId, const std::vector<int>& targetIds,
                                   audit_log::IAuditContext* context) override;
    bool insertTargetsForExclusion(int exclusionId, const std::vector<int>& targetIds,
                                   audit_log::IAuditContext* context) override;
    // In one transaction, not audited.
    bool updateTargetsForModuleSafeFlag(std::int64_t moduleId,
                                        const std::vector<int>& targetIds) override;
    bool getTargetsDetailsForRule(int ruleId, std::vector<da::Target>* targets) override;
    bool getTargetsDetailsForExclusion(int exclusionId, std::vector<da::Target>* targets) override;
    bool getTargetsDetailsForBlockedHash(const UniqueModuleIdentifier& id,
                                         std::vector<da::Target>* targets) override;
    bool getTargetsDetailsForSafeFlag(std::int64_t moduleId,
                                      std::vector<da::Target>* targets) override;
    bool getObjectsForTargets(const std::vector<int>& targetIds, std::set<std::int64_t>* objects,
                              DatabaseObjectType type) override;
    // The target rows themselves, on the caller's connection; true (SQL errors propagate).
    // No ids insert nothing; a replace with no ids leaves the object without targets. The
    // readers append.
    bool insertTargetRows(DatabaseObjectType type, std::int64_t objectId,
                          const std::vector<int>& targetIds, dbc::Connection* connection);
    bool getTargetRows(DatabaseObjectType type, std::int64_t objectId, std::vector<int>* targets,
                       dbc::Connection* connection);
    bool replaceTargetRows(DatabaseObjectType type, std::int64_t objectId,
                           const std::vector<int>& targetIds, dbc::Connection* connection);
    bool getTargetDetails(DatabaseObjectType type, std::int64_t objectId,
                          std::vector<da::Target>* targets, dbc::Connection* connection);

    // Exclusions. Creating, changing, enabling and deleting are audited (1, 2, 3, 4/5; the
    // rule families linked 70 and unlinked 71 with the family as the secondary id; targets
    // replaced 121) and stamp the exclusion with the next exclusions version. updateExclusion
    // compares with the stored exclusion read, locked, in its own transaction, and rewrites
    // only what differs: the row when the name, body or enabled flag changed, the links when
    // the families changed, the targets (when asked) when they differ in any order. A deleted
    // exclusion stays as a row in state 1. The readers append to their outputs (a retried
    // attempt does not append twice); names by ids give "#<id>" for an id without a name, and
    // no ids of the list forms change or read nothing, without a statement ("IN ()" is no SQL).
    // SQL errors of newExclusion, updateExclusion and deleteExclusions are logged, then thrown.
    bool getExclusionBody(int exclusionId, std::string* body) override;
    bool getExclusion(int exclusionId, da::Exclusion* exclusion, std::string* body) override;
    bool getExclusionsNames(std::vector<std::string>* names) override;
    bool getExclusionsNames(const std::vector<long long>& exclusionIds,
                            std::vector<std::string>* names) override;
    bool getExclusionIdByUuid(const boost::uuids::uuid& guid, int* exclusionId) override;
    bool newExclusion(const da::Exclusion& exclusion, const std::string& body,
                      const std::vector<int>& targetIds, int* newId,
                      audit_log::IAuditContext* context) override;
    bool updateExclusion(const da::Exclusion& exclusion, const std::string& body,
                         const std::vector<int>& targetIds, bool updateTargets,
                         audit_log::IAuditContext* context) override;
    bool markExclusionsWithEnabled(const std::vector<long long>& exclusionIds, bool enabled,
                                   audit_log::IAuditContext* context) override;
    bool deleteExclusions(const std::vector<int>& exclusionIds,
                          audit_log::IAuditContext* context) override;
    bool getEnabledExclusionsBody(da::ExclusionBodies* exclusions) override;
    // The largest number that follows the base name in the stored names; false, with 0, when
    // no name begins with it.
    bool getExclusionNameCounter(const std::string& baseName, long long* counter) override;
    // The exclusion row with its creation record, on the caller's connection and transaction;
    // false when the insert did not add one row. `newId` is written only then.
    bool insertExclusionRow(dbc::Connection* connection,
                            std::vector<ah::ActionHistoryRecord>* records,
                            const da::Exclusion& exclusion, const std::string& body, int* newId,
                            audit_log::IAuditContext* context);
    // A new exclusion with its targets and, with `linkFamilies`, its rule-family links.
    bool createExclusion(const da::Exclusion& exclusion, const std::string& body,
                         const std::vector<int>& targetIds, bool linkFamilies, int* newId,
                         audit_log::IAuditContext* context);
    // `call`'s result; an SQL error that leaves it is reported, then thrown on.
    bool reportingSqlErrors(const std::function<bool()>& call);
    // The stored exclusion with its rules' summary (appended to the record's lists), on the
    // caller's connection; `lockRow` locks the row for the caller's transaction. False, with
    // the outputs untouched, when it is not stored.
    bool readExclusion(dbc::Connection* connection, int exclusionId, da::Exclusion* exclusion,
                       std::string* body, bool lockRow);

    // The links of exclusions to rule families, audited (70, 71) and, for existing
    // exclusions, stamped with the next exclusions version; the lookups between rules,
    // families and exclusions; internal exclusions (those with a global identifier) and the
    // later ones that repeat one. The readers append (a retried attempt does not append
    // twice) except getInternalExclusionsStates, which replaces its list; getRulesUuidsByIds
    // keeps the uuid an id already has. No ids or guids read nothing, without a statement;
    // no pairs link nothing. getExclusionsIdsForRule is false when the rule has no family.
    bool getActiveRuleIdsForFamilyIds(const std::unordered_set<long long>& familyIds,
                                      std::unordered_set<long long>* ruleIds) override;
    bool getExclusionsForRule(int ruleFamilyId, da::ExclusionsWithBodies* exclusions,
                              bool enabledOnly) override;
    bool getExclusionsIdsForRule(int ruleId, std::vector<int>* exclusionIds, int* ruleFamilyId,
                                 bool enabledOnly) override;
    bool getExclusionRuleFamilyIds(int exclusionId, std::vector<int>* ruleFamilyIds) override;
    bool getRuleFamilyIdsForExclusion(const std::vector<boost::uuids::uuid>& ruleGuids,
                                      std::vector<int>* ruleFamilyIds) override;
    bool getRulesUuidsByIds(const std::vector<int>& ruleIds, da::RuleUuidsById* uuids) override;
    bool getInternalExclusionsStates(std::vector<da::IDataAccess::ExclusionState>* states) override;
    bool getDuplicatedInternalExclusions(std::vector<int>* exclusionIds) override;
    bool newExclusionForRule(const da::Exclusion& exclusion, const std::string& body,
                             const std::vector<int>& targetIds, int* newId,
                             audit_log::IAuditContext* context) override;
    bool updateExclusionsIdsForRules(std::vector<int> exclusionIds, std::vector<int> ruleFamilyIds,
                                     audit_log::IAuditContext* context) override;
    bool deleteExclusionFromRule(int exclusionId, int ruleFamilyId,
                                 audit_log::IAuditContext* context) override;
    // Links every exclusion to every family, with one record (70) per pair in pair order, on
    // the caller's connection and transaction.
    void updateExclusionsIdsForRulesImpl(dbc::Connection* connection,
                                         std::vector<ah::ActionHistoryRecord>* records,
                                         const std::vector<int>& exclusionIds,
                                         const std::vector<int>& ruleFamilyIds,
                                         audit_log::IAuditContext* context);
    // Background tasks: rule matching, search, resolve exclusions and test tasks. A task is
    // one row with its kind's row beside it; a test task stores nothing (its creation answers
    // true, and its record keeps the id the caller put in `taskId`). Creating (1), changing
    // the state (80) and deleting (3) are audited, the latter two only for a user that is not
    // nil; deleting runs the kind's clean-up and leaves the row in state 5. getBackgroundTask
    // is empty for an id without a task, for a test task and for a resolve-exclusions task
    // whose exclusion's targets cannot be read; `ruleFilter` chooses which stored rules and
    // rule families count. The progress of a rule-matching or resolve-exclusions task is
    // stored at most 100 (a negative one as 100). getBackgroundTasks appends the tasks that
    // are not deleted with their common fields only (a retried attempt does not append
    // twice). Names are stored cut to 256 characters. Resuming changes no state: for a search
    // task `clearObjects` empties what it found, and with `renewAccess` its access rows are
    // made again. updateBackgroundTaskSearchResults runs the caller's statement over the task
    // id and is true when it changed a row.
    bool newBackgroundTask(const da::BackgroundTaskInfo& task, int* taskId,
                           audit_log::IAuditContext* context, int accessGroup) override;
    std::unique_ptr<da::BackgroundTaskInfo> getBackgroundTask(int taskId, bool ruleFilter) override;
    bool updateBackgroundTaskProgress(const da::BackgroundTaskInfo& task) override;
    bool updateBackgroundTaskSearchResults(int taskId, ESqlStatement statement) override;
    bool setBackgroundTaskState(int taskId, da::BackgroundTaskState state,
                                audit_log::IAuditContext* context) override;
    bool resumeBackgroundTask(int taskId, audit_log::IAuditContext* context, bool clearObjects,
                              bool renewAccess) override;
    bool deleteBackgroundTask(int taskId, audit_log::IAuditContext* context) override;
    bool getBackgroundTasks(da::BackgroundTaskList* tasks) override;
    bool renameBackgroundTask(int taskId, const std::string& name,
                              audit_log::IAuditContext* context) override;

    // The detections a resolve-exclusions task caches to re-evaluate, and its alarms. The
    // cache takes the detections of the groups given and of every group below them (no groups:
    // none match, yet the insert runs). The fetch appends to the caller's entries (a retried
    // attempt does not append twice). getResolveExclusionsTaskByExclusionId is true when the
    // exclusion has NO task that is not deleted; otherwise it is false and writes the task's
    // id. No alarm ids mark nothing, without a statement ("IN ()" is no SQL).
    bool cacheRuleDetectionsToReevaluate(
        int taskId, bool flag, int ruleValue,
        const std::vector<std::shared_ptr<INode>>& groups) override;
    bool fetchRuleDetectionsToReevaluate(int taskId, int selector,
                                         da::ReevaluatedRules* rules) override;
    bool cleanRuleDetectionsCache(int taskId) override;
    bool getResolveExclusionsTaskByExclusionId(int exclusionId, int* taskId) override;
    bool setResolveTaskIdForAlarms(int taskId, const std::vector<int>& alarmIds) override;

    // The advanced search's buffer and results. The buffer rows are written as literal
    // multi-row inserts of at most 333 rows, in the caller's order (none: nothing runs); the
    // copy moves the buffer into the search tasks' results, each object once per task.
    // getSearchRowsFound leaves `count` as it was when the statement gives no row.
    // getNewAdvancedSearchQueryName is true when NO name was made (the base name is free, and
    // `name` is left as it was); otherwise it is false and `name` is the base name with the
    // next free number, "<base> (<n>)".
    bool populateAdvancedSearchResults(const da::AdvancedSearchResultRows& rows) override;
    // The searches write what they find into the buffer under the search set id; each
    // statement takes the LIKE escape character as its one format argument. MySQL gets the set
    // id through SEARCH_SET_ID on the same connection first, SQL Server as the statement's first
    // parameter. searchObjects matches `text` literally (escaped), once per element of
    // `patternCounts`: each element says how many columns that part of the statement compares,
    // and the contains pattern is bound between `firstRow` and `firstRow + rowCount` only; it
    // is not retried, and database errors reach the caller. The action searches bind their
    // texts unchanged (the caller's patterns) and are retried; the joined-path ones bind the
    // directory, then the file name, then the mount point.
    void searchObjects(ESqlStatement statement, const std::vector<int>& patternCounts,
                       int searchSetId, std::int64_t firstRow, const std::string& text,
                       int rowCount) override;
    bool searchActions(ESqlStatement statement, int searchSetId, int scope, std::int64_t lowerBound,
                       std::int64_t upperBound, const std::string& text, int textCount,
                       int trailing) override;
    bool searchActionsByJoinedDirectoryFile(int searchSetId, int scope, std::int64_t lowerBound,
                                            std::int64_t upperBound, const std::string& directory,
                                            const std::string& fileName, int trailing) override;
    bool searchActionsByJoinedMountPointDirectoryFile(
        int searchSetId, int scope, std::int64_t lowerBound, std::int64_t upperBound,
        const std::string& mountPoint, const std::string& directory, const std::string& fileName,
        int trailing) override;
    bool searchActionsByJoinedMountPointDirectory(int searchSetId, int scope,
                                                  std::int64_t lowerBound, std::int64_t upperBound,
                                                  const std::string& mountPoint,
                                                  const std::string& directory,
                                                  int trailing) override;
    // The frame of the joined-path searches: `bindTexts` binds its texts from the index it is
    // given and leaves the index after the last one. An empty `bindTexts` throws
    // std::bad_function_call.
    using SearchTextBinder = std::function<void(unsigned int&, dbc::PreparedStatement*)>;
    bool searchActionsByJoinedPath(ESqlStatement statement, int searchSetId, int scope,
                                   std::int64_t lowerBound, std::int64_t upperBound, int trailing,
                                   const SearchTextBinder& bindTexts);
    bool getSearchRowsFound(int id, long long* count) override;
    bool copySearchBufferToSearchResults() override;
    bool getNewAdvancedSearchQueryName(std::string_view baseName, std::string* name) override;

    // Revisions and cloud-sandbox submissions, each under retrySqlCall. updateRevisions gives
    // rules one new rules revision and banned hashes one new banned version for the whole set,
    // exclusions the next exclusions version, and each module's safe flag the next version of
    // its own; other types, and an empty set, run nothing. A submission locks its key until it
    // expires; creating one is false when no row changed (an existing record that expires
    // later already locks the key).
    bool updateRevisions(const std::unordered_set<std::int64_t>& objectIds,
                         DatabaseObjectType type) override;
    bool createSandvexSubmission(const sandvex::HashKey& key,
                                 std::chrono::microseconds lifetime) override;
    bool hasLockingSandvexSubmission(const sandvex::HashKey& key) override;
    boost::optional<std::int64_t> purgeSandvexSubmissions() override;
    // The access group of an object, -1 when it has none; an alarm and a process belong to the
    // group of their computer. Moving an object to another group is audited; only rules,
    // exclusions, background tasks and incidents move. Both are false, running nothing, for a
    // type they do not know.
    bool getObjectAccessGroup(std::int64_t objectId, DatabaseObjectType type,
                              std::int32_t& accessGroup) override;
    // The working state of the extended incident rules, each under retrySqlCall. The reads
    // merge into what the caller holds: a key met again keeps its first values, the sets drop
    // repeats, and getStoredAlarmsForHvrRule appends (a retried attempt does not append twice).
    // getHvrRuleMatchCount leaves the count without a row. setHvrMaxProcessedId runs nothing
    // for no rule.
    bool getSequenceSteps(da::SequenceSteps* steps) override;
    bool cleanUpSequenceAndThresholdHits(std::chrono::system_clock::time_point before) override;
    bool getHvrRuleMatchCount(int ruleId, const Sha1Hash& aggregateHash, int scope,
                              unsigned int* count) override;
    bool clearHvrRuleHitCount(int ruleId, const Sha1Hash& aggregateHash, int scope) override;
    bool increaseHvrRuleHitCount(int ruleId, const Sha1Hash& aggregateHash, int scope) override;
    bool clearHvrMatch(long long matchId) override;
    bool insertThresholdRuleEvalState(int stateId,
                                      const hvr::threshold::EvaluationStateReport& report) override;
    bool getThresholdEvalStateForRule(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                      hvr::threshold::EvaluationStates* states) override;
    bool getKyrThresholdEvalStateForRule(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                         hvr::threshold::EvaluationStates* states) override;
    bool updateThresholdEvalState(int ruleId, int stateId, const Sha1Hash& aggregateHash, int scope,
                                  const hvr::threshold::EvaluationRange& range) override;
    bool cleanupThresholdRuleEvalStates(
        const std::chrono::system_clock::time_point& before) override;
    bool cleanupThresholdRuleEvalStatesForKyr(
        const std::chrono::system_clock::time_point& before) override;
    bool storeAlarmForHvrRule(int alarmId, int ruleId, int scope,
                              const Sha1Hash& aggregateHash) override;
    bool getStoredAlarmsForHvrRule(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                   std::vector<int>* alarmIds) override;
    bool deleteStoredAlarmsForHvrRule(int ruleId, const Sha1Hash& aggregateHash,
                                      int scope) override;
    bool setHvrMaxProcessedId(const da::HvrRuleIds& ruleIds, long long maxProcessedId) override;

    bool updateObjectAccessGroup(std::int64_t objectId, std::int32_t accessGroup,
                                 DatabaseObjectType type,
                                 audit_log::IAuditContext* context) override;

    // The telemetry collectors' reads, each under retrySqlCall. getDbTelemetryInfo appends the
    // tables of the connection's database with their row counts (a retried attempt once).
    // getHvTelemetryStatistics fills the members it reads and is false, keeping what it read so
    // far, when a count gives no row or a per-type, per-severity or per-notification row names
    // an index outside its table; the per-client daily figures count the non-empty event
    // partitions as days (at least 2, else 1) and are 0 without clients.
    bool getDbTelemetryInfo(std::string* version, da::TableRowCounts* tables) override;
    bool getHvTelemetryStatistics(telemetry::HVMetrics* metrics) override;

    // A sample of the detections since the last sample: the alarm-id window (at most
    // DetectionsTelemetry.MaxAlarmsProcessedOnce ids up to the newest alarm, or from the stored
    // "NextAlarmIdForDetectionsTelemetry" when there is one), the top rules' alarms in it with
    // their events and process trees. The next window's start is stored as soon as this one is
    // known, so a sample that fails later is not taken again for its window: telemetry never
    // re-reads a window forever. False at the first step that fails; samples are appended.
    bool collectDetectionsTelemetryInfo(std::vector<da::DetectionTelemetryInfo>* detections,
                                        IModuleInfoCache* cache) override;
    // Its steps, each under its own retried call. The window is false without alarms.
    bool getDetectionsTelemetryAlarmsIdRange(int* first, int* last);
    bool collectDetectionsTelemetry(int first, int last, long long count,
                                    std::vector<da::DetectionTelemetryInfo>* samples);
    // The samples' event ids in `table` (a table of the schema with one BIGINT column, emptied
    // first), on a connection that the result holds and that empties the table again when it
    // ends; empty when it failed or a name is no plain identifier.
    std::unique_ptr<TemporaryTable> createDetectionsTelemetryEventIdsTempTable(
        const std::vector<da::DetectionTelemetryInfo>& samples, std::string_view table,
        std::string_view column);

    // Webhook receivers and the batches of the four event streams they are served from, each
    // under retrySqlCall. Nothing here opens a connection to a receiver: receivers are rows.
    // An address is "host:port", split at its last ':' (so "[v6]:port" and a bare IPv6 host
    // before the port both work); an address without a port is logged and found nowhere.
    // syncActiveWebhooksReceivers counts on from the `added` it is given and adds an address
    // only once, so a retried attempt adds nothing twice; the batches replace `out`.
    // insertWebhookReceivers runs the dialect's insert-or-enable statement once per receiver;
    // without one it is false (logged) and writes nothing.
    bool initNewWebhooksReceivers() override;
    bool updateSingleWebhooksProgress(const da::WebhooksReceiverDbRecord& receiver) override;
    bool updateWebhooksUnavailableTimestamp(int receiverId,
                                            boost::optional<da::SystemTimePoint> time) override;
    bool updateWebhooksFailsCounter(int receiverId, unsigned int counter) override;
    bool syncActiveWebhooksReceivers(unsigned long maximum,
                                     std::vector<std::string>& activeAddresses,
                                     int& added) override;
    bool disableExpiredReceivers(const da::SystemTimePoint& time) override;
    bool isWebhooksReceiverEnabled(std::string address) override;
    bool getSingleEnabledWebhooksReceiver(std::string address,
                                          da::WebhooksReceiverDbRecord* receiver) override;
    bool insertWebhookReceivers(const std::vector<da::WebhookAddressesData>& receivers) override;
    bool getWebhooksEventsBatch(int lastIncidentId, std::vector<da::IncidentId>* out,
                                unsigned int limit) override;
    bool getWebhooksEventsBatch(long long lastActionHistoryId,
                                std::vector<da::IncidentUpdated>* out, unsigned int limit) override;
    bool getWebhooksEventsBatch(int lastAlarmId, std::vector<da::AlarmId>* out,
                                unsigned int limit) override;
    bool getWebhooksEventsBatch(long long lastActionHistoryId,
                                std::vector<da::AlarmModificationInfo>* out,
                                unsigned int limit) override;
    bool getAllWebhookReceivers(std::vector<da::WebhooksReceiverDbRecord>* receivers) override;
    bool setWebhookEnabled(int receiverId, bool enabled) override;
    // The first id after *id whose row is newer than `time`, into *id; false, leaving *id, when
    // there is none.
    bool getFirstAlarmCheckpointNewerThan(int* id, da::SystemTimePoint time) override;
    bool getFirstActionHistoryCheckpointNewerThan(long long* id, da::SystemTimePoint time) override;
    bool getFirstIncidentCheckpointNewerThan(int* id, da::SystemTimePoint time) override;
    bool getFirstCheckpointNewerThan(ESqlStatement statement, int* id, da::SystemTimePoint time);
    bool getFirstCheckpointNewerThan(ESqlStatement statement, long long* id,
                                     da::SystemTimePoint time);

    // Alarms changed in bulk. Resolution and priority are audited (a priority change records
    // operation 12 for every listed id, repeats included, before the update runs); no ids give
    // no priority statement ("IN ()" is no SQL). markAlarmsAsGlobal bulk-loads the ids once and
    // marks them in one transaction; its failures leave as exceptions.
    bool updateAlarmWithResolved(const std::vector<AlarmResolutionInfo>& infos,
                                 unsigned long* count, audit_log::IAuditContext* context) override;
    bool updateAlarmWithPriority(const std::vector<long long>& alarmIds, int priority,
                                 audit_log::IAuditContext* context) override;
    bool markAlarmsAsGlobal(const std::vector<long long>& alarmIds) override;

    // The console's detection states: stored as pending rows, one per detection uuid (the last
    // state given wins), in literal inserts of at most 1000 rows; merged into the alarms by
    // updateAlarmWithResolved, after which exactly the pending rows that were read are deleted,
    // so a state that arrives meanwhile stays for the next merge. The merge is false when that
    // deletion removed nothing or the resolution failed (the rows stay). The lookups are false,
    // leaving their outputs, when no row matches.
    bool updatePendingDetectionEvents(
        const std::vector<zoa::BrannockToHvDetectionEventState>& states) override;
    bool mergePendingDetectionEvents(unsigned long* count) override;
    bool getAlarmsCountForIdRange(int first, int second, long long* count);
    bool getGroupAndProcessForAlarm(int alarmId, int* groupId, long long* processId) override;

    // Alarm kinds muted until a date, counted since a time (in the kind's group or in all
    // groups), and details of single alarms. A muting that exists already is not inserted
    // again: false, not an error. The malicious targets add to the caller's map, keeping an
    // entry it holds already and skipping a text that names no target; no ids read nothing.
    // The lookups are false, leaving their outputs, when no row matches.
    bool getAlarmsMutingDate(const da::AlarmKindInfo& kind, da::SystemTimePoint* until) override;
    bool insertAlarmsMutingDate(const da::AlarmKindInfo& kind,
                                const da::SystemTimePoint& until) override;
    bool deleteAlarmsMutingWithPastDate(int number, const da::SystemTimePoint& now) override;
    bool getAlarmsCountForGivenPeriodAndKind(const da::AlarmKindInfo& kind, bool onGroupLevel,
                                             const da::SystemTimePoint& since,
                                             unsigned long long* count) override;
    bool getAlarmsMaliciousTarget(const std::vector<int>& alarmIds,
                                  da::AlarmMaliciousTargets* targets) override;
    bool isAlarmPrimary(int alarmId, bool* primary) override;
    bool getAlarmParentProcessCommandLine(int alarmId, std::string* commandLine) override;

    // What the console and its dashboards read of alarms, appended to the caller's vectors (a
    // retried attempt does not append twice). The resolution batch takes the resolution
    // changes after `fromId` in the audit trail that the console did not make itself, at most
    // `first`; a change of an alarm without uuid is skipped, yet `lastId` (0 for none) moves
    // past it. The timeline gives one count per day of `days`, 0 for a day without alarms;
    // no days give nothing.
    bool getAlarmsResolvedInfoBatchForBrannock(
        int first, long long fromId, std::vector<zoa::HvToBrannockDetectionEventState>* out,
        long long* lastId) override;
    bool getAlarmsTimeline(std::vector<da::DailyObjects>* out, const da::DayTexts& days,
                           da::AlarmTimelineType type) override;
    // The resolved and unresolved alarms of the computers that are `groups` or sit directly in
    // one, and the computers with unresolved alarms, counting alarms from `argument` on (a
    // "YYYY-MM-DD hh:mm:ss" text; empty counts all, another text is an SQL error). No groups
    // run nothing and append nothing.
    bool getResolvedUnresolvedAlarms(std::vector<da::ResolvedUnresolvedAlarms>* out,
                                     const std::string& argument,
                                     const std::vector<std::shared_ptr<INode>>& groups) override;

    // The alarms after the id `second` in reporting form, at most `first`, appended to `out` (a
    // retried attempt does not append twice); an alarm without uuid gets no record, yet
    // `lastId` (0 for none) moves past it. The extended batch adds each alarm's kind with its
    // detail and the incident rules it took part in; the rules of the alarms in the batch's id
    // range also replace those of the extended records that `out` held already.
    bool getAlarmsBatchForReporting(int first, int second, std::vector<da::AlarmReportingInfo>* out,
                                    int* lastId) override;
    bool getExtendedAlarmsBatchForReporting(int first, int second,
                                            std::vector<da::AlarmReportingInfo>* out,
                                            int* lastId) override;

    // Detections for the connect service, limited (all but the lookup by uuid) to the alarms
    // of the computers listed in `groups` or placed directly in a listed group. No groups give
    // true at once, touching no output. A list replaces the contents of its vector only when
    // the whole read succeeded; `total` counts every detection of the groups that the
    // request's uuid and times admit. The lookup is false, leaving `out`, without a row; the
    // latest id and the count leave their outputs without one. A detection whose stored
    // hashes identify no file gets no hashes (the lookup keeps the caller's). No uuids give an
    // empty batch.
    bool getDetectionForNorvConnect(const boost::uuids::uuid& uuid,
                                    norv_connect::Detection* out) override;
    bool getDetectionListForNORVConnect(const std::vector<int>& groups,
                                        const norv_connect::DetectionsRequestData& request,
                                        std::vector<norv_connect::Detection>* out,
                                        unsigned long* total, bool flag) override;
    bool getLatestDetectionIdForNORVConnect(const std::vector<int>& groups, int* id) override;
    bool getDetectionDeltaV2ListForNORVConnect(
        const std::vector<int>& groups, const norv_connect::DetectionsDeltaRequestData& request,
        std::vector<norv_connect::v2::Detection>* out) override;
    bool getDetectionV2BatchForNORVConnect(const std::vector<int>& groups,
                                           const std::vector<boost::uuids::uuid>& uuids,
                                           std::vector<norv_connect::v2::Detection>* out) override;

    const ISqlStatementsHandler* statements() const { return statementsHandler; }

    Language getLanguage() const { return language; }
    bool isIncidentAuditSuppressed() const { return incidentAuditSuppressed; }

    // The callback of the wrappers that do nothing between attempts.
    static const std::function<void()>& noRetryAction();

    // Runs `operation` on a connection of its own under the retry policy and returns its
    // result (false is no error and is not retried). `onRetry` runs after every attempt that
    // failed with an SQL error. After a connection error the connection is replaced before the
    // next attempt. The last SQL error, or one that is not retried, leaves unchanged.
    bool retrySqlCall(const std::function<bool(dbc::Connection*)>& operation,
                      const std::function<void()>& onRetry = noRetryAction());
    // retrySqlCall for operations that hand out what lives on their connection (a temporary
    // table): the operation gets the connection as shared, to keep it past the call.
    bool retrySqlCallHoldingConnection(
        const std::function<bool(const std::shared_ptr<dbc::Connection>&)>& operation,
        const std::function<void()>& onRetry = noRetryAction());
    // The same with each attempt in a transaction: committed when the operation returns, true
    // or false (a failing COMMIT is retried like the operation's own errors), rolled back when
    // it throws.
    bool retrySqlTransaction(const std::function<bool(dbc::Connection*)>& operation,
                             const std::function<void()>& onRetry = noRetryAction());
    // retrySqlCall for operations on tables whose storage the database may have lost: when
    // that is the error, the first of `tables` that its description names as a whole word is
    // recreated and the operation runs once more. Without such a name, or when the table
    // cannot be recreated, the error leaves.
    bool retrySqlCallWithTablespaceRepair(const std::function<bool(dbc::Connection*)>& operation,
                                          std::span<const std::string> tables,
                                          const std::function<void()>& onRetry = noRetryAction());
    // Drops the table and creates it again from its definition; false, running nothing, when
    // it has none.
    bool recreateTable(std::string_view table);

    // Alarms read back. getAlarm fills the record from its one row and the user of its
    // process (getUserInfo through the interface, on a connection of its own while the row
    // stays open); false without a row or without that user, and the fields of no column keep
    // the caller's values. A tag list that is no JSON ends it with the parser's exception.
    bool getAlarm(da::Alarm* alarm, int alarmId) override;
    // getAlarm, then the stored event that raised the alarm (an empty event when none is
    // stored); false when getAlarm is.
    bool getAlarmWithEvent(da::Alarm* alarm, int alarmId, IModuleInfoCache* cache) override;
    // The computer, process and parent of the alarm and the text of its row, then its stored
    // event as getAlarmWithEvent reads it; false without a row, `info` untouched.
    bool getAlarmRemediationInfo(int alarmId, da::RemediationInfo* info, std::string* text,
                                 IModuleInfoCache* cache) override;
    // Replaces the event by the stored event of its id, read by getEventDescriptions through
    // the interface, or by an empty event when none is stored; false, the event untouched,
    // when that read fails.
    bool fillEventDescription(da::EventDescription* event, IModuleInfoCache* cache);
    // Lookups: false without a row, the output untouched. A nil uuid is matched as NULL.
    bool getAlarmByUuid(int* alarmId, const boost::uuids::uuid& alarmUuid) override;
    // False as well when the stored time has no time point.
    bool getAlarmTriggerTime(int alarmId, da::SystemTimePoint* time) override;
    // The trigger times in row order; a uuid without an alarm adds nothing.
    std::vector<da::SystemTimePoint> getAlarmsTriggerTimeByUuids(
        const std::vector<boost::uuids::uuid>& alarmUuids) override;
    // A stored time without a time point is read as now.
    bool getAlarmInfoForIncident(int alarmId, da::AlarmInfoForIncidentWriter* writer) override;
    // Replaces the list by the uuids in row order (nil for NULL); no ids give none.
    bool getAlarmUuidsByIds(const std::vector<int>& alarmIds,
                            std::vector<boost::uuids::uuid>* uuids) override;
    bool groupHasAlarms(int groupId) override;

    // The stored hits of threshold rules, merged into the caller's map: each row's key with its
    // rule's cardinality and its hit with the alarm it raised, both read through the interface
    // on connections of their own while the rows stay open (a failed read leaves the default).
    // A key keeps the values of its first row and a set one hit per time and match id, so a
    // retried read adds nothing twice.
    bool getThresholdHits(da::ThresholdHits* hits) override;

    // Alarm counts and the exclusion properties of a rule's alarms. The counts per key and
    // the properties are appended (a retried run does not append twice) and answer whether
    // the output holds anything; the count of one rule is false without a row.
    bool getAlarmsCountForGivenPeriodAndRule(int ruleId, int computerId,
                                             const std::chrono::seconds& period,
                                             unsigned long long* count) override;
    bool getAlarmsCountForGivenPeriod(const da::SystemTimePoint& from,
                                      const da::SystemTimePoint& to,
                                      const std::vector<int>& groupIds,
                                      da::AlarmCountsByKey* counts) override;
    bool getAlarmExclusionPropertiesForGivenDurationAndGroups(
        rules::EOperationType operation, int ruleId, const std::chrono::seconds& duration,
        int textArgument, const std::vector<int>& groupIds,
        std::vector<da::AlarmExclusionProperties>* properties) override;
    bool getAlarmExclusionPropertiesForGivenPeriodAndGroups(
        rules::EOperationType operation, int ruleId, const da::SystemTimePoint& from,
        const da::SystemTimePoint& to, int textArgument, const std::vector<int>& groupIds,
        std::vector<da::AlarmExclusionProperties>* properties) override;

    // An exclusion wizard's template from selected alarms or scripts: condition lists (sorted,
    // without repeats or empty texts), the computer groups and the rules. Appends to the
    // template's lists; a retried run does not append twice. No ids run nothing.
    bool getAlarmsExclusion(da::ExclusionTemplateForWizard* exclusion,
                            const std::vector<long long>& alarmIds) override;
    bool getScriptsExclusion(da::ExclusionTemplateForWizard* exclusion,
                             const std::vector<long long>& scriptIds) override;

    // Detection statistics and alarm names, appended in row order (a retried run does not
    // append twice); no alarm ids run nothing.
    bool getDetectionStatisticsForEachDevice(
        da::DetectionDays days, std::vector<zoa::DeviceDetectionStatistics>* statistics) override;
    bool getDetectionStatisticsTotal(
        std::vector<zoa::DeviceDetectionStatisticsTotal>* statistics) override;
    bool selectAlarmName(const std::vector<long long>& alarmIds,
                         std::vector<std::string>* names) override;
    bool getAlarmSourceInfo(const std::vector<long long>& alarmIds,
                            std::vector<da::AlarmSourceInfo>* info) override;

    // Test seams over process-wide state: how every DataAccess waits between attempts (so
    // that a test neither sleeps nor draws random pauses), and a return to the production
    // state.
    static void setRetryWaitForTesting(const SqlRetryWait& wait);
    static void resetProcessStateForTesting();

private:
    // Forgets the system users that getWebConsoleUsers keeps for the process.
    static void resetSystemUsersForTesting();

    // The statement prepared on the connection with the 64-bit `id` bound as parameter 0.
    std::unique_ptr<dbc::PreparedStatement> prepareForId(dbc::Connection* connection,
                                                         ESqlStatement statement, long long id);
    // The kind of the task (0 when there is none), on a connection of its own.
    int getBackgroundTaskType(int taskId);
    // The task of that kind read on the connection; empty when it is not stored.
    std::unique_ptr<da::BackgroundTaskInfo> readBackgroundTask(dbc::Connection* connection,
                                                               int taskId, int type,
                                                               bool ruleFilter);
    // Appends the module's further names, then sorts them and drops repeats.
    void loadModuleNames(dbc::Connection* connection, da::Module* module);
    // cleanHash and unblockHash: the statement with a new banned version and the module id.
    bool changeHashBan(const UniqueModuleIdentifier& hash, ESqlStatement statement,
                       ah::ActionHistoryOperation operation, audit_log::IAuditContext* context);
    // readEvents on the given connection.
    bool readEventsOn(dbc::Connection* connection, IEventsConsumer* consumer, unsigned long* count,
                      const da::EventFilterSet& filters, std::string_view extraSql,
                      IModuleInfoCache* cache, da::ModuleMetadataFlags flags);
    // The tree steps, on the connection of the operation that runs them.
    std::vector<da::ProcessTreeAlarmInfo> readProcessTreeAlarms(dbc::Connection* connection,
                                                                long long processId,
                                                                bool skipGlobalFilter,
                                                                bool skipSilentFilter,
                                                                std::optional<int> limit);
    std::uint64_t countProcessTreeAlarms(dbc::Connection* connection, long long processId,
                                         bool skipGlobalFilter, bool skipSilentFilter);
    void collectProcessAncestors(dbc::Connection* connection, da::ProcessTreeNodes* nodes,
                                 long long startId, int levels);
    void collectProcessDescendants(dbc::Connection* connection, da::ProcessTreeNodes* nodes,
                                   long long startId, int levels, std::optional<int> totalCap,
                                   std::optional<int> perLevelLimit);

    // One update of an incident's field, `bind` binding its parameters, with its audit record
    // (`detail` as the record's text) unless the incident audit is suppressed.
    bool updateIncidentField(int incidentId, ESqlStatement id,
                             const std::function<void(dbc::PreparedStatement*)>& bind,
                             ah::ActionHistoryOperation operation, const std::string& detail,
                             audit_log::IAuditContext* context);
    // Appends column 0 of every row of the statement, which binds nothing.
    bool readIncidentIdList(ESqlStatement id, std::vector<int>* incidentIds);
    // Appends the objects that the statement gives after `bind` bound its parameters.
    bool readIncidentObjectList(ESqlStatement id,
                                const std::function<void(dbc::PreparedStatement*)>& bind,
                                std::vector<da::IncidentRelatedObject>* objects);
    // Server/ExcludeRemovedMachinesObjects, read anew each time; on without a configuration.
    bool excludesRemovedMachines() const;
    // The time the timeline counts back from (setClockForTesting).
    da::SystemTimePoint currentTime() const;

    // The number of event partitions that hold rows, on a connection of its own; empty when it
    // could not be read.
    std::optional<std::int64_t> getEventsNotEmptyPartitionsCount();
    // Never null: the sink, or one that drops everything.
    IReporting* log() const;
    // How the wrappers pause between attempts (setRetryWaitForTesting).
    static SqlRetryWait currentRetryWait();

    IReporting* reporting;
    dbc::IConnectionManager* connectionManager;
    ConfigurationManager* configurationManager;
    const ISqlStatementsHandler* statementsHandler;
    ITranslationUpdater* translationUpdater;
    unsigned attemptLimit;
    Language language;
    bool incidentAuditSuppressed = false;
    std::function<da::SystemTimePoint()> clock;
};
