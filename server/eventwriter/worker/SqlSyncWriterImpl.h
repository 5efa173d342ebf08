#pragma once
// The server event writer of createSqlSyncWriter (see SqlSyncWriter.h for the contract).
//
// States: no worker (at first); worker built (after the first consume that built one: every
// later event goes to it); failed (building or using the worker failed with a connection or
// lock error before a worker existed: every consume returns false and flush does nothing; the
// caller replaces the writer). `failed` is never cleared and the worker is never dropped.
//
// The writer owns the worker, the flood prevention and the incidents writer, and shares the
// data access, the delayed writers, the node and the process cache; the worker is destroyed
// first. The worker shares the process cache as well, so a state handed in after the first
// event cannot free the cache under it.

#include <chrono>
#include <memory>
#include <mutex>

#include "server/eventwriter/worker/SqlSyncWriter.h"

class ProcessCache;
class SqlWriterWorker;

class SqlSyncWriterImpl : public SqlSyncWriter {
public:
    SqlSyncWriterImpl(IReporting* reporting, dbc::IConnectionManager* connectionManager,
                      ConfigurationManager* configuration, IGroupsManager* groupsManager,
                      const std::shared_ptr<INode>& computer, IModuleInfoCache* moduleInfoCache,
                      const ISqlStatementsHandler* statements, IAlarmReporter* alarmReporter,
                      telemetry::ITelemetryClient* telemetryClient,
                      NotificationHandler* notificationHandler, IFileDirCache* fileDirCache,
                      const std::shared_ptr<da::IDataAccess>& dataAccess,
                      std::unique_ptr<AlarmsFloodPrevention>&& floodPrevention,
                      std::unique_ptr<IIncidentsWriter>&& incidentsWriter,
                      std::shared_ptr<SqlDelayedWriters>&& delayedWriters,
                      boost::optional<TimestampThresholds> timestampThresholds, StartTime startTime,
                      std::function<void()> onUsersChanged,
                      std::function<void(const std::unordered_set<int>&)> onBatchGroups,
                      std::chrono::microseconds hvrExpirationInterval);
    // Logs the cache statistics at Debug level.
    ~SqlSyncWriterImpl() override;
    SqlSyncWriterImpl(const SqlSyncWriterImpl&) = delete;
    SqlSyncWriterImpl& operator=(const SqlSyncWriterImpl&) = delete;

    // False for an event the worker did not store, and always once the writer failed. A
    // connection or lock error is reported and rethrown.
    bool consume(BaseEvent* event) override;
    // Stores the batch, then completes the delayed writers without a periodic task. A
    // connection or lock error is reported and rethrown; other errors are logged.
    void flush() override;
    void setMode(Mode mode) override;
    // The process cache (empty before the first event unless one was given); writes its
    // process count into the statistics.
    std::shared_ptr<IState> getState() override;
    // Takes a process cache; anything else is ignored. A worker already built keeps the cache
    // it was built with.
    void setState(std::shared_ptr<IState> state) override;

    const ETWCacheStats& cacheStatistics() const { return cacheStats; }

protected:
    // Builds the worker of the first event (the process cache exists by then).
    virtual std::unique_ptr<SqlWriterWorker> makeWorker();

    IReporting* reporting;
    ConfigurationManager* configuration;
    IGroupsManager* groupsManager;
    std::shared_ptr<INode> computerNode;
    dbc::IConnectionManager* connectionManager;
    Mode mode = kDefaultMode;
    std::shared_ptr<ProcessCache> processCache;
    ETWCacheStats cacheStats;
    bool failed = false;
    std::unique_ptr<SqlWriterWorker> worker;
    std::mutex mutex;
    IModuleInfoCache* moduleInfoCache;
    const ISqlStatementsHandler* statements;
    boost::optional<TimestampThresholds> timestampThresholds;
    std::function<void()> onUsersChanged;
    std::function<void(const std::unordered_set<int>&)> onBatchGroups;
    IAlarmReporter* alarmReporter;
    telemetry::ITelemetryClient* telemetryClient;
    NotificationHandler* notificationHandler;
    IFileDirCache* fileDirCache;
    std::shared_ptr<da::IDataAccess> dataAccess;
    std::unique_ptr<AlarmsFloodPrevention> floodPrevention;
    StartTime startTime;
    std::unique_ptr<IIncidentsWriter> incidentsWriter;
    std::shared_ptr<SqlDelayedWriters> delayedWriters;
    std::chrono::microseconds hvrExpirationInterval;

private:
    bool consumeLocked(BaseEvent* event);
};
