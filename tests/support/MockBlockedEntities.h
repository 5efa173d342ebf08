/*
 * Lets a test script and check the calls made through riri::IBlockedEntitiesManager; it has no
 * source of its own, so a unit that creates one compiles the mocked methods itself.
 */
#pragma once
// The gmock fake of the console block list's manager.

#include <gmock/gmock.h>

#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"

class MockBlockedEntities : public riri::IBlockedEntitiesManager {
public:
    MOCK_METHOD(bool, applyPolicy, (const riri::BlockedEntitiesPolicy& policy), (override));
    MOCK_METHOD(bool, isEnabled, (), (override));
    MOCK_METHOD(void, start, (), (override));
    MOCK_METHOD(void, stop, (), (override));
    MOCK_METHOD(void, setKillClient, (IEndpointClient * killClient), (override));
};
