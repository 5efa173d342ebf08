#include "server/eventwriter/worker/SqlWriterWorker.h"

#include <memory>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/IDataAccess.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/PendingProcessUpload.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/groups/INode.h"
#include "server/sql/IConnectionManager.h"
#include "server/writers/SqlDelayedWriters.h"

namespace {

GlobalSqlModulesStatisticsWriter* globalModulesStatistics(SqlDelayedWriters* writers) {
    return writers != nullptr ? writers->modulesStatisticsWriter() : nullptr;
}

}  // namespace

SqlWriterWorker::SqlWriterWorker(
    IReporting* reporting, dbc::IConnectionManager* connectionManager,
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
    std::chrono::microseconds maxRuleMatchAge, SqlRetryWait retryWait)
    : mode(mode),
      reporting(reporting),
      connectionManager(connectionManager),
      configuration(configuration),
      groupsManager(groupsManager),
      node(node),
      delayedWriters(delayedWriters),
      incidentsWriter(incidentsWriter),
      dataAccess(dataAccess),
      processCache(std::move(processCache)),
      cacheStats(cacheStats),
      moduleInfoCache(moduleInfoCache),
      statements(statements),
      alarmReporter(alarmReporter),
      telemetryClient(telemetryClient),
      notificationHandler(notificationHandler),
      fileDirCache(fileDirCache),
      floodPrevention(floodPrevention),
      onUsersChanged(std::move(onUsersChanged)),
      onBatchGroups(std::move(onBatchGroups)),
      // The settings and the filter table come first: an unsupported mask fails the worker
      // before it touches the database.
      settings_(readSqlWriterWorkerSettings(*configuration)),
      startTime(startTime),
      maxRuleMatchAge(maxRuleMatchAge),
      retry(connectionManager, reporting, statements, retryWait),
      modulesStatistics(reporting, statements, configuration, node, groupsManager,
                        globalModulesStatistics(delayedWriters)) {
    if (timestampThresholds) {
        eventsThreshold = {true, timestampThresholds->events, 0};
        alarmsThreshold = {true, timestampThresholds->alarms, 0};
        hasTimestampThresholds = true;
    }
    dailyEvents.clientId = node ? static_cast<std::int32_t>(node->getId()) : 0;
    detectionsByUuid.max_load_factor(1.0F);
    finishedDiagnosticTasks.max_load_factor(1.0F);
    initModuleCache();
    checkConnection(retryWait);
    sql_writer_ids::initialiseIdCounters(*dataAccess);
    restoreEvents();
}

SqlWriterWorker::~SqlWriterWorker() {
    // The records a flush put back at the front of the batch live only in this queue: the cache
    // keeps them for the next worker. Nothing is stored.
    try {
        keepPendingRecords();
    } catch (...) {
        // Copying a record failed (its event's clone): what was copied before it stays carried.
    }
}

void SqlWriterWorker::initModuleCache() {
    moduleIndex.insertImageModules(*processCache);
}

void SqlWriterWorker::checkConnection(const SqlRetryWait& retryWait) {
    ::retrySqlCall(
        reporting,
        [this] {
            // Taken and given back at once: only whether the pool can give one matters.
            connectionManager->getConnection(SqlWriterRetry::kAttempts);
        },
        [] {}, [] {}, SqlWriterRetry::kAttempts, retryWait);
}

void SqlWriterWorker::restoreEvents() {
    processCache->restorePendingRecords(eventRecords, reporting);
}

void SqlWriterWorker::keepPendingRecords() {
    processCache->keepPendingRecords(eventRecords);
}

bool SqlWriterWorker::consumeEvent(BaseEvent* event) {
    try {
        return event->accept(static_cast<Visitor&>(*this));
    } catch (...) {
        keepPendingRecords();
        throw;
    }
}

bool SqlWriterWorker::batchBeforeThresholds() const {
    return eventsThreshold.enabled && eventsThreshold.latest < eventsThreshold.threshold &&
           alarmsThreshold.enabled && alarmsThreshold.latest < alarmsThreshold.threshold;
}

void SqlWriterWorker::flush() {
    try {
        if (mode == SqlSyncWriter::kModuleWork) {
            handOverModuleIdentities();
        }
        saveModules();
        saveModuleOrigins();
        if (mode == SqlSyncWriter::kModuleWork) {
            saveModuleStatistics();
            saveModuleFileOrigins();
        }
        saveModulesMetadata();
        saveModulesCloudData();
        if ((mode & SqlSyncWriter::kEventWork) == 0) {
            return;
        }
        if (batchBeforeThresholds()) {
            saveModuleStatistics();
            logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                         "SqlWriter: Batch of {} events ignored", eventRecords.size());
            keepPendingRecords();
            return;
        }
        runEventSteps();
    } catch (...) {
        keepPendingRecords();
        throw;
    }
}

void SqlWriterWorker::runEventSteps() {
    saveModulePaths();
    // The new processes' rows may load on a session of their own up to the events' copy, which
    // waits for them; the steps that name them by row then follow the events.
    newProcessesBeside = true;
    try {
        saveNewProcesses();
        newProcessesBeside = false;
        saveSeenModules();
        saveLoadedModules();
        saveEvents();
        joinNewProcesses();
    } catch (...) {
        newProcessesBeside = false;
        processStepsDeferred = false;
        // What the load did is known before the flush fails: a process stored and not marked so
        // would be stored again under a new id.
        try {
            joinNewProcesses();
        } catch (...) {
        }
        throw;
    }
    if (std::exchange(processStepsDeferred, false)) {
        finishNewProcesses();
        saveLoadedModules();
    }
    saveProcessEnds();
    saveScripts();
    saveProcessesFlags();
    saveCompromisedProcesses();
    saveAlarms();
    resolveAlarms();
    saveProcessStatistics();
    saveModuleStatistics();
    saveModuleDrops();
    saveProcessAccess();
    processEnableExclusionSuggestion();
    if (incidentsWriter != nullptr) {
        incidentsWriter->setAlarmIdResolver(
            [this](const boost::uuids::uuid& uuid) { return saveReportIncidents(uuid); });
        incidentsWriter->commit();
    }
    saveProcessSuspiciousModules();
    saveDiagnosticData();
    saveRuleMatchedSequenceStep();
    saveThresholdHitEvents();
    if (floodPrevention != nullptr) {
        floodPrevention->complete(
            [this](const boost::uuids::uuid& uuid) { return completeFloodPrevention(uuid); });
    }
    detectionsByUuid.clear();
    // Each outcome is recorded once: the queue is emptied with the rest of the batch below, or
    // a later flush would record every earlier outcome again.
    while (!sandvexResults.empty()) {
        const SandvexResult& result = sandvexResults.front();
        if (result.kind == 0 && result.state != 0 && result.state != -1) {
            saveSandvexSubmission(result.moduleId, result.errorCode, result.sentTime,
                                  result.hashKey);
        }
        sandvexResults.pop_front();
    }
    if (!finishedDiagnosticTasks.empty() && onBatchGroups) {
        onBatchGroups(finishedDiagnosticTasks);
    }
    finishedDiagnosticTasks.clear();
    keepPendingRecords();
    clearBatch();
    // The worker goes on serving its writer: the carried records go back to the front of the
    // next batch, so the positions pending processes keep name records of that batch.
    restoreEvents();
}

void SqlWriterWorker::clearBatch() {
    eventRecords.clear();
    dailyCountedRecords = 0;
    detectionsByUuid.clear();
    storedRules.clear();
    sandvexResults.clear();
    finishedDiagnosticTasks.clear();
    newModules.clear();
    pendingCloudData.clear();
    emailOrigins.clear();
    processStatistics.clear();
    runningProcesses.clear();
    usedProcesses.clear();
    processEndsToClear.clear();
    amsiScriptRecords.clear();
    // Entity resolution and side records (the exclusion hit counts stay with the worker).
    modulePaths.clear();
    pendingScripts.clear();
    processesWithChangedFlags.clear();
    additionalModuleEvents.clear();
    originUrls.clear();
    moduleDrops.clear();
    dnsReplies.clear();
    userEventData.clear();
    // The visits' queues (the rule alarms known per process stay with the worker).
    processAccessRecords.clear();
    registryValues.clear();
    fileRenames.clear();
    identifiedProtocols.clear();
    loadedModules.clear();
    modulesMetadata.clear();
    moduleFileOriginTypes.clear();
    moduleFileOrigins.clear();
    referencedModules.clear();
    servicesActivity.clear();
    scheduledTasks.clear();
    wmiPersistence.clear();
    wmiExecutions.clear();
    wmiQueries.clear();
    bitsJobFiles.clear();
    shadowCopyDeletions.clear();
    usbMounts.clear();
    ruleAlarmRecords.clear();
    malwareAlarms.clear();
    exploitAlarms.clear();
    cryptoBlockerAlarms.clear();
    firewallAlarms.clear();
    blockedAddressAlarms.clear();
    actionsByDetection.clear();
    alarmsToResolve.clear();
    riskScoreIncreases.clear();
    incidentRulesByDetection.clear();
    compromisedMarks.clear();
    suspiciousModules.clear();
    pendingDiagnostics.clear();
    sequenceStepMatches.clear();
    thresholdHits.clear();
    for (auto& [exclusion, hits] : exclusionHits) {
        hits.batchHits = 0;
        hits.alarmPositions.clear();
    }
}

std::int32_t SqlWriterWorker::saveReportIncidents(const boost::uuids::uuid& uuid) const {
    const auto found = detectionsByUuid.find(uuid);
    return found != detectionsByUuid.end() ? found->second.alarmId : -1;
}

std::int32_t SqlWriterWorker::completeFloodPrevention(const boost::uuids::uuid& uuid) const {
    const auto found = detectionsByUuid.find(uuid);
    if (found == detectionsByUuid.end() || found->second.alarmFlag) {
        return -1;
    }
    return found->second.alarmId >= 1 ? found->second.alarmId : found->second.existingAlarmId;
}
