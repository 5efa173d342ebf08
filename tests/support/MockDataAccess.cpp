#include "support/MockDataAccess.h"

MockDataAccess::MockDataAccess() = default;
MockDataAccess::~MockDataAccess() = default;

template class ::testing::NiceMock<MockDataAccess>;
template class ::testing::StrictMock<MockDataAccess>;
