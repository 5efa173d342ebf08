#pragma once
// A GoogleMock fake of the computer-groups manager. Its constructor and destructor are defined
// in MockGroupsManager.cpp (library norvs_test_mocks), and its NiceMock and StrictMock forms are
// instantiated there: a mock class defined wholly in its header compiled every mocked method in
// every test unit that made one.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "server/groups/IGroupsManager.h"

class MockGroupsManager : public IGroupsManager {
public:
    MockGroupsManager();
    ~MockGroupsManager() override;

    MOCK_METHOD(std::shared_ptr<INode>, getRoot, (), (override));
    MOCK_METHOD(std::shared_ptr<INode>, getGroupById, (int id), (override));
    MOCK_METHOD(std::shared_ptr<INode>, getGroupByUuid, (const NodeInfo::Uuid& uuid), (override));
    MOCK_METHOD(std::vector<std::shared_ptr<INode>>, getMachines, (const NodeInfo& info),
                (override));
    MOCK_METHOD(std::optional<da::GroupMachineInfo>, getMachineData, (int id), (override));
    MOCK_METHOD(void, setMachineData, (int id, const da::GroupMachineInfo& data), (override));
    MOCK_METHOD(std::optional<std::set<std::wstring>>, getComputerTags, (int id), (override));
    MOCK_METHOD(void, merge, (IGroupsManager & source, bool renameComputers), (override));
    MOCK_METHOD(std::uint64_t, getCreatedGroupsCount, (), (override));
    MOCK_METHOD(void, synchronize, (), (override));
    MOCK_METHOD(std::shared_ptr<INode>, getMachine,
                (const NodeInfo& info, EClientConnectionInfo connection), (override));
};

extern template class ::testing::NiceMock<MockGroupsManager>;
extern template class ::testing::StrictMock<MockGroupsManager>;
