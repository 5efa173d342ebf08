#pragma once
// The part of every groups manager that does not depend on where groups are stored: the
// lookups, the registration of computers that report in, and the merge of a new tree, all on
// one groups cache. A storage-backed manager learns of every change through the protected
// hooks, which run under the manager lock.
//
// Thread safety: each public operation holds the manager lock for its whole length, so the
// operations of one manager run one at a time; locks are taken in the order manager lock,
// cache mutex, node mutex. The cache is borrowed and must outlive the manager.

#include <cstdint>
#include <memory>
#include <mutex>

#include "server/GroupInfo.h"
#include "server/groups/IGroupsManager.h"

class IGroupsCache;
class IReporting;

class GroupsManagerBase : public IGroupsManager {
public:
    GroupsManagerBase(IReporting* reporting, IGroupsCache* cache);

    std::shared_ptr<INode> getRoot() override;
    std::shared_ptr<INode> getGroupById(int id) override;
    std::shared_ptr<INode> getGroupByUuid(const NodeInfo::Uuid& uuid) override;
    std::vector<std::shared_ptr<INode>> getMachines(const NodeInfo& info) override;
    // The incoming tree wins for the place of every node it holds, for group names and uuids,
    // location types (0 never overwrites) and tenant uuids; computers with a uuid keep their
    // stored name unless `renameComputers`. Computers it lacks go to "Unmanaged" (or are
    // deleted where the storage allows); groups it lacks are dissolved into the root.
    void merge(IGroupsManager& source, bool renameComputers) override;
    std::uint64_t getCreatedGroupsCount() override;
    std::shared_ptr<INode> getMachine(const NodeInfo& info,
                                      EClientConnectionInfo connection) override;

protected:
    // Stores the new group and writes its id into `group`.
    virtual void storeNewGroup(da::GroupInfo& group, EClientConnectionInfo connection) = 0;
    virtual void changeParent(const std::shared_ptr<INode>& parent,
                              const std::shared_ptr<INode>& node);
    virtual std::shared_ptr<INode> changeNodeInfo(const std::shared_ptr<INode>& node,
                                                  const NodeInfo& info);
    virtual void changeLocationType(const std::shared_ptr<INode>& node, int locationType);
    virtual void changeTenantUuid(const std::shared_ptr<INode>& node,
                                  const NodeInfo::Uuid& tenantUuid);
    virtual void deleteGroup(const std::shared_ptr<INode>& node);
    // Whether a computer that a merge no longer holds may be deleted instead of kept in
    // "Unmanaged".
    virtual bool isRemovable(const std::shared_ptr<INode>& node);
    virtual void markRemoved(const std::shared_ptr<INode>& node);
    virtual void commitRemovedMarks();

    // With the manager lock held, or from a constructor. The new node has no parent.
    std::shared_ptr<INode> createGroup(const NodeInfo& info, bool isGroup, int locationType,
                                       const NodeInfo::Uuid& tenantUuid,
                                       EClientConnectionInfo connection);
    // "Unmanaged", created under the root the first time it is needed.
    std::shared_ptr<INode> getUnmanagedGroup();
    std::shared_ptr<INode> updateNodeInfoIfChanged(const std::shared_ptr<INode>& node,
                                                   const NodeInfo& info);
    // A tree without root (a database that has no root row) gets one, stored like any
    // other group.
    void ensureRoot();

    IReporting* reporting_;
    IGroupsCache* cache_;
    std::mutex mutex_;
    std::shared_ptr<INode> root_;
    std::uint64_t createdGroupsCount_ = 0;

private:
    void mergeLocked(IGroupsManager& source, bool renameComputers);
};
