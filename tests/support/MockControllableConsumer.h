#pragma once
// The gmock fake of a pipeline stage that a request of the endpoint product switches on.

#include <gmock/gmock.h>

#include "ETWMonitorCommon/events/IControllableConsumer.h"

class MockControllableConsumer : public IControllableConsumer {
public:
    MOCK_METHOD(bool, consume, (BaseEvent * event), (override));
    MOCK_METHOD(void, enable, (), (override));
    MOCK_METHOD(bool, isEnabled, (), (const, override));
};
