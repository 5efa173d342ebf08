/*
 * Emits the groups mock's constructor, destructor and wrapper forms for linking.
 */
#include "support/MockGroupsManager.h"

MockGroupsManager::MockGroupsManager() = default;
MockGroupsManager::~MockGroupsManager() = default;

template class ::testing::NiceMock<MockGroupsManager>;
template class ::testing::StrictMock<MockGroupsManager>;
