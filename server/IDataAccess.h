#pragma once
// The data layer's interface over the server database, as far as the utility library and the
// server's module store call it. Implementations answer from any thread. The module records
// are in server/modules/ModuleRecords.h, so that the utility library need not see them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/WebConsoleUserEx.h"

class ModuleMetadata;
class UniqueModuleIdentifier;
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
