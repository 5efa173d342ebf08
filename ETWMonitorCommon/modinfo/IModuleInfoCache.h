#pragma once
// What the agent knows about each executable module, by its identifier: the metadata record
// and its cloud reputation. Records handed out are never changed afterwards (a change
// swaps in a new record), so callers may keep and read them without a lock. Only the
// operations the agent's components call so far are declared.

#include <cstdint>
#include <functional>
#include <memory>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class IModuleInfoCache {
public:
    virtual ~IModuleInfoCache() = default;
    // Empty when nothing is known of the module.
    virtual std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) = 0;
    // Finds or makes the module's entry and runs `change` on its metadata (a fresh record for
    // a new module) at once, under the cache's lock: `change` must not call back into the
    // cache. When it returns true, or the entry is new, the record is stored afterwards,
    // outside the lock. Returns the record the entry holds.
    virtual std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
        const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) = 0;
    // The module's cloud data, empty when there is none. Without one the cache may ask the
    // cloud service synchronously (at most every 15 minutes per module). `cloudSteadyTime`,
    // when given, receives the steady-clock time of the data held.
    virtual std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(
        const UniqueModuleIdentifier& id, std::int64_t* cloudSteadyTime) = 0;
    // Stores the module's cloud data with its times (`steadyTime`: steady clock, nanoseconds),
    // making the entry when `insertWhenMissing`, and persists it. Returns what the entry
    // holds afterwards.
    virtual std::shared_ptr<const cloudutils::CloudData> updateModuleNimbra(
        const UniqueModuleIdentifier& id, const cloudutils::CloudData& data, utils::TimePoint time,
        std::int64_t steadyTime, bool insertWhenMissing) = 0;
    // True when the module has no cloud data, or data older than four hours at `steadyNow`
    // (steady clock, nanoseconds).
    virtual bool isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t steadyNow) = 0;
    // getModuleNimbra copied into `out`; false when there is no cloud data.
    bool getCloudData(const UniqueModuleIdentifier& id, cloudutils::CloudData* out);
};

// Metadata that is final, so that nobody need ask the endpoint product for it again: the
// signature type is set and is None or comes with a signer name, or the flags mark a Mach-O
// or ELF file.
bool hasSufficientModuleMetadata(const ModuleMetadata& metadata);
// False when the cache has no record of the module.
bool hasSufficientModuleMetadata(IModuleInfoCache* cache, const UniqueModuleIdentifier& id);
