#include "server/eventwriter/worker/SqlSyncWriterImpl.h"

#include <exception>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/IDataAccess.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/sql/OperationCode.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/SqlDelayedWriters.h"

namespace {

constexpr std::uint64_t kDefaultHvrExpirationInterval = 86'400'000'000;
// Ten years of 365.2425 days.
constexpr std::chrono::microseconds kDefaultStartTimeAge{315'569'520'000'000};

bool isConnectionOrLockError(const dbc::SQLException& error) {
    return error.isConnectionError(false) || error.isLockError();
}

IReporting* sinkOf(IReporting* reporting) {
    return reporting != nullptr ? reporting : dummyReporting();
}

}  // namespace

SqlSyncWriterImpl::SqlSyncWriterImpl(
    IReporting* reporting, dbc::IConnectionManager* connectionManager,
    ConfigurationManager* configuration, IGroupsManager* groupsManager,
    const std::shared_ptr<INode>& computer, IModuleInfoCache* moduleInfoCache,
    const ISqlStatementsHandler* statements, IAlarmReporter* alarmReporter,
    telemetry::ITelemetryClient* telemetryClient, NotificationHandler* notificationHandler,
    IFileDirCache* fileDirCache, const std::shared_ptr<da::IDataAccess>& dataAccess,
    std::unique_ptr<AlarmsFloodPrevention>&& floodPrevention,
    std::unique_ptr<IIncidentsWriter>&& incidentsWriter,
    std::shared_ptr<SqlDelayedWriters>&& delayedWriters,
    boost::optional<TimestampThresholds> timestampThresholds, StartTime startTime,
    std::function<void()> onUsersChanged,
    std::function<void(const std::unordered_set<int>&)> onBatchGroups,
    std::chrono::microseconds hvrExpirationInterval)
    : reporting(reporting),
      configuration(configuration),
      groupsManager(groupsManager),
      computerNode(computer),
      connectionManager(connectionManager),
      moduleInfoCache(moduleInfoCache),
      statements(statements),
      timestampThresholds(timestampThresholds),
      onUsersChanged(std::move(onUsersChanged)),
      onBatchGroups(std::move(onBatchGroups)),
      alarmReporter(alarmReporter),
      telemetryClient(telemetryClient),
      notificationHandler(notificationHandler),
      fileDirCache(fileDirCache),
      dataAccess(dataAccess),
      floodPrevention(std::move(floodPrevention)),
      startTime(startTime),
      incidentsWriter(std::move(incidentsWriter)),
      delayedWriters(std::move(delayedWriters)),
      hvrExpirationInterval(hvrExpirationInterval) {}

SqlSyncWriterImpl::~SqlSyncWriterImpl() {
    const ETWCacheStats& s = cacheStats;
    logFormatted(sinkOf(reporting), ReportingLevelDebug,
                 "Cache statistics: running processes misses: {}/{}, retrieved from db: {}, "
                 "cache size: {}, sha1 misses: {}/{}, path token misses {}/{}, user misses: {}/{}",
                 s.runningProcessMisses,
                 std::uint64_t{s.runningProcessMisses} + s.runningProcessHits, s.retrievedFromDb,
                 s.cacheSize, s.sha1Misses, std::uint64_t{s.sha1Misses} + s.sha1Hits,
                 s.pathTokenMisses, std::uint64_t{s.pathTokenMisses} + s.pathTokenHits,
                 s.userMisses, std::uint64_t{s.userMisses} + s.userHits);
    // The worker points into the members declared after it.
    worker.reset();
}

std::unique_ptr<SqlWriterWorker> SqlSyncWriterImpl::makeWorker() {
    return std::make_unique<SqlWriterWorker>(
        reporting, connectionManager, groupsManager, computerNode, moduleInfoCache, configuration,
        mode, statements, alarmReporter, telemetryClient, notificationHandler, fileDirCache,
        dataAccess.get(), processCache, &cacheStats, floodPrevention.get(), incidentsWriter.get(),
        delayedWriters.get(), timestampThresholds, startTime, onUsersChanged, onBatchGroups,
        hvrExpirationInterval);
}

bool SqlSyncWriterImpl::consumeLocked(BaseEvent* event) {
    std::lock_guard lock(mutex);
    if (worker == nullptr) {
        if (failed) {
            return false;
        }
        if (processCache == nullptr) {
            processCache = std::make_shared<ProcessCache>(configuration);
        }
        worker = makeWorker();
    }
    return worker->consumeEvent(event);
}

bool SqlSyncWriterImpl::consume(BaseEvent* event) {
    // Handled outside the lock: reporting may take its time, and the caller may retry at once.
    try {
        return consumeLocked(event);
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting, error);
        if (isConnectionOrLockError(error)) {
            std::lock_guard lock(mutex);
            failed = true;
            throw;
        }
        return false;
    } catch (const std::exception& error) {
        logFormatted(sinkOf(reporting), ReportingLevelError,
                     "SqlWriter error: {} while processing {}", error.what(),
                     event != nullptr ? getOperationCode(*event) : 0);
        return false;
    }
}

void SqlSyncWriterImpl::flush() {
    try {
        std::lock_guard lock(mutex);
        if (worker == nullptr) {
            return;
        }
        worker->flush();
        if (delayedWriters != nullptr) {
            delayedWriters->completeUnscheduled();
        }
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting, error);
        if (isConnectionOrLockError(error)) {
            throw;
        }
    } catch (const std::exception& error) {
        logFormatted(sinkOf(reporting), ReportingLevelError, "SqlWriter error: {} while completing",
                     error.what());
    }
}

void SqlSyncWriterImpl::setMode(Mode newMode) {
    mode = newMode;
    if (worker != nullptr) {
        worker->mode = newMode;
    }
}

std::shared_ptr<IState> SqlSyncWriterImpl::getState() {
    if (processCache == nullptr) {
        return nullptr;
    }
    cacheStats.cacheSize = static_cast<std::uint32_t>(processCache->processCount());
    return processCache;
}

void SqlSyncWriterImpl::setState(std::shared_ptr<IState> state) {
    if (auto cache = std::dynamic_pointer_cast<ProcessCache>(state)) {
        processCache = std::move(cache);
    }
}

std::unique_ptr<SqlSyncWriter> createSqlSyncWriter(
    IReporting* reporting, dbc::IConnectionManager* connectionManager,
    ConfigurationManager* configuration, IGroupsManager* groupsManager,
    const std::shared_ptr<INode>& computer, IModuleInfoCache* moduleInfoCache,
    const ISqlStatementsHandler* statements, IAlarmReporter* alarmReporter,
    telemetry::ITelemetryClient* telemetryClient, NotificationHandler* notificationHandler,
    IFileDirCache* fileDirCache, const std::shared_ptr<da::IDataAccess>& dataAccess,
    std::unique_ptr<AlarmsFloodPrevention>&& floodPrevention,
    std::unique_ptr<IIncidentsWriter>&& incidentsWriter,
    std::shared_ptr<SqlDelayedWriters>&& delayedWriters,
    boost::optional<SqlSyncWriter::TimestampThresholds> timestampThresholds,
    boost::optional<std::chrono::system_clock::time_point> startTime,
    std::function<void()> onUsersChanged,
    std::function<void(const std::unordered_set<int>&)> onBatchGroups) {
    const std::uint64_t interval =
        configuration != nullptr ? configuration->getUnsigned64(L"Server.HvrExpirationInterval",
                                                                kDefaultHvrExpirationInterval)
                                 : kDefaultHvrExpirationInterval;
    const SqlSyncWriter::StartTime start =
        startTime ? std::chrono::time_point_cast<std::chrono::microseconds>(*startTime)
                  : std::chrono::time_point_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now()) -
                        kDefaultStartTimeAge;
    return std::make_unique<SqlSyncWriterImpl>(
        reporting, connectionManager, configuration, groupsManager, computer, moduleInfoCache,
        statements, alarmReporter, telemetryClient, notificationHandler, fileDirCache, dataAccess,
        std::move(floodPrevention), std::move(incidentsWriter), std::move(delayedWriters),
        timestampThresholds, start, std::move(onUsersChanged), std::move(onBatchGroups),
        std::chrono::microseconds(static_cast<std::int64_t>(interval)));
}
