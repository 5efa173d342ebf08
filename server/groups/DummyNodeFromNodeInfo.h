#pragma once
// A node that belongs to no groups manager: a computer, or one of the groups above it, built
// from names alone where no groups cache exists (the agent's rule evaluation, the local
// event filter). A chain of them is fixed once built and may be read from any thread.

#include <memory>
#include <string>
#include <vector>

#include "server/groups/INode.h"

class DummyNodeFromNodeInfo : public INode {
public:
    explicit DummyNodeFromNodeInfo(NodeInfo info, std::shared_ptr<INode> parent = {})
        : info_(std::move(info)), parent_(std::move(parent)) {}
    // Releases the parent without nesting one destructor in another, however long the chain.
    ~DummyNodeFromNodeInfo() override;

    const NodeInfo& getNodeInfo() const override { return info_; }
    int getId() const override { return 0; }
    std::shared_ptr<INode> getParent() const override { return parent_; }
    // The one child of the chain, while it still exists.
    Children getChildren() const override;
    int getLocationType() const override { return 0; }
    void removeChild(const std::shared_ptr<INode>&) override {}
    std::shared_ptr<INode> getTenantRoot() const override { return parent_; }
    NodeInfo::Uuid getTenantUuid() const override { return {}; }
    bool isGroup() const override { return false; }
    bool isTenantLocation() const override { return false; }

private:
    friend std::shared_ptr<INode> makeNodeFromNodeInfo(const NodeInfo&,
                                                       const std::vector<std::string>&);

    NodeInfo info_;
    std::weak_ptr<INode> child_;
    std::shared_ptr<INode> parent_;
};

// The computer's node under a chain of groups without uuids, named from the UTF-8 names in
// `groups`: the computer's own group first, the top group last. The chain lives as long as
// the computer's node.
std::shared_ptr<INode> makeNodeFromNodeInfo(const NodeInfo& computer,
                                            const std::vector<std::string>& groups);
