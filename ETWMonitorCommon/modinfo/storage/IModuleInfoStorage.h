#pragma once
// The persistent side of the module information cache: everything the cache learns about a
// module (metadata, cloud reputation, safe flag, tags) is written here so that it survives
// eviction and restarts, and the cloud info collector asks here which modules' cloud data is
// due for refresh. Implementations say which threads may call them.

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ruledata/RuleEngineDataChanges.h"

// Cloud data with the moment it was obtained. `steadyTime` (steady clock, nanoseconds) serves
// the in-memory cache only: stores never keep it and return 0.
struct TimedCloudData {
    cloudutils::CloudData data;
    utils::TimePoint time;
    std::int64_t steadyTime = 0;
};

struct ModuleInfo {
    ModuleMetadata metadata;
    std::optional<TimedCloudData> cloud;
};

class IModuleInfoStorage {
public:
    virtual ~IModuleInfoStorage() = default;

    virtual void storeMetadata(const UniqueModuleIdentifier& id,
                               const ModuleMetadata& metadata) = 0;
    // Nothing when neither metadata nor cloud data is stored.
    virtual std::optional<ModuleInfo> load(const UniqueModuleIdentifier& id) = 0;
    // The stored ones among `ids`, in their order.
    virtual std::vector<ModuleInfo> loadMultiple(
        const std::vector<UniqueModuleIdentifier>& ids) = 0;
    virtual void storeNimbra(const UniqueModuleIdentifier& id, const TimedCloudData& cloud,
                             bool insertWhenMissing) = 0;
    // Adds the modules whose cloud data is due; `out` is not cleared.
    virtual void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) = 0;
    virtual std::vector<int> getSafeFlagTargets(const UniqueModuleIdentifier& id) = 0;
    virtual void updateSafeFlags(const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) = 0;
    virtual int safeFlagVersion() = 0;
    virtual void resetSafeFlags() = 0;
    virtual std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier& id) = 0;
    virtual void updateModulesTags(
        const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) = 0;
    virtual int modulesTagsVersion() = 0;
    virtual void addPerformanceMeasurement() = 0;
    virtual void resetDatabases() = 0;
};
