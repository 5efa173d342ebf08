#pragma once
// GoogleMock fakes of the endpoint-product interfaces that the agent's components call.

#include <gmock/gmock.h>

#include "endpoint/IEndpointClient.h"
#include "endpoint/IMachineStateManager.h"

class MockMachineStateManager : public IMachineStateManager {
public:
    MOCK_METHOD(void, setComponentStatus, (std::uint16_t components, bool on), (override));
    MOCK_METHOD(void, updateComponentStatus, (std::uint16_t set, std::uint16_t clear), (override));
    MOCK_METHOD(void, addListener, (IPolicyChangeListener * listener), (override));
    MOCK_METHOD(void, removeListener, (IPolicyChangeListener * listener), (override));
    MOCK_METHOD(boost::uuids::uuid, getMachineUuid, (), (override));
    MOCK_METHOD(MachineInfo, getMachineInfo, (), (override));
};

class MockEndpointClient : public IEndpointClient {
public:
    MOCK_METHOD(void, reportHvAgentEnabled, (), (override));
    MOCK_METHOD(void, reportHvAgentDisabled, (), (override));
    MOCK_METHOD(int, getFileHashType, (), (override));
};
