#pragma once
// The data layer's interface over the server database, as far as the utility library and the
// server's module store call it. Implementations answer from any thread. The module records
// are in server/modules/ModuleRecords.h, so that the utility library need not see them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/WebConsoleUserEx.h"

class ModuleMetadata;
class UniqueModuleIdentifier;
class IModuleInfoCache;
namespace telemetry {
struct StatisticsInfo;
template <typename T>
struct Counter;
struct HVMetrics;
}  // namespace telemetry
namespace utils {
class ciwstring;
}
namespace dbc {
class Connection;
}
namespace sql_common {
struct BasicEventInfo;
}

namespace da {

struct CloudInfo;
struct ModuleCachedData;
struct ModuleMetadata;
// server/TelemetryRecords.h
struct EventsStorageInfo;
struct BinLogInfo;
struct DetectionTelemetryInfo;

// What addStat records.
enum class EMeasurmentType : int { ModuleInfoCloudFailure = 8 };

// The group ids a rule family (by family id) or an exclusion (by id) is aimed at.
using TargetsByRules = std::unordered_map<int, std::vector<int>>;
using TargetsByExclusions = std::unordered_map<int, std::vector<int>>;

class IDataAccess {
public:
    virtual ~IDataAccess() = default;

    // Replaces `users` with every web console user; false when they could not be read.
    virtual bool getWebConsoleUsers(std::vector<WebConsoleUserEx>* users) = 0;

    // The number of clients the database counts; false when the query failed. May throw
    // dbc::SQLException.
    virtual bool getClientsCount(std::uint32_t* count) = 0;

    // One server performance measurement.
    virtual bool addStat(unsigned long long value, EMeasurmentType kind) = 0;
    // The computers and groups a module's safe flag applies to; false on failure.
    virtual bool getTargetsForModuleSafeFlag(const UniqueModuleIdentifier& id,
                                             std::vector<int>* targets) = 0;
    // One element per module found.
    virtual bool getModuleCachedData(std::vector<ModuleCachedData>* out,
                                     const std::vector<UniqueModuleIdentifier>& ids) = 0;
    virtual std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                   int computerId) = 0;
    // True when the module's row was found and filled.
    virtual bool getModuleMetadata(const UniqueModuleIdentifier& id, ModuleMetadata* row) = 0;
    // Adds the modules whose cloud data is due; may throw dbc::SQLException.
    virtual void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) = 0;
    virtual bool getTagsForModuleByHash(const UniqueModuleIdentifier& id,
                                        std::set<utils::ciwstring>* tags) = 0;
    // Insert-or-update when `insertWhenMissing`, else update only.
    virtual bool updateCloudInfo(const CloudInfo& info, bool insertWhenMissing) = 0;
    // Writes into the module's existing row; *updated is false when it has none yet.
    virtual bool updateModuleMetadata(const ::ModuleMetadata& metadata, bool* updated) = 0;

    // Runs a rule query whose rows are (eventId, process, opcode, timestamp, client) on a
    // pooled connection, with the data layer's retry logic, and appends one record per row;
    // `out` is not cleared. May throw dbc::SQLException.
    virtual bool getEventsMatchingQuery(std::string_view query,
                                        std::vector<sql_common::BasicEventInfo>* out) = 0;
    // The same on `connection`, without retrying on another connection: for queries that read
    // temporary tables or call functions which exist only on that connection.
    virtual bool getEventsMatchingQuery(dbc::Connection& connection, std::string_view query,
                                        std::vector<sql_common::BasicEventInfo>* out) = 0;
    // A connection of the data layer's pool, held by the caller for one operation.
    virtual std::shared_ptr<dbc::Connection> getConnection() = 0;

    // Fill the table with the target groups of every rule family or exclusion that has any;
    // false on a database failure.
    virtual bool getTargetsForAllRules(TargetsByRules* targets) = 0;
    virtual bool getTargetsForAllExclusions(TargetsByExclusions* targets) = 0;

    // Server telemetry and performance. Unless said otherwise each may throw
    // dbc::SQLException.
    // Stores the 28 counters as one row; false when the row was not stored.
    virtual bool storeServerPerformanceInfo(const telemetry::StatisticsInfo& info) = 0;
    // Whether getDbDataSize means anything here (always for SQL Server, else only for a
    // database on this machine).
    virtual bool canGetDbDataSize() = 0;
    // Bytes.
    virtual std::int64_t getDbDataSize() = 0;
    // (readable, bytes) of the temporary database space.
    virtual std::pair<bool, std::int64_t> getDbTemporarySize() = 0;
    virtual std::int64_t getRedoLogSize() = 0;
    virtual std::int64_t getBinLogsSize() = 0;
    // Whether bin logging is on; `info` gets the expiry days when the database has them.
    virtual bool getBinLogInfo(BinLogInfo* info) = 0;
    virtual bool isDatabaseLocal() = 0;
    // Yesterday's events of the server, how many of them were stored, events per client.
    virtual bool getSummaryDailyEventsFromYesterday(std::int64_t* total, std::int64_t* stored,
                                                    std::int64_t* perClient) = 0;
    // With `readStorageDays`, the storage days are read through the settings procedure first.
    virtual EventsStorageInfo getEventsStorageInfo(bool readStorageDays) = 0;
    // At most `count` modules with their statistics (the first counter: events).
    virtual bool getTopModulesStatistics(
        std::uint32_t count,
        std::vector<std::pair<UniqueModuleIdentifier, telemetry::StatisticsInfo>>* modules) = 0;
    // The database server's version text and the tables with their row counts.
    virtual bool getDbTelemetryInfo(
        std::string* version,
        std::vector<std::pair<std::string, telemetry::Counter<long long>>>* tables) = 0;
    virtual bool getHvTelemetryStatistics(telemetry::HVMetrics* metrics) = 0;
    // The detections of the alarms raised since the last call, with their process trees.
    virtual bool collectDetectionsTelemetryInfo(std::vector<DetectionTelemetryInfo>* detections,
                                                IModuleInfoCache* cache) = 0;

    // The configuration kept in the database: setting path to value, both UTF-8. Reading
    // answers true or throws; storing and removing answer the statement's own success.
    virtual bool getPolicyConfig(std::unordered_map<std::string, std::string>* values) = 0;
    virtual bool setConfigValue(const std::string& key, const std::string& value, bool flag) = 0;
    virtual bool removeConfigValue(const std::string& key, bool flag) = 0;
    // (name, directory) of the database's temporary data folder; false, without throwing,
    // when the database does not tell.
    virtual bool getDbTemporaryDirectory(std::string* name, std::string* directory) = 0;
};

class IDataAccessFactory {
public:
    virtual ~IDataAccessFactory() = default;
    // A data access for one operation.
    std::shared_ptr<IDataAccess> get() { return create(10); }

protected:
    virtual std::shared_ptr<IDataAccess> create(int kind) = 0;
};

}  // namespace da
