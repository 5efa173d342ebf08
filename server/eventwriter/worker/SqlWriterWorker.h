#pragma once
// The worker of one server event writer: it turns the events of one agent computer into rows of
// the server database. The writer builds it on its first event and keeps it for its own life.
//
// Each event is visited (the visit operation of its class) and leaves a record and side
// entries in the batch. `flush` stores the batch through a fixed order of save steps, each of
// which runs its SQL through the worker's retry frame, and then empties the batch: records,
// queues and indexes. The caches of references (path tokens, modules, users, processes) live
// as long as the worker, so later batches find their rows without a query.
//
// Flush order: the module steps first (with the mode exactly 1 also the module identities, the
// module statistics and the file origins); without event work (mode bit value 2) the flush ends
// there. A batch in which neither the newest event nor the newest alarm reached its threshold
// (both thresholds given) stores only the module statistics and keeps everything for a later
// flush. Otherwise every step runs, then the incidents writer and the flood prevention get their
// resolvers, the sandbox outcomes are recorded and the finished diagnostic tasks reported.
// Where a second session can be had, the new processes' rows load there while the steps go on
// to the events, whose copy waits for that load; the end of the new-process step and the
// loaded modules, which name the processes by row, then follow the events.
//
// Failure: when an exception leaves a visit or a step, the processes of the process cache first
// keep the records they still need, then the exception leaves; the later steps and the
// clear-down do not run, so the next flush hands what is left to the steps again; a load of
// new processes left running beside is waited for first, and what it stored marked so.
// Destroying the worker stores nothing.
//
// The save steps are the worker's own operations; each stores its own collections and empties
// them once its SQL succeeded. Not locked: the writer calls it under its own mutex only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>
#include <boost/functional/hash.hpp>
#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/DnsReplyValue.h"
#include "ETWMonitorCommon/Utility/MemoryResourceContainer.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "server/eventwriter/worker/ComputerSqlModulesStatisticsWriter.h"
#include "server/eventwriter/worker/ModuleIndex.h"
#include "server/eventwriter/worker/PathTokenReference.h"
#include "server/eventwriter/worker/PendingCloudData.h"
#include "server/eventwriter/worker/SqlEventRecord.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterRetry.h"
#include "server/eventwriter/worker/SqlWriterVisitTable.h"
#include "server/eventwriter/worker/SqlWriterWorkerSettings.h"
#include "server/sql/ESqlStatement.h"

class ISqlAlarmsWriter;
class MachineDataEvent;
class NetworkEvent;
class NewModuleReference;
class NewProcessReference;
struct PendingProcessUpload;
class SqlBulkSerializer;
namespace dbc {
class Statement;
}
class Path;
class ProcessCache;
class ProcessInfo;
class ProcessReference;
class UserGroupReference;
class UserReference;
struct UserInfo;

namespace telemetry {
class EventsStatistic;
}

// What the batch knows of one alarm: the row stored for it, or the alarm it was folded into.
struct DetectionState {
    // The alarm row created for the detection; 0 when it duplicated an existing alarm.
    std::int32_t alarmId = 0;
    // The existing alarm the detection was folded into; -1 when a new one was created.
    std::int32_t existingAlarmId = -1;
    // The alarms writer's flag; a flagged alarm is not handed to the flood prevention.
    bool alarmFlag = false;
    std::uint32_t alarmType = 0;
    // The alarm's process; for exploit and crypto-blocker alarms the attacked one.
    std::shared_ptr<ProcessReference> process;
};

// The outcome of one file submitted to the cloud sandbox, from an action-taken event.
struct SandvexResult {
    // The flush records an outcome only for kind 0 with a state other than 0 and -1.
    std::int32_t kind = 0;
    std::int32_t state = 0;
    std::optional<std::array<std::uint8_t, 32>> hashKey;
    // -1 when the file has no module row.
    std::int64_t moduleId = -1;
    // 0: submitted.
    std::int32_t errorCode = 0;
    utils::TimePoint sentTime;
};

// What event saving learnt of the directory or file-name texts of its rows.
struct FileDirStatistics {
    // Rows whose text was looked up (one per written row).
    std::int64_t total = 0;
    // Rows whose token id the file-directory cache gave.
    std::int64_t fromCache = 0;
    // Rows the update statement matched to an existing token row.
    std::int64_t fromDb = 0;
    // Token rows the insert statement created.
    std::int64_t inserted = 0;
};

// Reports `message` at Debug level (only when the sink takes it) with the file and then the
// directory statistics, each as "fromCache/fromDb/inserted/total".
void logFileDirStatistics(IReporting* reporting, std::string_view message,
                          const FileDirStatistics& files, const FileDirStatistics& directories);

// A batch queue: blocks of 64 entries that never move while the batch grows.
template <typename T>
using SqlWriterBatchQueue =
    boost::container::deque<T, void,
                            boost::container::deque_options_t<boost::container::block_size<64u>>>;

class SqlWriterWorker : public hvalloc::MemoryResourceContainer<hvalloc::FakeMemoryResource>,
                        public Visitor,
                        public IEventsConsumer {
public:
    // Reads the settings, fills the filter table, files the image modules of the cached
    // processes, checks (10 attempts) that the database gives a connection, starts the
    // process-wide id counters and moves the records the process cache carried into the new
    // batch. Throws what fails; nothing is left behind. Everything borrowed must outlive the
    // worker; the process cache and the node are shared. `retryWait` is how the retry loop
    // pauses (the stop event unless a test says otherwise).
    SqlWriterWorker(IReporting* reporting, dbc::IConnectionManager* connectionManager,
                    IGroupsManager* groupsManager, const std::shared_ptr<INode>& node,
                    IModuleInfoCache* moduleInfoCache, ConfigurationManager* configuration,
                    SqlSyncWriter::Mode mode, const ISqlStatementsHandler* statements,
                    IAlarmReporter* alarmReporter, telemetry::ITelemetryClient* telemetryClient,
                    NotificationHandler* notificationHandler, IFileDirCache* fileDirCache,
                    da::IDataAccess* dataAccess, std::shared_ptr<ProcessCache> processCache,
                    ETWCacheStats* cacheStats, AlarmsFloodPrevention* floodPrevention,
                    IIncidentsWriter* incidentsWriter, SqlDelayedWriters* delayedWriters,
                    boost::optional<SqlSyncWriter::TimestampThresholds> timestampThresholds,
                    const SqlSyncWriter::StartTime& startTime, std::function<void()> onUsersChanged,
                    std::function<void(const std::unordered_set<int>&)> onBatchGroups,
                    std::chrono::microseconds maxRuleMatchAge, SqlRetryWait retryWait = {});
    ~SqlWriterWorker() override;
    SqlWriterWorker(const SqlWriterWorker&) = delete;
    SqlWriterWorker& operator=(const SqlWriterWorker&) = delete;

    // Stores the batch (see the order above).
    void flush() override;
    // Visits the event and returns the visit's result.
    virtual bool consumeEvent(BaseEvent* event);
    bool consume(BaseEvent* event) override { return consumeEvent(event); }
    // Writes what the event reports of the client's machine (writer mode bit 1 only).
    bool visitMachineDataEvent(MachineDataEvent* event) override;
    // The visits of the other event classes; SqlWriterVisits.def says when each runs, what
    // record it adds and what it answers. Processing-state and zombie events keep the
    // visitor's default (nothing stored, false).
    bool visitProcessEvent(ProcessEvent* event) override;
    bool visitOpenProcessEvent(OpenProcessEvent* event) override;
    bool visitRegistryEvent(RegistryEvent* event) override;
    bool visitFileIoCreateEvent(FileIoCreateEvent* event) override;
    bool visitFileIoInfoEvent(FileIoInfoEvent* event) override;
    bool visitFileRenameEvent(FileRenameEvent* event) override;
    bool visitFileIoReadWriteEvent(FileIoReadWriteEvent* event) override;
    bool visitTcpIpEvent(TcpIpEvent* event) override;
    bool visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) override;
    bool visitHttpEvent(HttpEvent* event) override;
    bool visitOutboundTrafficEvent(OutboundTrafficEvent* event) override;
    bool visitMetadataEvent(MetadataEvent* event) override;
    bool visitNimbraEvent(NimbraEvent* event) override;
    bool visitRuleActivatedAlarmEvent(RuleActivatedAlarmEvent* event) override;
    bool visitMalwareAlarmEvent(MalwareAlarmEvent* event) override;
    bool visitExploitDetectedAlarmEvent(ExploitDetectedAlarmEvent* event) override;
    bool visitFirewallDetectionAlarmEvent(FirewallDetectionAlarmEvent* event) override;
    bool visitBlockedAddressAlarmEvent(BlockedAddressAlarmEvent* event) override;
    bool visitCryptoBlockerDetectionAlarmEvent(CryptoBlockerDetectionAlarmEvent* event) override;
    bool visitDllLoadEvent(DllLoadEvent* event) override;
    bool visitOriginUrlEvent(OriginUrlEvent* event) override;
    bool visitModuleDropEvent(ModuleDropEvent* event) override;
    bool visitScriptExecutedEvent(ScriptExecutedEvent* event) override;
    bool visitHideCommandLineEvent(HideCommandLineEvent* event) override;
    bool visitDropEvent(DropEvent* event) override;
    bool visitStoreEvent(StoreEvent* event) override;
    bool visitRuleHitCount(RuleHitCount* event) override;
    bool visitDnsResolveEvent(DnsResolveEvent* event) override;
    bool visitUserManagementActivityEvent(UserManagementActivityEvent* event) override;
    bool visitUserLogonActivityEvent(UserLogonActivityEvent* event) override;
    bool visitUserRemoteLogonActivityEvent(UserRemoteLogonActivityEvent* event) override;
    bool visitUserInGroupManagementActivityEvent(
        UserInGroupManagementActivityEvent* event) override;
    bool visitAmsiTriggerEvent(AmsiTriggerEvent* event) override;
    bool visitBlockProcessExecutableEvent(BlockProcessExecutableEvent* event) override;
    bool visitBlockModuleEvent(BlockModuleEvent* event) override;
    bool visitWmiPersistenceEvent(WmiPersistenceEvent* event) override;
    bool visitWmiExecutionEvent(WmiExecutionEvent* event) override;
    bool visitIsolationByRuleEvent(IsolationByRuleEvent* event) override;
    bool visitWmiQueryEvent(WmiQueryEvent* event) override;
    bool visitMarkAsCompromisedEvent(MarkAsCompromisedEvent* event) override;
    bool visitMarkAsResolvedEvent(MarkAsResolvedEvent* event) override;
    bool visitCodeInjectionEvent(CodeInjectionEvent* event) override;
    bool visitReferencedModuleEvent(ReferencedModuleEvent* event) override;
    bool visitKillProcessEvent(KillProcessEvent* event) override;
    bool visitShutdownEvent(ShutdownEvent* event) override;
    bool visitLogOutEvent(LogOutEvent* event) override;
    bool visitRebootEvent(RebootEvent* event) override;
    bool visitDriverEvent(DriverEvent* event) override;
    bool visitFileAttributeEvent(FileAttributeEvent* event) override;
    bool visitSystemApiCallEvent(SystemApiCallEvent* event) override;
    bool visitSubmitToSandvexEvent(SubmitToSandvexEvent* event) override;
    bool visitReportIncidentEvent(ReportIncidentEvent* event) override;
    bool visitAttachAlarmsToIncidentEvent(AttachAlarmsToIncidentEvent* event) override;
    bool visitBehavioralEvent(BehavioralEvent* event) override;
    bool visitRuleMarkedSuspiciousModuleEvent(RuleMarkedSuspiciousModuleEvent* event) override;
    bool visitBlockProcessSuspiciousModulesEvent(
        BlockProcessSuspiciousModulesEvent* event) override;
    bool visitExclusionFalseNegativeEvent(ExclusionFalseNegativeEvent* event) override;
    bool visitDiagnosticEvent(DiagnosticEvent* event) override;
    bool visitRuleMatchedSequenceStepEvent(RuleMatchedSequenceStepEvent* event) override;
    bool visitRuleMatchedThresholdHitEvent(RuleMatchedThresholdHitEvent* event) override;
    bool visitActionTakenEvent(ActionTakenEvent* event) override;
    bool visitWinServicesActivityEvent(WinServicesActivityEvent* event) override;
    bool visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) override;
    bool visitWinVirtualDiskMountedEvent(WinVirtualDiskMountedEvent* event) override;
    bool visitBitsJobAddFileEvent(BitsJobAddFileEvent* event) override;
    bool visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) override;
    bool visitVolumeShadowCopyDeleteEvent(VolumeShadowCopyDeleteEvent* event) override;
    bool visitUSBMountEvent(USBMountEvent* event) override;

    // The writer sets it; the next events and the next flush use it.
    SqlSyncWriter::Mode mode;

    // The resolver handed to the incidents writer: the alarm row id of `uuid`, -1 when the
    // batch holds no such alarm.
    std::int32_t saveReportIncidents(const boost::uuids::uuid& uuid) const;
    // The resolver handed to the flood prevention: -1 for an alarm the batch does not hold or
    // that the alarms writer flagged; else its new row id when above 0, else the alarm it was
    // folded into.
    std::int32_t completeFloodPrevention(const boost::uuids::uuid& uuid) const;

    const SqlWriterWorkerSettings& settings() const { return settings_; }
    // Whether the settings filter out records of `operationCode`: the table is indexed by the
    // stored code itself (no code past 203 is filtered).
    bool isOperationFilteredOut(std::uint8_t operationCode) const {
        return operationCode < settings_.eventFilteredOut.size() &&
               settings_.eventFilteredOut[operationCode];
    }
    std::size_t recordCount() const { return eventRecords.size(); }

protected:
    struct TimestampThreshold {
        bool enabled = false;
        std::int64_t threshold = 0;
        // The newest timestamp the batch has seen.
        std::int64_t latest = 0;
    };

    // The save steps, in flush order. Each takes what its collections hold and empties them
    // once its SQL has succeeded; with nothing collected it does nothing.
    virtual void handOverModuleIdentities();
    virtual void saveModules();
    virtual void saveModuleOrigins();
    virtual void saveModuleStatistics();
    virtual void saveModuleFileOrigins();
    virtual void saveModulesMetadata();
    virtual void saveModulesCloudData();
    virtual void saveModulePaths();
    virtual void saveNewProcesses();
    virtual void saveSeenModules();
    virtual void saveLoadedModules();
    virtual void saveEvents();
    virtual void saveProcessEnds();
    virtual void saveScripts();
    virtual void saveProcessesFlags();
    virtual void saveCompromisedProcesses();
    virtual void saveAlarms();
    virtual void resolveAlarms();
    virtual void saveProcessStatistics();
    virtual void saveModuleDrops();
    virtual void saveProcessAccess();
    virtual void processEnableExclusionSuggestion();
    virtual void saveProcessSuspiciousModules();
    virtual void saveDiagnosticData();
    virtual void saveRuleMatchedSequenceStep();
    virtual void saveThresholdHitEvents();
    // The body both rule-match steps share: stores the matches of `matches` whose alarm has a
    // row and that are not older than the cut-off, then empties the queue.
    template <typename Match>
    void saveRuleMatches(SqlWriterBatchQueue<Match>& matches);

    // Event saving (see SqlWriterWorkerEventSaving.cpp). The distinct path texts of the records
    // still without an id get their token ids first, then the rows go with those ids through
    // one data file into "events_temp" and on into the events table; the ids stay only when
    // that load succeeded. The additional data follows the load.
    //
    // The per-kind data of the stored events, in a fixed order, then the registry values the
    // selection keeps (one transaction). An exception of a saver leaves at once; each saver
    // empties its queue once stored, so that the next flush writes only what is missing.
    void insertEventsAdditionalData();
    // The records of the batch counted per UTC day, added to the client's daily totals and
    // handed to the clients status writer; the counts stay when the update fails.
    void uploadDailyEvents();
    // Narrows the registry values to what "Server.StoreRegistryValues" keeps.
    void selectRegistryValues();
    // Token ids for the directory or file-name texts of `table` that are still without one:
    // matched to existing rows, the missing ones inserted and matched again.
    void resolvePathTokens(const std::string& table, ESqlStatement update, ESqlStatement insert,
                           ESqlStatement date, FileDirStatistics* statistics,
                           dbc::Statement* statement);
    // Both kinds of tokens of `table`, directories first, then `copy` formatted with the table's
    // name, a duplicate entry ignored (the rows of a batch written again).
    void resolvePathTokensAndCopy(const std::string& table, FileDirStatistics* files,
                                  FileDirStatistics* directories, ESqlStatement copy,
                                  dbc::Connection* connection);
    // The data-file rows of `records`, each under the id it was given (`takenId`). A path
    // text that is not valid Unicode is written with U+FFFD in place of what cannot be
    // converted (logged once per worker): refused, it would fail every later flush too.
    void writeEventRows(SqlBulkSerializer* serializer, const std::vector<SqlEventRecord*>& records,
                        FileDirStatistics* files, FileDirStatistics* directories);
    bool unconvertiblePathLogged = false;
    // The longest statement the server takes (its max_allowed_packet), read once a worker
    // through `connection`; 0 where it does not show it.
    std::size_t statementBytesLimit(dbc::Connection* connection);
    std::optional<std::size_t> serverStatementLimit;
    // The users and groups of user-activity events, then one row per stored event in
    // "events_user_data".
    virtual void saveEventsUserData();
    void saveUserAndGroupsData();
    // The per-kind savers of the additional data, in the order they run.
    virtual void saveFileRenameEventsData();
    virtual void saveAdditionalModuleEventsData();
    virtual void bulkUploadDnsEventsData();
    virtual void saveAmsiTriggerEventsData();
    virtual void saveVolumeShadowCopyDeleteEventsData();
    virtual void saveWmiPersistenceEvents();
    virtual void saveWmiExecutionEvents();
    virtual void bulkSaveWmiQueryEvents();
    virtual void saveTcpIpProtocolIdentifiedEvents();
    virtual void saveWinServicesActivityEvents();
    virtual void saveWinScheduledTaskEvents();
    virtual void saveBitsJobAddFileEvents();
    virtual void saveUSBMountEventsData();
    // The id of a text that an insert-or-find statement stores once (the text cut to
    // `maxLength` characters); empty when the statement answers no row. One retried call.
    std::optional<std::int32_t> tryGetStringId(ESqlStatement statement, std::uint64_t maxLength,
                                               std::wstring_view text);
    // The id of a WMI name (kind 0, cut to 768 characters) or text (kind 1, whole) on the
    // caller's connection. Throws SqlWriterError "Failed to normalize WMI string" without a row.
    std::int32_t getWmiStringId(dbc::Connection* connection, std::wstring_view text, int kind);
    // The protocol's id from `protocolIds`, else from insertProtocol, which it then keeps.
    std::int32_t lookUpProtocolId(dbc::Connection* connection,
                                  const ISqlStatementsHandler* statements,
                                  const std::wstring& name);
    // Inserts the protocol name or finds its row. Throws SqlWriterError "Can't insert
    // protocol: '{}'" or "Can't find protocol: '{}'" when the database gives no id.
    std::int32_t insertProtocol(dbc::Connection* connection,
                                const ISqlStatementsHandler* statements, const std::string& name);
    // The records of the batch per UTC day (microseconds since 1970 of the day's start).
    struct DailyEventCounts {
        std::int64_t stored = 0;
        std::int64_t received = 0;
    };
    struct DailyEvents {
        std::int32_t clientId = 0;
        std::unordered_map<std::int64_t, DailyEventCounts> days;
    };
    DailyEvents dailyEvents;
    // The records at the front of the batch already in `dailyEvents`: a flush that failed
    // keeps its records, and the next one must not count them again.
    std::size_t dailyCountedRecords = 0;
    // Stores the tokens and owners the listed processes name and loads their rows (ids from
    // the process-wide counter, in list order); the references keep the loaded ids. With
    // `beside` and a second session to be had, the load is left running there and true
    // returned: joinNewProcesses ends it.
    bool bulkUploadNewProcesses(const std::vector<std::shared_ptr<NewProcessReference>>& processes,
                                bool beside);
    // A pooled session other than `held`, for work beside it; null when the pool refuses one (at
    // its connection limit, say) or hands out `held` itself: one session cannot run two
    // statements at once.
    std::shared_ptr<dbc::Connection> sessionBeside(const dbc::Connection* held);
    // The same beside whatever session the pool hands out next, for work beside steps that take
    // theirs from the pool.
    std::shared_ptr<dbc::Connection> sessionApart();
    // Marks the loaded processes stored, noting the day their rows hold for
    // saveLastUsedProcesses.
    void storeNewProcesses(const std::vector<std::shared_ptr<NewProcessReference>>& processes);
    // Waits for a load left beside, if any, and gives the references its outcome: stored, or
    // without their ids (a later flush loads them anew), the load's error leaving then.
    void joinNewProcesses();
    // The new-process step's end, once its rows are stored: the owners' change said, the
    // processes' last-use days.
    void finishNewProcesses();
    // The data file's rows of the upload; command lines are cut to kMaxCommandLineLength and
    // found in the process cache or inserted. Throws SqlWriterError "Failed to insert cmdline".
    bool writeProcessRows(SqlBulkSerializer* serializer,
                          const std::vector<std::shared_ptr<NewProcessReference>>& processes);
    // The last-use days of the batch's stored processes and of their command lines, and the
    // use of each process's image for the module statistics; empties usedProcesses.
    // `loadedDays`: the processes the upload just stored, with the last-use day it wrote.
    void saveLastUsedProcesses(
        const std::unordered_map<std::shared_ptr<ProcessReference>, utils::TimePoint>& loadedDays);
    static constexpr std::size_t kMaxCommandLineLength = 16384;
    // Whether the computers' signature votes stored for the module put `type` first without a
    // tie; a module without votes agrees. One retried query on a connection of its own: it runs
    // inside the module information cache's update, under the cache's lock, and must not call
    // back into the cache.
    bool signatureVoting(long long moduleId, ModuleSignType type);
    // Whether the signature of `received` may replace the one of the cached record `current`
    // (absent for a module the cache knew nothing of). A signer name other than the cached one
    // is refused with a Debug line; the other disagreements go to the vote.
    bool mayReplaceSignature(std::int64_t moduleId, const std::optional<ModuleMetadata>& current,
                             const ModuleMetadata& received);
    // Merges metadata of a module that has its row into the module information cache, its
    // signature only where mayReplaceSignature allows it.
    void setModuleMetadata(const std::shared_ptr<ModuleReference>& module,
                           ModuleMetadata& metadata);
    // Inserts or finds the row of one new module on the connection of its transaction and
    // gives the reference its id; true when this call made the row.
    bool insertNewModule(dbc::Connection* connection, NewModuleReference& module);
    // After the module's transaction committed: a row made here hands its metadata and cloud
    // data to the module information cache; a row another writer made queues them for the
    // metadata and cloud-data steps. `self` is the module's shared reference.
    void handOverNewModule(const std::shared_ptr<ModuleReference>& self, NewModuleReference& module,
                           bool created);
    // The statistics step's set form for more than a few processes: the counters loaded into
    // a temporary table and added to the stored rows by two statements in one transaction, on
    // `session` where given, else on one from the pool.
    void saveProcessStatisticsSet(
        const std::vector<std::pair<std::int64_t, const telemetry::EventsStatistic*>>& changed,
        std::shared_ptr<dbc::Connection> session = nullptr);
    // The stored processes whose counters the statistics step adds, by id.
    std::vector<std::pair<std::int64_t, const telemetry::EventsStatistic*>>
    changedProcessStatistics() const;
    // The statistics step's set form started on a thread and a pooled session of their own,
    // where the dialect is MySQL, the batch counted more processes than the row-by-row form
    // takes and sessionApart gives a session; invalid where it left them to the step. Its thread
    // reads only the counters and the session: until joinProcessStatistics, nothing may change
    // processStatistics.
    std::future<void> saveProcessStatisticsBeside();
    // Waits for what saveProcessStatisticsBeside started, if anything, and empties the counters
    // it stored, its error leaving then (the counters stay for the step).
    void joinProcessStatistics(std::future<void>* beside);

    // One sandbox outcome: the module's sandbox state and, for a submitted file with a hash
    // key, the submission record.
    virtual void saveSandvexSubmission(std::int64_t moduleId, std::int32_t errorCode,
                                       utils::TimePoint sentTime,
                                       const std::optional<std::array<std::uint8_t, 32>>& hashKey);

    // The client's machine record kept in step with what the agent reports (see
    // SqlWriterWorkerMachineData.cpp): OS data and interfaces in one retried transaction, the
    // product versions each on its own. Parts equal to the stored copy are not written.
    struct StoredMachineInterface;
    using StoredMachineInterfaces = std::unordered_map<std::uint64_t, StoredMachineInterface>;
    // The client's machine data as the database held it when first needed; read once per
    // worker and never refreshed. Throws what the read throws (the copy then stays default).
    const MachineDataEvent& getExistingMachineData();
    void saveMachineOsData(dbc::Connection* connection, const MachineDataEvent& event);
    // Makes the client's interface and address rows equal to the reported ones.
    void saveMachineInterfaces(dbc::Connection* connection, const MachineDataEvent& event);
    void loadStoredInterfaces(dbc::Connection* connection, StoredMachineInterfaces* interfaces);
    // Inserts or finds the text; throws SqlWriterError when the database gives no id.
    std::int32_t getOsDescriptionId(dbc::Connection* connection, const std::string& text);
    // Null until loaded.
    std::shared_ptr<MachineDataEvent> existingMachineData;

    // The retry frame every step runs its SQL in (a pooled connection, 10 attempts).
    void retrySqlCall(
        const SqlWriterRetry::Operation& operation,
        const SqlWriterRetry::FailureAction& onFailure = [] {}) const {
        retry.retrySqlCall(operation, onFailure);
    }
    void retrySqlTransaction(
        const SqlWriterRetry::Operation& operation,
        const SqlWriterRetry::FailureAction& onFailure = [] {}) const {
        retry.retrySqlTransaction(operation, onFailure);
    }
    void retrySqlTransactionOnce(
        const SqlWriterRetry::Operation& operation,
        const SqlWriterRetry::FailureAction& onFailure = [] {}) const {
        retry.retrySqlTransactionOnce(operation, onFailure);
    }

    // What events name, resolved into references that live as long as the worker (each text,
    // module, owner and group costs one query per worker at most; see SqlWriterWorkerReferences).
    //
    // The token of `text` in `cache` (directoryTokens with `isFile` false, fileTokens with
    // true): the cached one, else the row the database holds, else a new token that the save
    // steps insert. Throws SqlWriterError for a text longer than its column (260 characters
    // for a file, 330 for a directory) before anything is cached.
    std::shared_ptr<PathTokenReference> getPathToken(PathTokenCache* cache, std::wstring_view text,
                                                     bool isFile);
    // The directory token (up to and including the last separator) and then the file token.
    PathReference getPathReference(const Path& path);
    // The indexed module, else the row the database holds (then indexed); empty when neither
    // knows it, which is not remembered.
    std::shared_ptr<ModuleReference> getModuleByHash(const UniqueModuleIdentifier& identifier);
    // As getModuleByHash, else a new module that the module saving step inserts; `created`
    // (may be null) tells which.
    std::shared_ptr<ModuleReference> getOrCreateModule(
        const UniqueModuleIdentifier& identifier, bool fakeHashFlag, bool systemFlag,
        const std::shared_ptr<PathTokenReference>& fileToken, bool* created = nullptr);
    // True unless the file name ends in the letters of a library, executable, resource, control
    // panel, driver or system file (ASCII case ignored, no dot needed); names under three
    // characters count as temporary.
    bool isLikelyTempFile(const Path& path) const;
    // The owner of `user`: per client, or client -1 for a domain account. A cached owner takes
    // the event's name and UPN for its next save; one just looked up does not.
    std::shared_ptr<UserReference> getUserReference(const UserInfo& user);
    // The group of `sid` (client key -1 for a domain group); the first resolution stays
    // cached whatever name or type later events carry.
    std::shared_ptr<UserGroupReference> getUserGroupReference(std::wstring_view sid,
                                                              std::wstring_view name,
                                                              std::int32_t type);
    // Keeps cloud data for the module saving step: newer data of a module replaces older (see
    // PendingCloudData).
    void storePendingCloudData(const UniqueModuleIdentifier& identifier,
                               std::shared_ptr<ModuleReference> module, std::uint64_t cloudTime,
                               const cloudutils::CloudData& cloudData);
    // Counts `event` for the module and then for the process; an empty reference is skipped.
    void countEventStatistics(BaseEvent& event, const std::shared_ptr<ModuleReference>& module,
                              const std::shared_ptr<ProcessReference>& process);

    // Processes and records (see SqlWriterWorkerProcesses).
    //
    // The reference of a process already running: the cached one, else (with `acceptEnded`)
    // one that ended in this batch with the same image, else the row the database holds by
    // UUID, else by pid, client, image, start time and depth. Empty when none is found, and
    // without a query when the image has no row. Without `acceptEnded` a row that really
    // ended, or ended in this batch, does not count. A compromised row marks `process`.
    std::shared_ptr<ProcessReference> getRunningProcess(ProcessInfo* process,
                                                        const utils::TimePoint& time,
                                                        bool acceptEnded);
    // A process the database does not hold yet, registered with the process cache. `parent`
    // null: the shared empty reference. `posixExec`: the image replaced its parent's by exec.
    std::shared_ptr<ProcessReference> createNewProcessReference(
        ProcessInfo& process, const utils::TimePoint& time,
        std::shared_ptr<ProcessReference> parent, bool posixExec);
    struct RecordTargetSpec {
        std::uint8_t category = 0;
        std::uint16_t detail = 0;
    };
    // Appends a record without a path and returns its position. A missing second process is
    // the shared empty reference. All or nothing: a failure leaves the queue as it was.
    std::int64_t addEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                RecordTargetSpec target, std::shared_ptr<ProcessReference> process,
                                std::shared_ptr<ProcessReference> secondProcess = nullptr);
    // The same with a complete target.
    std::int64_t addEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                RecordTarget target, std::shared_ptr<ProcessReference> process,
                                std::shared_ptr<ProcessReference> secondProcess = nullptr);

    // What the visits call to resolve an event and queue its records (see
    // SqlWriterWorkerResolution).
    //
    // The process of `process` for an event of `operationCode`: the shared empty reference
    // without a record; a new reference for a start or an exec (the exec's replaced image as
    // parent, the chain of the start key evicted from the process cache first); otherwise the
    // running process when one is found (its use recorded), else a new reference.
    std::shared_ptr<ProcessReference> getProcessReference(ProcessInfo* process,
                                                          const utils::TimePoint& time,
                                                          ProcessInfo* parent,
                                                          std::uint8_t operationCode);
    // The module of `identifier`, seen at `time` under `path`: its statistics entry starts or
    // moves back to `time`, and a non-empty path is filed among the batch's module paths (the
    // first filing of a module and path stays). `referenceKind` 1: the image of a process or
    // the module of an ordinary module event.
    std::shared_ptr<ModuleReference> getModuleReference(const utils::TimePoint& time,
                                                        const UniqueModuleIdentifier& identifier,
                                                        bool fakeHashFlag, bool systemFlag,
                                                        const Path& path,
                                                        const PathReference& pathReference,
                                                        std::int32_t referenceKind);
    std::shared_ptr<ModuleReference> getModuleReferenceForPath(
        const utils::TimePoint& time, const UniqueModuleIdentifier& identifier, bool fakeHashFlag,
        bool systemFlag, const Path& path, std::int32_t referenceKind);
    // What a record acts on: a category, a path and the event's own number.
    struct PathTargetSpec {
        std::uint8_t category = 0;
        const Path& path;
        std::int32_t detail = 0;
    };
    struct NetworkTargetSpec {
        std::wstring_view firstText;
        std::wstring_view secondText;
        std::uint16_t detail = 0;
    };
    // The appenders return the new record's position; each makes the arrival decision.
    std::int64_t addPathEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                    const PathTargetSpec& target,
                                    std::shared_ptr<ProcessReference> process,
                                    std::shared_ptr<ProcessReference> secondProcess = nullptr);
    std::int64_t addPlainEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                     std::shared_ptr<ProcessReference> process,
                                     std::shared_ptr<ProcessReference> secondProcess = nullptr);
    std::int64_t addNetworkEventRecord(const BaseEvent& event, std::uint8_t operationCode,
                                       const NetworkTargetSpec& target,
                                       std::shared_ptr<ProcessReference> process,
                                       std::shared_ptr<ProcessReference> secondProcess = nullptr);
    // A file event of the event's own process, under the event's operation code.
    std::int64_t addOwnProcessEventRecord(const BaseEvent& event, const PathTargetSpec& target);
    // The end of `process` at the record of `position`: a pending process learns its stop and
    // end record (which takes the start record's mark); every kind is filed as ended.
    // `endKind` 0: rundown, 1: termination, 2: image replaced by exec.
    void addProcessEnd(std::int64_t position, const std::shared_ptr<ProcessReference>& process,
                       std::int32_t endKind);
    // For a process that ran a script: the first non-empty second process and text stay.
    void addPendingScript(const std::shared_ptr<ProcessReference>& process,
                          const std::shared_ptr<ProcessReference>& secondProcess,
                          std::wstring_view text);
    // Sets the mark of `record`; a stored record (or any, while processes without events are
    // kept) earns its processes, its WMI client and their ancestors a row.
    void setEventFilteredOut(SqlEventRecord& record, bool filteredOut);
    // Side records of the visits.
    void addAdditionalModuleEvent(std::uint64_t eventIndex,
                                  const std::shared_ptr<ModuleReference>& module,
                                  const utils::TimePoint& time, bool fakeHash);
    void markScriptExecuted(const BaseEvent& event);
    // Reads the disabled hit count of an exclusion once per worker (no retry).
    void loadExclusionHitCount(std::int32_t exclusionId);
    void addDnsReply(std::uint64_t eventIndex, const DnsReplyValue& reply, std::uint16_t position);
    // Queues the event's record under its own process and the owners it names.
    void addUserEventData(const BaseEvent& event, UserEventData data);

    // True when both thresholds are given and neither the newest event nor the newest alarm
    // of the batch reached its own.
    bool batchBeforeThresholds() const;
    // Empties the records and every batch collection; the caches stay. Every queue of the
    // batch is emptied here, the scheduled-task rows and the sandbox outcomes included: one
    // left filled would be stored or submitted again by every later flush.
    void clearBatch();

    // Collaborators, borrowed from the writer (the node and the process cache shared).
    IReporting* reporting;
    dbc::IConnectionManager* connectionManager;
    ConfigurationManager* configuration;
    IGroupsManager* groupsManager;
    std::shared_ptr<INode> node;
    SqlDelayedWriters* delayedWriters;
    IIncidentsWriter* incidentsWriter;
    da::IDataAccess* dataAccess;
    std::shared_ptr<ProcessCache> processCache;
    ETWCacheStats* cacheStats;
    IModuleInfoCache* moduleInfoCache;
    const ISqlStatementsHandler* statements;
    IAlarmReporter* alarmReporter;
    telemetry::ITelemetryClient* telemetryClient;
    NotificationHandler* notificationHandler;
    IFileDirCache* fileDirCache;
    AlarmsFloodPrevention* floodPrevention;
    std::function<void()> onUsersChanged;
    std::function<void(const std::unordered_set<int>&)> onBatchGroups;

    // Settings, fixed for the worker's life.
    SqlWriterWorkerSettings settings_;
    TimestampThreshold eventsThreshold;
    TimestampThreshold alarmsThreshold;
    bool hasTimestampThresholds = false;
    SqlSyncWriter::StartTime startTime;
    // Rule matches older than this are not stored.
    std::chrono::microseconds maxRuleMatchAge;
    // The time the rule-match steps measure that age from.
    std::function<utils::TimePoint()> ruleMatchClock = utils::systemNow;
    SqlWriterRetry retry;

    // Worker caches.
    ModuleIndex moduleIndex;
    ComputerSqlModulesStatisticsWriter modulesStatistics;
    PathTokenCache directoryTokens;
    PathTokenCache fileTokens;
    // By client id (-1 for domain accounts), then the SID or, for an owner without one, the name.
    std::map<std::pair<std::int32_t, std::wstring>, std::shared_ptr<UserReference>> userReferences;
    // By client key (-1 for domain groups), then the SID.
    std::map<std::pair<std::int32_t, std::wstring>, std::shared_ptr<UserGroupReference>>
        userGroupCache;

    // The batch.
    SqlEventRecords eventRecords;
    std::unordered_map<boost::uuids::uuid, DetectionState, boost::hash<boost::uuids::uuid>>
        detectionsByUuid;
    SqlWriterBatchQueue<SandvexResult> sandvexResults;
    // The modules met first in this batch, in creation order, for the module saving step.
    std::vector<std::shared_ptr<ModuleReference>> newModules;
    // Set when a new owner was made; the new-process upload consumes it.
    bool newProcessOwners = false;
    // Set by the flush for its new-process step: the rows may load beside the steps up to the
    // copy of the events (runEventSteps).
    bool newProcessesBeside = false;
    // The load left beside; null once joined.
    std::unique_ptr<PendingProcessUpload> pendingProcesses;
    // Set while the new-process step's end and the loaded modules wait for that load.
    bool processStepsDeferred = false;
    // The processes stored since the last finishNewProcesses, with the day their rows hold.
    std::unordered_map<std::shared_ptr<ProcessReference>, utils::TimePoint> storedProcessDays;
    PendingCloudData pendingCloudData;
    SqlWriterBatchQueue<ModuleEmailOrigin> emailOrigins;
    std::unordered_map<std::shared_ptr<ProcessReference>,
                       std::unique_ptr<telemetry::EventsStatistic>>
        processStatistics;
    std::unordered_set<std::int32_t> finishedDiagnosticTasks;
    // Processes whose end arrived in this batch, by start key and UUID (absent first).
    struct RunningProcessKey {
        std::int64_t startKey = 0;
        std::optional<boost::uuids::uuid> uuid;
        friend bool operator<(const RunningProcessKey& a, const RunningProcessKey& b) {
            if (a.startKey != b.startKey) {
                return a.startKey < b.startKey;
            }
            return a.uuid < b.uuid;
        }
    };
    struct EndedProcess {
        std::shared_ptr<ProcessReference> reference;
        utils::TimePoint endTime;
        // 0: rundown, 1: termination, 2: image replaced by exec.
        std::int32_t endKind = 0;
        bool stored = false;
    };
    std::multimap<RunningProcessKey, EndedProcess> runningProcesses;
    std::unordered_map<std::shared_ptr<ProcessReference>, utils::TimePoint> usedProcesses;
    std::unordered_set<std::shared_ptr<ProcessReference>> processEndsToClear;
    SqlWriterBatchQueue<AmsiScriptRecord> amsiScriptRecords;
    // Entity resolution and side records of the batch.
    struct ModulePathEntry {
        std::shared_ptr<ModuleReference> module;
        PathReference path;
        bool isMainFile = false;
    };
    struct ModulePathOrder {
        bool operator()(const ModulePathEntry& a, const ModulePathEntry& b) const {
            return std::tuple(a.module.get(), a.path.knownPathId, a.path.directory.get(),
                              a.path.file.get()) < std::tuple(b.module.get(), b.path.knownPathId,
                                                              b.path.directory.get(),
                                                              b.path.file.get());
        }
    };
    std::set<ModulePathEntry, ModulePathOrder> modulePaths;
    struct PendingScript {
        std::shared_ptr<ProcessReference> secondProcess;
        std::wstring text;
    };
    std::unordered_map<std::shared_ptr<ProcessReference>, PendingScript> pendingScripts;
    std::unordered_set<std::shared_ptr<ProcessReference>> processesWithChangedFlags;
    SqlWriterBatchQueue<AdditionalModuleEventRecord> additionalModuleEvents;
    SqlWriterBatchQueue<ModuleOriginUrl> originUrls;
    SqlWriterBatchQueue<ModuleDropRecord> moduleDrops;
    SqlWriterBatchQueue<DnsReplyEventRecord> dnsReplies;
    SqlWriterBatchQueue<UserEventDataRecord> userEventData;
    // Lives as long as the worker: the disabled hit count of each exclusion met, and where its
    // hits sit among the batch's rule alarms.
    struct ExclusionHits {
        // The stored disabled hit count, grown by the hits of every batch the suggestion step
        // has looked at.
        std::int64_t hitCount = 0;
        // The hits of disabled exclusions in this batch.
        std::int64_t batchHits = 0;
        std::vector<std::size_t> alarmPositions;
    };
    std::map<std::int32_t, ExclusionHits> exclusionHits;
    // Lives as long as the worker: the ids of the protocol names met so far.
    std::unordered_map<std::wstring, std::int32_t> protocolIds;

    // What the visits queue beside the records (see SqlWriterWorkerVisits and
    // SqlWriterWorkerDetections).
    SqlWriterBatchQueue<ProcessAccessRecord> processAccessRecords;
    SqlWriterBatchQueue<RegistryValueRecord> registryValues;
    SqlWriterBatchQueue<FileRenameRecord> fileRenames;
    SqlWriterBatchQueue<ProtocolIdentifiedRecord> identifiedProtocols;
    SqlWriterBatchQueue<LoadedModuleRecord> loadedModules;
    SqlWriterBatchQueue<ModuleMetadataRecord> modulesMetadata;
    // The first file origin a module was given in the batch.
    std::unordered_map<std::shared_ptr<ModuleReference>, std::int32_t> moduleFileOriginTypes;
    SqlWriterBatchQueue<ModuleFileOriginRecord> moduleFileOrigins;
    std::unordered_set<UniqueModuleIdentifier> referencedModules;
    SqlWriterBatchQueue<WinServicesActivityRecord> servicesActivity;
    SqlWriterBatchQueue<WinScheduledTaskRecord> scheduledTasks;
    SqlWriterBatchQueue<WmiPersistenceRecord> wmiPersistence;
    SqlWriterBatchQueue<WmiExecutionRecord> wmiExecutions;
    SqlWriterBatchQueue<WmiQueryEventRecord> wmiQueries;
    SqlWriterBatchQueue<BitsJobAddFileEventRecord> bitsJobFiles;
    SqlWriterBatchQueue<VolumeShadowCopyDeleteRecord> shadowCopyDeletions;
    SqlWriterBatchQueue<USBMountRecord> usbMounts;

    // The detections of the batch and what rules did about them.
    struct RuleAlarmRecord {
        std::unique_ptr<RuleActivatedAlarmEvent> event;
        std::shared_ptr<ProcessReference> process;
        // -1 when the batch holds no record of the process.
        std::int64_t triggerPosition = -1;
        // -1 until saved.
        std::int32_t alarmId = -1;
        std::int32_t ruleFamily = 0;
    };
    template <typename Alarm>
    struct AlarmRecord {
        std::unique_ptr<Alarm> event;
        std::shared_ptr<ProcessReference> process;
        // The detected module (malware) or the attacked process (exploit, crypto blocker);
        // empty for the others.
        std::shared_ptr<ModuleReference> module;
        std::shared_ptr<ProcessReference> target;
    };
    SqlWriterBatchQueue<RuleAlarmRecord> ruleAlarmRecords;
    SqlWriterBatchQueue<AlarmRecord<MalwareAlarmEvent>> malwareAlarms;
    SqlWriterBatchQueue<AlarmRecord<ExploitDetectedAlarmEvent>> exploitAlarms;
    SqlWriterBatchQueue<AlarmRecord<CryptoBlockerDetectionAlarmEvent>> cryptoBlockerAlarms;
    SqlWriterBatchQueue<AlarmRecord<FirewallDetectionAlarmEvent>> firewallAlarms;
    SqlWriterBatchQueue<AlarmRecord<BlockedAddressAlarmEvent>> blockedAddressAlarms;
    using UuidHash = boost::hash<boost::uuids::uuid>;
    // The action flags of each alarm (SqlWriterActionFlags.def).
    std::unordered_map<boost::uuids::uuid, std::uint32_t, UuidHash> actionsByDetection;
    // Alarms a rule resolved; true once the alarms writer resolved them.
    std::unordered_map<boost::uuids::uuid, bool, UuidHash> alarmsToResolve;
    struct RiskScoreIncrease {
        std::shared_ptr<ProcessReference> process;
        std::int32_t increase = 0;
        std::uint32_t flag = 0;
    };
    // A detection may raise the score of its process and of the parent: one entry each.
    std::unordered_multimap<boost::uuids::uuid, RiskScoreIncrease, UuidHash> riskScoreIncreases;
    std::unordered_map<boost::uuids::uuid, std::vector<std::int32_t>, UuidHash>
        incidentRulesByDetection;
    struct CompromisedMark {
        // The newest record of the process; -1 when the batch holds none.
        std::int64_t position = -1;
        std::shared_ptr<ProcessReference> process;
        // The mark itself: its rule and its time.
        std::unique_ptr<MarkAsCompromisedEvent> event;
    };
    SqlWriterBatchQueue<CompromisedMark> compromisedMarks;
    // Every module a rule marked suspicious in a process during the batch.
    std::unordered_map<std::shared_ptr<ProcessReference>,
                       std::unordered_set<UniqueModuleIdentifier>>
        suspiciousModules;
    struct PendingDiagnostic {
        std::int32_t taskId = 0;
        std::string report;
        utils::TimePoint time;
        boost::uuids::uuid alarmUuid{};
    };
    std::unordered_multimap<std::int32_t, PendingDiagnostic> pendingDiagnostics;
    // Removes the reports whose detection has no alarm row in this batch; returns how many.
    static std::size_t dropDiagnosticsWithoutAlarm(
        std::unordered_multimap<std::int32_t, PendingDiagnostic>& diagnostics,
        const SqlWriterWorker& worker);
    SqlWriterBatchQueue<SequenceStepInfo> sequenceStepMatches;
    SqlWriterBatchQueue<RuleMatchInfo> thresholdHits;

    // Lives as long as the worker: the alarm already known for a rule on a process, so that
    // only the first alarm of a rule on a process forces its record into storage.
    struct RuleProcessKey {
        std::int32_t ruleId = 0;
        const ProcessReference* process = nullptr;
        friend bool operator==(const RuleProcessKey&, const RuleProcessKey&) = default;
    };
    struct RuleProcessKeyHash {
        std::size_t operator()(const RuleProcessKey& key) const {
            std::size_t seed = std::hash<std::int32_t>()(key.ruleId);
            boost::hash_combine(seed, key.process);
            return seed;
        }
    };
    struct KnownRuleAlarm {
        // Keeps the process alive while the key uses its address.
        std::shared_ptr<ProcessReference> process;
        std::int32_t alarmId = -1;
        bool resolved = false;
    };
    std::unordered_map<RuleProcessKey, KnownRuleAlarm, RuleProcessKeyHash> alarmsPerProcess;
    // The rows of the rules the batch's alarms named, read once a batch (found or not): the
    // alarms of a batch name the same few rules again and again.
    struct StoredRule {
        bool found = true;
        std::int32_t family = 0;
        boost::uuids::uuid guid{};
    };
    std::unordered_map<std::int32_t, StoredRule> storedRules;

    // Alarm saving (see SqlWriterWorkerAlarmSaving.cpp). The alarms writer of one attempt of
    // the alarm step, on that attempt's connection, reporting its new alarms to `reporter`
    // (may be null); a seam for tests.
    virtual std::unique_ptr<ISqlAlarmsWriter> makeAlarmsWriter(dbc::Connection* connection,
                                                               IAlarmReporter* reporter);
    // The incident rules of the detections that became new alarms in this batch.
    void assignIncidentRulesToDetections(dbc::Connection* connection);
    // The risk-score increases of the detection `uuid`, stored for its new alarm.
    void saveRiskScores(dbc::Connection* connection, const boost::uuids::uuid& uuid,
                        std::int32_t alarmId);
    // The event row that set off an alarm: that of its record in the batch when it has one
    // (-1 when event saving did not store it), else the newest stored event of its process
    // near `time`; 0 when none is found.
    std::int64_t getTriggeringEventId(dbc::Connection* connection, std::int64_t position,
                                      utils::TimePoint time,
                                      const std::shared_ptr<ProcessReference>& process);
    // The newest event of the process (or its parent's record of it) in the events partition of
    // `time`; 0 when none, and without a query when both ids are -1.
    std::int64_t findLastProcessEventId(dbc::Connection* connection, utils::TimePoint time,
                                        std::int64_t processId, std::int64_t parentId);

    // Whether the visit of `visit` does its work under the current mode.
    bool gateOpen(SqlWriterVisit visit) const { return sql_writer_visits::gateOpen(visit, mode); }
    // Raises the newest alarm time; true when the event is older than the alarm threshold and
    // is dropped.
    bool beforeAlarmThreshold(const BaseEvent& event);
    // The family of the alarm's rule; -1 (with an Error line) when the rule is unknown or its
    // GUID differs from the one the agent saw. One attempt, no retry.
    std::int32_t validateAlarmRule(const RuleActivatedAlarmEvent& alarm);
    // True when an earlier alarm of the rule is known for the process (from this worker or the
    // database), so that the alarm must not force its record into storage.
    bool filterOutMultipleAlarmsPerProcess(const RuleActivatedAlarmEvent& alarm,
                                           const std::shared_ptr<ProcessReference>& process);
    // The process of an alarm, marked used and alarmed.
    std::shared_ptr<ProcessReference> alarmProcess(ProcessInfo* process,
                                                   const utils::TimePoint& time);
    // The common start of an alarm visit: events stored, not older than the alarm threshold,
    // not dropped by the flood prevention.
    bool admitAlarm(SqlWriterVisit visit, const AlarmEvent& event);
    // Queues an alarm of a process and, with `hasTarget`, of the process it attacked, which
    // then stands for the alarm under its uuid.
    template <typename Alarm>
    void queueProcessAlarm(Alarm& event, ProcessInfo* target, bool hasTarget,
                           SqlWriterBatchQueue<AlarmRecord<Alarm>>& queue);
    // Files the alarm under its uuid; a later alarm of the same uuid changes nothing.
    void registerDetection(const AlarmEvent& alarm, std::shared_ptr<ProcessReference> process);
    // ORs `flag` into the alarm's action flags; false (nothing changed) without an alarm uuid.
    bool addAlarmAction(const std::optional<boost::uuids::uuid>& alarmUuid, std::uint32_t flag);
    // The newest record of `process` (with `execToo`, also an exec record whose second process
    // it is; with `secondToo`, any record whose second process it is); -1 when none.
    std::int64_t findNewestRecordOf(const std::shared_ptr<ProcessReference>& process, bool execToo,
                                    bool secondToo) const;
    // The record of a network event under its own process with the remote address as text;
    // -1 (nothing stored) for an address without a text form.
    std::int64_t addRemoteEndpointRecord(const NetworkEvent& event, std::wstring_view hostName);
    // Updates the machine's isolation status at once (retried).
    void updateIsolationStatus();
    // The owners of a user-management event (no group, logon type -1) and of a logon (no
    // actor without a done-by name).
    UserEventData managementUserData(const BaseUserActivityEvent& event);
    UserEventData logonUserData(const UserLogonActivityEvent& event);

private:
    void initModuleCache();
    void checkConnection(const SqlRetryWait& retryWait);
    void restoreEvents();
    void keepPendingRecords();
    void runEventSteps();
};
