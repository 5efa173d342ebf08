#pragma once
// The module store of a cache that runs beside the server's data layer: it reads and writes the
// server database's module tables through da::IDataAccess instead of local databases. The
// server keeps safe flags, tags and their versions in its own tables, so the operations that
// maintain them locally do nothing, and the server decides which cloud data is stale.
//
// Thread safety: no state of its own and no lock; each call takes its own data access from the
// factory for one operation.

#include <optional>

#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"

class IReporting;
namespace da {
class IDataAccessFactory;
struct ModuleMetadata;
}  // namespace da

class ModuleInfoStorageServer final : public IModuleInfoStorage {
public:
    // Both borrowed.
    ModuleInfoStorageServer(IReporting* reporting, da::IDataAccessFactory* factory);

    void storeMetadata(const UniqueModuleIdentifier& id, const ModuleMetadata& metadata) override;
    std::optional<ModuleInfo> load(const UniqueModuleIdentifier& id) override;
    std::vector<ModuleInfo> loadMultiple(const std::vector<UniqueModuleIdentifier>& ids) override;
    // The time is kept in whole seconds.
    void storeNimbra(const UniqueModuleIdentifier& id, const TimedCloudData& cloud,
                     bool insertWhenMissing) override;
    // A database error is logged; the modules added before it stay in `out`.
    void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>* out) override;
    std::vector<int> getSafeFlagTargets(const UniqueModuleIdentifier& id) override;
    void updateSafeFlags(const da::ChangedRuleEngineData<da::SafeFlagInfo>&) override {}
    int safeFlagVersion() override { return 0; }
    void resetSafeFlags() override {}
    std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier& id) override;
    void updateModulesTags(const da::ChangedRuleEngineData<da::ChangedModuleTags>&) override {}
    int modulesTagsVersion() override { return 0; }
    void addPerformanceMeasurement() override;
    void resetDatabases() override {}

    // The module's file origin on one computer; not part of the store interface.
    std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier& id, int computerId);

    // A row as the cache keeps it.
    static ModuleInfo toModuleInfo(const da::ModuleMetadata& row);

private:
    IReporting* reporting_;
    da::IDataAccessFactory* factory_;
};
