/*
 * Supplies the fixed computer and root nodes used in place of a groups database, each built once
 * and then shared.
 */
#include "ecs_management/converters/DummyIGroupsManager.h"

#include "server/groups/DummyNodeFromNodeInfo.h"

MachineInfo dummyEcsMachineIdentity() {
    return MachineInfo{L"DummyHost.DummyDomain.local", {}};
}

DummyIGroupsManager& DummyIGroupsManager::instance() {
    static DummyIGroupsManager manager;
    return manager;
}

DummyIGroupsManager::DummyIGroupsManager()
    : computer_(std::make_shared<DummyNodeFromNodeInfo>(dummyEcsMachineIdentity())) {}

// The static local makes repeated calls return the same node, which is built separately from
// computer_.
std::shared_ptr<INode> DummyIGroupsManager::getRoot() {
    static const std::shared_ptr<INode> root = std::make_shared<DummyNodeFromNodeInfo>(
        NodeInfo{L"All", NodeInfo::Uuid(boost::uuids::uuid{
                             {0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x01, 0, 0, 0, 0, 0, 0x01}})});
    return root;
}
