/*
 * Creates the fake's mockers block by block and emits its nice and strict forms.
 */
#include "support/MockDataAccess.h"

#define DA_MOCK_COUNT_BLOCK(n) +1
// Eleven blocks of fifty cover slots 0 to 549: a highest slot of 549 makes kSlotCount 550 and
// passes, while slot 550 makes it 551 and stops the build.
static_assert(
    MockDataAccess::kSlotCount <= 50 * (0 DA_MOCK_BLOCKS(DA_MOCK_COUNT_BLOCK)),
    "a new block of slots needs its own MockDataAccessPart<n>.cpp and a DA_MOCK_BLOCKS entry");
#undef DA_MOCK_COUNT_BLOCK

MockDataAccess::MockDataAccess() {
#define DA_MOCK_CREATE_BLOCK(n) createMockers<n>();
    DA_MOCK_BLOCKS(DA_MOCK_CREATE_BLOCK)
#undef DA_MOCK_CREATE_BLOCK
}

MockDataAccess::~MockDataAccess() = default;

template class ::testing::NiceMock<MockDataAccess>;
template class ::testing::StrictMock<MockDataAccess>;
