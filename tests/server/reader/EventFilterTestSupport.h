#pragma once
// A computer-group tree for the event filters' tests: groups and computers with database ids,
// parents owning their children as the server's tree does.

#include <memory>
#include <string>
#include <vector>

#include "server/groups/INode.h"

namespace reader_test {

class GroupTestNode : public INode, public std::enable_shared_from_this<GroupTestNode> {
public:
    GroupTestNode(int id, bool group) : id_(id), group_(group) { info_.name = std::to_wstring(id); }
    // Adds `child` below this node and returns it.
    std::shared_ptr<GroupTestNode> add(std::shared_ptr<GroupTestNode> child) {
        child->parent_ = weak_from_this();
        children_[static_cast<std::uint64_t>(child->getId())] = child;
        return child;
    }

    const NodeInfo& getNodeInfo() const override { return info_; }
    int getId() const override { return id_; }
    std::shared_ptr<INode> getParent() const override { return parent_.lock(); }
    Children getChildren() const override { return children_; }
    int getLocationType() const override { return 0; }
    void removeChild(const std::shared_ptr<INode>&) override {}
    std::shared_ptr<INode> getTenantRoot() const override { return nullptr; }
    NodeInfo::Uuid getTenantUuid() const override { return {}; }
    bool isGroup() const override { return group_; }
    bool isTenantLocation() const override { return false; }

private:
    NodeInfo info_;
    int id_;
    bool group_;
    std::weak_ptr<INode> parent_;
    Children children_;
};

inline std::shared_ptr<GroupTestNode> makeGroup(int id) {
    return std::make_shared<GroupTestNode>(id, true);
}
inline std::shared_ptr<GroupTestNode> makeComputer(int id) {
    return std::make_shared<GroupTestNode>(id, false);
}

}  // namespace reader_test
