#pragma once
// GoogleMock fake of the module store.

#include <gmock/gmock.h>

#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"

class MockModuleInfoStorage : public IModuleInfoStorage {
public:
    MOCK_METHOD(void, storeMetadata,
                (const UniqueModuleIdentifier& id, const ModuleMetadata& metadata), (override));
    MOCK_METHOD(std::optional<ModuleInfo>, load, (const UniqueModuleIdentifier& id), (override));
    MOCK_METHOD(std::vector<ModuleInfo>, loadMultiple,
                (const std::vector<UniqueModuleIdentifier>& ids), (override));
    MOCK_METHOD(void, storeNimbra,
                (const UniqueModuleIdentifier& id, const TimedCloudData& cloud,
                 bool insertWhenMissing),
                (override));
    MOCK_METHOD(void, getModulesWithStaleNimbraInfo,
                (std::unordered_set<UniqueModuleIdentifier> * out), (override));
    MOCK_METHOD(std::vector<int>, getSafeFlagTargets, (const UniqueModuleIdentifier& id),
                (override));
    MOCK_METHOD(void, updateSafeFlags, (const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes),
                (override));
    MOCK_METHOD(int, safeFlagVersion, (), (override));
    MOCK_METHOD(void, resetSafeFlags, (), (override));
    MOCK_METHOD(std::optional<std::set<utils::ciwstring>>, getModuleTags,
                (const UniqueModuleIdentifier& id), (override));
    MOCK_METHOD(void, updateModulesTags,
                (const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes), (override));
    MOCK_METHOD(int, modulesTagsVersion, (), (override));
    MOCK_METHOD(void, addPerformanceMeasurement, (), (override));
    MOCK_METHOD(void, resetDatabases, (), (override));
};
