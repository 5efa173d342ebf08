#pragma once
// The computer-group tree as the server's other parts reach it: the root, lookups, the
// registration of computers that report in, their machine data and tags, and the merge of
// a tree the console delivers. Implementations answer from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/GroupMachineInfo.h"
#include "server/groups/INode.h"

class IGroupsManager {
public:
    virtual ~IGroupsManager() = default;

    virtual std::shared_ptr<INode> getRoot() = 0;
    // Empty when unknown.
    virtual std::shared_ptr<INode> getGroupById(int id) = 0;
    virtual std::shared_ptr<INode> getGroupByUuid(const NodeInfo::Uuid& uuid) = 0;
    // Every computer of that name; a name never seen is registered as a new computer.
    virtual std::vector<std::shared_ptr<INode>> getMachines(const NodeInfo& info) = 0;
    virtual std::optional<da::GroupMachineInfo> getMachineData(int) { return std::nullopt; }
    virtual void setMachineData(int, const da::GroupMachineInfo&) {}
    virtual std::optional<std::set<std::wstring>> getComputerTags(int) { return std::nullopt; }
    // Makes this tree the one `source` holds; `renameComputers` lets computers with a uuid
    // take the incoming name.
    virtual void merge(IGroupsManager& source, bool renameComputers) = 0;
    virtual std::uint64_t getCreatedGroupsCount() = 0;
    virtual void synchronize() {}
    // The computer's node, registered (in "Unmanaged") when it is new.
    virtual std::shared_ptr<INode> getMachine(const NodeInfo& info,
                                              EClientConnectionInfo connection) = 0;
    // A number that advances whenever a lookup could answer another node or a node answered
    // could change (its name, its chain of parents): while it stands, every lookup asked after
    // it was read would answer the same nodes with the same names again. Empty when the
    // manager gives no such signal; its answers must then be asked and compared.
    virtual std::optional<std::uint64_t> changeGeneration() const { return std::nullopt; }
};

// The node's tenant root, or the manager's root when it belongs to no tenant.
inline std::shared_ptr<INode> getTenantRootOrRoot(IGroupsManager& manager,
                                                  const std::shared_ptr<INode>& node) {
    auto tenantRoot = node ? node->getTenantRoot() : nullptr;
    return tenantRoot ? tenantRoot : manager.getRoot();
}
