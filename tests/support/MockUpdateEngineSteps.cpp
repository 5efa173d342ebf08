#include "support/MockUpdateEngineSteps.h"

MockUpdateEngineSteps::MockUpdateEngineSteps() = default;
MockUpdateEngineSteps::~MockUpdateEngineSteps() = default;

template class ::testing::NiceMock<MockUpdateEngineSteps>;
template class ::testing::StrictMock<MockUpdateEngineSteps>;
