/*
 * Gives tests a scripted module cache and a scripted metadata collector. Lookups, updates and
 * collection requests are answered by the actions a test sets, not by stored data. An update
 * therefore does not change what a later lookup returns, and a collection request puts nothing
 * into the cache; a test that needs such a link builds it with its own actions.
 */
#pragma once
// GoogleMock fakes of the module-information interfaces.
// The mocks' constructors and destructors are defined in MockModuleInfo.cpp (library
// norvs_test_mocks), and the NiceMock and StrictMock forms are instantiated there: a mock class
// defined wholly in its header compiled every mocked method in every test unit that made one.

#include <gmock/gmock.h>

#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/ruledata/RuleEngineDataChanges.h"

class MockModuleInfoCache : public IModuleInfoCache {
public:
    MockModuleInfoCache();
    ~MockModuleInfoCache() override;

    // Returns a null pointer when no action is set, so a test of code that reads the metadata has
    // to supply an object.
    MOCK_METHOD(std::shared_ptr<const ModuleMetadata>, getMetadata,
                (const UniqueModuleIdentifier& id), (override));
    // The mock does not run change. To exercise the callback, a test sets an action that calls it
    // on a ModuleMetadata of its own and returns the resulting pointer.
    MOCK_METHOD(std::shared_ptr<const ModuleMetadata>, updateModuleMetadata,
                (const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change),
                (override));
    // cloudSteadyTime stays unwritten by default. DoAll(SetArgPointee<1>(time), Return(data))
    // fills both results, but only where the caller passes a non-null pointer, since the action
    // writes through it.
    MOCK_METHOD(std::shared_ptr<const cloudutils::CloudData>, getModuleNimbra,
                (const UniqueModuleIdentifier& id, std::int64_t* cloudSteadyTime), (override));
    MOCK_METHOD(std::shared_ptr<const cloudutils::CloudData>, updateModuleNimbra,
                (const UniqueModuleIdentifier& id, const cloudutils::CloudData& data,
                 utils::TimePoint time, std::int64_t steadyTime, bool insertWhenMissing),
                (override));
    MOCK_METHOD(void, preloadModules, (const std::unordered_set<UniqueModuleIdentifier>& ids),
                (override));
    MOCK_METHOD(bool, isCloudDataStale, (const UniqueModuleIdentifier& id, std::int64_t steadyNow),
                (override));
    // The default is an empty optional, which is distinct from an optional holding an empty set; a
    // test of a module with no tags has to return the latter.
    MOCK_METHOD(std::optional<std::set<utils::ciwstring>>, getModuleTags,
                (const UniqueModuleIdentifier& id), (override));
    MOCK_METHOD(std::optional<int>, getModuleFileOrigin,
                (const UniqueModuleIdentifier& id, int computerId), (override));
    MOCK_METHOD(void, updateModulesSafeFlags,
                (const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes), (override));
    // Stays 0 without an action, even after updateModulesSafeFlags. To show a change, script
    // successive answers, such as WillOnce(Return(1)) followed by WillOnce(Return(2)).
    MOCK_METHOD(int, safeFlagVersion, (), (override));
    MOCK_METHOD(void, resetSafeFlags, (), (override));
    // By default returns false and leaves targets alone.
    // DoAll(SetArgPointee<1>(std::vector<int>{3, 5}), Return(true)) makes the caller see true with
    // targets 3 and 5.
    MOCK_METHOD(bool, getSafeFlagTargets,
                (const UniqueModuleIdentifier& id, std::vector<int>* targets), (override));
    MOCK_METHOD(void, invalidateSafeFlagTargets, (const UniqueModuleIdentifier& id), (override));
    MOCK_METHOD(void, updateModulesTags,
                (const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes), (override));
    MOCK_METHOD(int, modulesTagsVersion, (), (override));
    MOCK_METHOD(ModuleInfoCacheStatistics, takeStatistics, (), (override));
};

extern template class ::testing::NiceMock<MockModuleInfoCache>;
extern template class ::testing::StrictMock<MockModuleInfoCache>;

class MockMetadataCollector : public IMetadataCollector {
public:
    MockMetadataCollector();
    ~MockMetadataCollector() override;

    // Returns false by default and passes nothing to sink. stillNeeded is bound as an rvalue
    // reference and is neither called nor moved from by the mock, so an action that needs it after
    // the call must take it over.
    MOCK_METHOD(bool, collectMetadata,
                (const UniqueModuleIdentifier& id, const std::optional<std::wstring>& path,
                 StillNeeded&& stillNeeded, Pool* pool, RawPacketsProcessor* sink),
                (override));
    MOCK_METHOD(bool, collectNimbra,
                (const UniqueModuleIdentifier& id, Pool* pool, RawPacketsProcessor* sink),
                (override));
    MOCK_METHOD(void, notifyMetadataCollection, (const UniqueModuleIdentifier& id, Pool* pool),
                (override));
};

extern template class ::testing::NiceMock<MockMetadataCollector>;
extern template class ::testing::StrictMock<MockMetadataCollector>;
