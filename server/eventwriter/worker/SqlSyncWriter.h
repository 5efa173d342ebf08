#pragma once
// The server event writer: the consumer through which the server stores the events of one
// agent computer in its database. The server hands it the computer's events one by one
// (`consume`) and closes each batch with `flush`. The writer itself stores nothing: it builds
// its worker (SqlWriterWorker) on the first event and forwards every event and flush to it,
// turning the worker's failures into log lines and results.
//
// Its process cache outlives the worker and can be carried to the next writer of the same
// computer (getState, then setState on the new writer before its first event).
//
// consume and flush may come from any thread; the writer serialises them. setMode, getState and
// setState do not lock: call them while no consume or flush of the same writer runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/IStatefulComponent.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"

class AlarmsFloodPrevention;
class ConfigurationManager;
class IAlarmReporter;
class IFileDirCache;
class IGroupsManager;
class IIncidentsWriter;
class IModuleInfoCache;
class INode;
class IReporting;
class ISqlStatementsHandler;
class NotificationHandler;
class SqlDelayedWriters;

namespace da {
class IDataAccess;
}
namespace dbc {
class IConnectionManager;
}
namespace telemetry {
class ITelemetryClient;
}

// The cache counters of one writer, which its worker counts in. Cache size is written when the
// process cache is taken out.
struct ETWCacheStats {
    std::uint32_t cacheSize = 0;
    std::uint32_t runningProcessMisses = 0;
    std::uint32_t runningProcessHits = 0;
    std::uint32_t retrievedFromDb = 0;
    std::uint32_t sha1Hits = 0;
    std::uint32_t sha1Misses = 0;
    std::uint32_t pathTokenHits = 0;
    std::uint32_t pathTokenMisses = 0;
    std::uint32_t userHits = 0;
    std::uint32_t userMisses = 0;
};

class SqlSyncWriter : public IEventsConsumer, public IStatefulComponent<SqlSyncWriter> {
public:
    // What the worker stores. Bit value 1: modules and machine data; bit value 2: events, rule
    // actions and alarms. A few flush steps run only when the mode is exactly 1.
    using Mode = std::uint32_t;
    static constexpr Mode kModuleWork = 1;
    static constexpr Mode kEventWork = 2;
    static constexpr Mode kDefaultMode = kModuleWork | kEventWork;

    // Agent microsecond timestamps: events and alarms older than their threshold are not stored,
    // and a batch in which nothing reached either threshold stores no events at all.
    struct TimestampThresholds {
        std::int64_t events = 0;
        std::int64_t alarms = 0;
    };

    using StartTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    // The next events and the next flush use the new mode.
    virtual void setMode(Mode mode) = 0;
};

// Builds the writer of one computer (`computer`, a node of `groupsManager`'s tree; its id is the
// computer's id in the database). The borrowed pointers must outlive the writer; the flood
// prevention and the incidents writer become the writer's. Without a start time, ten years of
// 365.2425 days before now. Reads "Server.HvrExpirationInterval" (microseconds, default 24 hours)
// and nothing else; no database access.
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
    std::function<void(const std::unordered_set<int>&)> onBatchGroups);
