#pragma once
// GoogleMock fakes of what the control channel calls of the rules host.

#include <gmock/gmock.h>

// The stores are held through their full type, which the fake's constructor needs.
#include "ETWMonitorCommon/Utility/AbstractDatabase.h"
#include "rules/host/IRozerededRulesEvaluator.h"
#include "rules/host/RulesEvaluationDataDownloader.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"

// Holds no stores: only the mocked calls may be made.
class MockRulesEvaluationDataStorage : public RulesEvaluationDataStorage {
public:
    MockRulesEvaluationDataStorage()
        : RulesEvaluationDataStorage(nullptr, std::unique_ptr<utils::levelDb::AbstractDatabase>(),
                                     nullptr) {}
    MOCK_METHOD(void, reset, (), (override));
};

// Holds no collaborators and starts no job: only the mocked calls may be made.
class MockRulesEvaluationDataDownloader : public RulesEvaluationDataDownloader {
public:
    MockRulesEvaluationDataDownloader()
        : RulesEvaluationDataDownloader(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) {}
    MOCK_METHOD(int, currentRulesVersion, (), (override));
    MOCK_METHOD(int, currentExclusionsVersion, (), (override));
    MOCK_METHOD(int, currentSafeFlagsVersion, (), (override));
    MOCK_METHOD(int, currentModulesTagsVersion, (), (override));
    MOCK_METHOD(void, downloadAndStoreRulesToVersion, (int version), (override));
    MOCK_METHOD(void, downloadAndStoreExclusionsToVersion, (int version), (override));
    MOCK_METHOD(void, downloadAndStoreSafeFlagsToVersion, (int version), (override));
    MOCK_METHOD(void, downloadAndStoreModulesTagsToVersion, (int version), (override));
};

class MockRulesEvaluationDummyGroupsManager : public RulesEvaluationDummyGroupsManager {
public:
    MOCK_METHOD(ComputerInfo, getComputerInfo, (), (override));
    MOCK_METHOD(void, update, (const ComputerInfo& info, bool persist), (override));
};

class MockRozerededRulesEvaluator : public IRozerededRulesEvaluator {
public:
    MOCK_METHOD(bool, consumeBatch, (Batch & batch), (override));
    MOCK_METHOD(void, reloadEngine, (), (override));
};
