#pragma once
// The agent's module information cache: a bounded in-memory map from module identifiers to
// what is known of each module, backed by an IModuleInfoStorage.
//
// A module is found by either digest; a lookup that brings both completes the identifier held.
// When more modules than the capacity are held, the least recently looked-up half of the
// capacity leaves memory (a capacity of 0 or 1 never evicts); nothing is written then, because
// every change was written to the store when it was made, and the module is read back at its
// next lookup. Records are copy-on-write: a change builds a new record and swaps the pointer.
//
// Thread safety: every operation may be called from any thread. One mutex guards the elements,
// the entries and the statistics; it is released around store reads and cloud queries, so the
// store and the cloud client are called concurrently and must allow that. Exceptions of the
// store, a change function or the cloud client pass to the caller, with the lock released.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ETWMonitorCommon/Utility/SteadyTime.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"

namespace cloudutils {
class ICloudUtils;
}

class ModuleInfoCache final : public IModuleInfoCache {
public:
    using SystemClock = std::function<utils::TimePoint()>;

    // `cloud`, borrowed and possibly null, answers getModuleNimbra for modules without cloud
    // data. The clocks default to the real ones.
    ModuleInfoCache(std::size_t capacity, std::shared_ptr<IModuleInfoStorage> storage,
                    cloudutils::ICloudUtils* cloud,
                    const utils::steady_time::ITimeProvider* steadyClock = nullptr,
                    SystemClock systemClock = &utils::systemNow);
    ~ModuleInfoCache() override;

    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override;
    std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
        const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) override;
    std::shared_ptr<const ModuleMetadata> updateModuleMetadataWhere(
        const UniqueModuleIdentifier& id, MetadataWant wanted,
        std::function<bool(ModuleMetadata*)> change) override;
    std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(
        const UniqueModuleIdentifier& id, std::int64_t* cloudSteadyTime) override;
    std::shared_ptr<const cloudutils::CloudData> updateModuleNimbra(
        const UniqueModuleIdentifier& id, const cloudutils::CloudData& data, utils::TimePoint time,
        std::int64_t steadyTime, bool insertWhenMissing) override;
    void preloadModules(const std::unordered_set<UniqueModuleIdentifier>& ids) override;
    bool isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t steadyNow) override;
    std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier& id) override;
    std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                           int computerId) override;
    // The store applies the flags to its records and keeps the version; both keep the lock.
    void updateModulesSafeFlags(
        const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) override;
    int safeFlagVersion() override;
    void resetSafeFlags() override;
    bool getSafeFlagTargets(const UniqueModuleIdentifier& id, std::vector<int>* targets) override;
    void invalidateSafeFlagTargets(const UniqueModuleIdentifier& id) override;
    void updateModulesTags(
        const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) override;
    int modulesTagsVersion() override;
    ModuleInfoCacheStatistics takeStatistics() override;
    // Advanced under the lock with each change, read without it.
    std::optional<std::uint64_t> changeGeneration() const override;
    bool queriesCloud() const override { return cloud_ != nullptr; }

    // Modules held in memory.
    std::size_t size();

private:
    struct CacheEntry;
    struct Elements;
    using Lock = std::unique_lock<std::mutex>;

    std::shared_ptr<CacheEntry> findEntry(const UniqueModuleIdentifier& id);
    // The held entry of the module, or `fresh` under `id` when none is held.
    std::pair<std::shared_ptr<CacheEntry>, bool> insertEntry(const UniqueModuleIdentifier& id,
                                                             std::shared_ptr<CacheEntry> fresh);
    // Empty only when `create` is false and the store knows nothing; `lock` is then released.
    std::shared_ptr<CacheEntry> getOrLoadEntry(Lock& lock, const UniqueModuleIdentifier& id,
                                               bool create);
    // Marks the entry as the latest accessed and evicts the oldest half when over capacity.
    void touchEntry(CacheEntry& entry);
    // The entry found last for exactly `id`, touched; null when a full lookup is needed. Valid
    // while the lock is held.
    CacheEntry* touchFoundEntry(const UniqueModuleIdentifier& id);
    void initializeEntry(CacheEntry& entry, const UniqueModuleIdentifier& id, ModuleInfo&& info);
    // `wanted`, when given, is asked first: a record it finds complete is left as it is.
    bool updateEntryMetadata(CacheEntry& entry, const UniqueModuleIdentifier& id,
                             const std::function<bool(ModuleMetadata*)>& change,
                             MetadataWant wanted = nullptr);
    std::shared_ptr<const ModuleMetadata> changeMetadata(
        const UniqueModuleIdentifier& id, MetadataWant wanted,
        const std::function<bool(ModuleMetadata*)>& change);
    bool updateEntryNimbra(CacheEntry& entry, const TimedCloudData& cloud);
    // Called under the lock with every change of the elements or of an entry but its last
    // access.
    void noteChange() { generation_.fetch_add(1); }
    void evictEntries();
    std::int64_t steadyNow() const;

    std::mutex mutex_;
    std::size_t capacity_;
    // Lookups so far; an entry's last access is the count at its latest.
    std::int64_t accessCount_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::unique_ptr<Elements> entries_;
    ModuleInfoCacheStatistics statistics_;
    std::shared_ptr<IModuleInfoStorage> storage_;
    cloudutils::ICloudUtils* cloud_;
    const utils::steady_time::ITimeProvider& steadyClock_;
    SystemClock systemClock_;
};
