#pragma once
// GoogleMock fake of the module store.
// Its constructor and destructor are defined in MockModuleInfo.cpp (library norvs_test_mocks),
// where the NiceMock and StrictMock forms are instantiated: defined wholly here, every test unit
// that made one compiled all its mocked methods again. Measured on the ci build, ccache off,
// alternated three times: the unit of the converters' category, bytes and kept-block tests took
// 28.9 user CPU-s against 31.1 (its object 20.0 against 22.9 MB), MockModuleInfo.cpp 8.0 against
// 6.6 (a file of its own took 5.3, more than it saved).

#include <gmock/gmock.h>

#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"

class MockModuleInfoStorage : public IModuleInfoStorage {
public:
    MockModuleInfoStorage();
    ~MockModuleInfoStorage() override;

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

extern template class ::testing::NiceMock<MockModuleInfoStorage>;
extern template class ::testing::StrictMock<MockModuleInfoStorage>;
