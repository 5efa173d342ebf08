#pragma once
// What the agent knows about each executable module, by its identifier: the metadata record,
// its cloud reputation and the targets of its safe flag. Records handed out are never changed
// afterwards (a change swaps in a new record), so callers may keep and read them without a
// lock. Every operation may be called from any thread; callers never hold the cache's lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// The change lists come from the rules-data download; the cache only passes them on.
namespace da {
template <typename T>
struct ChangedRuleEngineData;
struct SafeFlagInfo;
struct ChangedModuleTags;
}  // namespace da

// Counters since the last takeStatistics.
struct ModuleInfoCacheStatistics {
    std::uint32_t storeLoads = 0;
    std::uint32_t metadataRequests = 0;
    std::uint32_t cloudDataRequests = 0;
    // storeLoads plus cloudQueries.
    std::uint32_t externalLookups = 0;
    std::uint32_t cloudQueries = 0;
    std::uint32_t unrecognizedModules = 0;
    std::uint32_t safeFlagTargetLoads = 0;
    std::uint32_t safeFlagTargetRequests = 0;
    std::uint32_t evictions = 0;

    friend bool operator==(const ModuleInfoCacheStatistics&,
                           const ModuleInfoCacheStatistics&) = default;
};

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
    // updateModuleMetadata for a change that most calls find already made: `change` runs only
    // on a record that `wanted` finds in want of it, a fresh one included, so that a record found
    // complete is neither copied nor changed. `wanted` sees the record alone, under the lock.
    using MetadataWant = bool (*)(const ModuleMetadata&);
    virtual std::shared_ptr<const ModuleMetadata> updateModuleMetadataWhere(
        const UniqueModuleIdentifier& id, MetadataWant wanted,
        std::function<bool(ModuleMetadata*)> change);
    // The module's cloud data, empty when there is none. Without one the cache may ask the
    // cloud service synchronously (at most every 15 minutes per module); such an answer is
    // kept in memory only. `cloudSteadyTime`, when given, receives the steady-clock time of
    // the data held.
    virtual std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(
        const UniqueModuleIdentifier& id, std::int64_t* cloudSteadyTime) = 0;
    // Stores the module's cloud data with its times (`steadyTime`: steady clock, nanoseconds),
    // making the entry when `insertWhenMissing`, and persists it. Data older than what is held
    // is refused. Returns what the entry holds afterwards.
    virtual std::shared_ptr<const cloudutils::CloudData> updateModuleNimbra(
        const UniqueModuleIdentifier& id, const cloudutils::CloudData& data, utils::TimePoint time,
        std::int64_t steadyTime, bool insertWhenMissing) = 0;
    // Reads the modules not in memory from the store in one go. They count as least recently
    // used until they are looked up.
    virtual void preloadModules(const std::unordered_set<UniqueModuleIdentifier>& ids) = 0;
    // True when the module has no cloud data, or data older than four hours at `steadyNow`
    // (steady clock, nanoseconds).
    virtual bool isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t steadyNow) = 0;
    // getMetadata copied into `out`; false when there is no record.
    virtual bool getModuleMetadata(const UniqueModuleIdentifier& id, ModuleMetadata* out);
    // Empty when the module has no record; a record without tags gives an empty set.
    virtual std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier& id) = 0;
    // The module's file origin (a ModuleOrigin value). Only a store that keeps origins per
    // computer looks at `computerId`.
    virtual std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                   int computerId) = 0;
    // getModuleNimbra copied into `out`; false when there is no cloud data.
    virtual bool getCloudData(const UniqueModuleIdentifier& id, cloudutils::CloudData* out);
    virtual void updateModulesSafeFlags(
        const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) = 0;
    virtual int safeFlagVersion() = 0;
    virtual void resetSafeFlags() = 0;
    // Replaces *targets with the computers and groups the module's safe flag applies to.
    virtual bool getSafeFlagTargets(const UniqueModuleIdentifier& id,
                                    std::vector<int>* targets) = 0;
    // The next getSafeFlagTargets of the module reads the store again.
    virtual void invalidateSafeFlagTargets(const UniqueModuleIdentifier& id) = 0;
    // Goes to the store only: records in memory keep their tags until read again.
    virtual void updateModulesTags(
        const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) = 0;
    virtual int modulesTagsVersion() = 0;
    // The counters since the last call, which restarts them at zero.
    virtual ModuleInfoCacheStatistics takeStatistics() = 0;
    // A number that advances whenever what the cache holds changes (a record or cloud data
    // swapped in, a module loaded, made or let go, a cloud query made): while it stands, every
    // getMetadata and getModuleNimbra asked after it was read would answer the same again, and
    // need not be asked, but for a getModuleNimbra without data where queriesCloud(). Empty when
    // the cache gives no such signal; nothing may then be reused. A lookup may itself advance it
    // (a module loaded from the store).
    virtual std::optional<std::uint64_t> changeGeneration() const { return std::nullopt; }
    // True when getModuleNimbra may ask the cloud service for a module without data, which a
    // later ask may do although nothing changed.
    virtual bool queriesCloud() const { return true; }
};

// Keeps nothing and stores nothing: for components run without module knowledge.
class DummyIModuleInfoCache : public IModuleInfoCache {
public:
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier&) override {
        return nullptr;
    }
    // The change runs on an empty record, which is handed back and forgotten.
    std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
        const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) override;
    std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(const UniqueModuleIdentifier&,
                                                                 std::int64_t*) override {
        return nullptr;
    }
    std::shared_ptr<const cloudutils::CloudData> updateModuleNimbra(
        const UniqueModuleIdentifier&, const cloudutils::CloudData& data, utils::TimePoint,
        std::int64_t, bool) override {
        return std::make_shared<const cloudutils::CloudData>(data);
    }
    void preloadModules(const std::unordered_set<UniqueModuleIdentifier>&) override {}
    bool isCloudDataStale(const UniqueModuleIdentifier&, std::int64_t) override { return false; }
    std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier&) override {
        return std::nullopt;
    }
    std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier&, int) override {
        return std::nullopt;
    }
    void updateModulesSafeFlags(const da::ChangedRuleEngineData<da::SafeFlagInfo>&) override {}
    int safeFlagVersion() override { return 0; }
    void resetSafeFlags() override {}
    bool getSafeFlagTargets(const UniqueModuleIdentifier&, std::vector<int>*) override {
        return false;
    }
    void invalidateSafeFlagTargets(const UniqueModuleIdentifier&) override {}
    void updateModulesTags(const da::ChangedRuleEngineData<da::ChangedModuleTags>&) override {}
    int modulesTagsVersion() override { return 0; }
    ModuleInfoCacheStatistics takeStatistics() override { return {}; }
};

// Metadata that is final, so that nobody need ask the endpoint product for it again: the
// signature type is set and is None or comes with a signer name, or the flags mark a Mach-O
// or ELF file.
bool hasSufficientModuleMetadata(const ModuleMetadata& metadata);
// False when the cache has no record of the module.
bool hasSufficientModuleMetadata(IModuleInfoCache* cache, const UniqueModuleIdentifier& id);
