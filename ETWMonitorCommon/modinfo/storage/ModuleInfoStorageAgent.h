#pragma once
// The agent's module store: three leveldb databases under the application data directory,
// "cache"/"metadata" (metadata records and the two rules-data versions), "cache"/"nimbra" (cloud
// records) and "cache"/"nimbraCounters" (refresh counts). Record layout: ModuleInfoRecords.h.
//
// Besides the records it keeps, in memory, a refresh count per module that stretches the refresh
// interval of modules with a low or missing reputation (8, 16, 32, 64, then every 128 hours).
// A stale scan refills the counts; a count reaches its database only when fresh cloud data
// for the module is stored before the next scan, and never above 5.
//
// Thread safety: every operation may be called from any thread. The mutex guards only the
// refresh counts; it is held for a whole stale scan. Each database serialises its own calls.
// The read-modify-write updates (safe flags, tags) are not isolated from a concurrent
// storeMetadata of the same module. A database that cannot be opened or repaired is moved aside
// and replaced by an empty one (the database layer's failHard), so the agent carries on without
// the lost records.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"

class IReporting;

class ModuleInfoStorageAgent final : public IModuleInfoStorage {
public:
    using Clock = std::function<utils::TimePoint()>;

    // `reporting` is borrowed. `clock` gives the system time of new records and of the scan.
    ModuleInfoStorageAgent(IReporting* reporting,
                           const boost::filesystem::path& applicationDataDirectory,
                           Clock clock = &utils::systemNow);
    ~ModuleInfoStorageAgent() override;

    void storeMetadata(const UniqueModuleIdentifier& id, const ModuleMetadata& metadata) override;
    std::optional<ModuleInfo> load(const UniqueModuleIdentifier& id) override;
    std::vector<ModuleInfo> loadMultiple(const std::vector<UniqueModuleIdentifier>& ids) override;
    // Writes the record, then the module's refresh count when the last scan left one of at
    // most 5. `insertWhenMissing` and `steadyTime` play no part here.
    void storeNimbra(const UniqueModuleIdentifier& id, const TimedCloudData& cloud,
                     bool insertWhenMissing) override;
    void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) override;
    // Always empty: the agent keeps no per-module targets.
    std::vector<int> getSafeFlagTargets(const UniqueModuleIdentifier& id) override;
    // Rewrites only the records whose flag changes, in one batch with the new version: a
    // failed batch changes nothing, version included.
    void updateSafeFlags(const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) override;
    int safeFlagVersion() override;
    // Every flag that is true becomes unset (not false); the version is removed.
    void resetSafeFlags() override;
    // Always nothing: tags are read through the records.
    std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier& id) override;
    void updateModulesTags(
        const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) override;
    int modulesTagsVersion() override;
    void addPerformanceMeasurement() override {}
    void resetDatabases() override;

private:
    std::optional<ModuleMetadata> loadMetadata(const UniqueModuleIdentifier& id);
    std::optional<TimedCloudData> loadNimbra(const UniqueModuleIdentifier& id);
    // With the mutex held.
    std::int32_t queryCount(const UniqueModuleIdentifier& id);
    void applyBatch(utils::levelDb::Batch& batch, const char* what);

    IReporting* reporting_;
    Clock clock_;
    std::unordered_map<UniqueModuleIdentifier, std::int32_t> counts_;
    // Closed in the reverse order: counts, cloud, metadata.
    std::unique_ptr<utils::levelDb::Database> metadataDb_;
    std::unique_ptr<utils::levelDb::Database> cloudDb_;
    std::unique_ptr<utils::levelDb::Database> countDb_;
    std::mutex mutex_;
};
