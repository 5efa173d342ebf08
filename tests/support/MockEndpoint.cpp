/*
 * Compiles both endpoint mocks in one unit, so that test units link these constructors,
 * destructors and wrapper forms instead of generating them again.
 */
#include "support/MockEndpoint.h"

MockMachineStateManager::MockMachineStateManager() = default;
MockMachineStateManager::~MockMachineStateManager() = default;

template class ::testing::NiceMock<MockMachineStateManager>;
template class ::testing::StrictMock<MockMachineStateManager>;

MockEndpointClient::MockEndpointClient() = default;
MockEndpointClient::~MockEndpointClient() = default;

template class ::testing::NiceMock<MockEndpointClient>;
template class ::testing::StrictMock<MockEndpointClient>;
