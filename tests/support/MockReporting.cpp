#include "support/MockReporting.h"

MockReporting::MockReporting(int level) : IReporting(level) {}
MockReporting::~MockReporting() = default;

template class ::testing::NiceMock<MockReporting>;
template class ::testing::StrictMock<MockReporting>;
