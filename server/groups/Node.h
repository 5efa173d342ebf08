#pragma once
// A node of a groups cache's tree. Each node guards its own fields with its own mutex, held
// only while a field is read or written; the one nesting is parent before child (addChild and
// setParent read the child's key while holding the parent's mutex). Which node hangs where is
// changed only through the groups cache, which serialises those changes with its own mutex.
// Made only with std::make_shared (getTenantRoot needs shared_from_this).

#include <memory>
#include <mutex>

#include "server/groups/INode.h"

class Node final : public INode, public std::enable_shared_from_this<INode> {
public:
    Node(NodeInfo info, bool isGroup, int id, int locationType, NodeInfo::Uuid tenantUuid);

    // The record stays valid until the next setNodeInfo.
    const NodeInfo& getNodeInfo() const override;
    int getId() const override;
    std::shared_ptr<INode> getParent() const override;
    Children getChildren() const override;
    int getLocationType() const override;
    void removeChild(const std::shared_ptr<INode>& child) override;
    // With a tenant uuid, the topmost ancestor of the same tenant; without one, the nearest
    // tenant location. A computer starts from its parent.
    std::shared_ptr<INode> getTenantRoot() const override;
    NodeInfo::Uuid getTenantUuid() const override;
    bool isGroup() const override { return isGroup_; }
    bool isTenantLocation() const override;
    std::uint64_t getKey() const override;

    void setNodeInfo(const NodeInfo& info);
    // Leaves the current parent's children (under that parent's mutex) and records `parent`
    // (empty detaches); the caller adds the node to the new parent with addChild.
    void setParent(const std::shared_ptr<INode>& parent);
    // The first child with a given key stays: a second one is not added.
    void addChild(const std::shared_ptr<INode>& child);
    // Erases the child entry under the key of `info`.
    void removeChild(const NodeInfo& info);
    void setLocationType(int locationType);
    void setTenantUuid(const NodeInfo::Uuid& tenantUuid);

private:
    // Erases the first entry that holds `child`: under `key` when it is there, else wherever
    // it is (a child renamed since it was added sits under its former key).
    void eraseChild(std::uint64_t key, const INode* child);

    mutable std::mutex mutex_;
    NodeInfo info_;
    const bool isGroup_;
    std::weak_ptr<INode> parent_;
    Children children_;
    const int id_;
    int locationType_;
    NodeInfo::Uuid tenantUuid_;
};
