#pragma once
// A node of the computer-group tree: a group, or a computer (always a leaf). Nodes are held
// by std::shared_ptr; parents own their children and children know their parent weakly, so
// a tree is freed from its root down.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "ETWMonitorCommon/modinfo/MachineInfo.h"

// A node's identity: its name and its uuid. The uuid, when there is one, decides equality
// alone; without one the name, compared without regard to case. Its hash keys a node among
// its parent's children.
using NodeInfo = MachineInfo;

class INode {
public:
    using Children = std::unordered_map<std::uint64_t, std::shared_ptr<INode>>;

    virtual ~INode() = default;

    virtual const NodeInfo& getNodeInfo() const = 0;
    // The database id; 0 for nodes that have none.
    virtual int getId() const = 0;
    // Empty for the root and for detached nodes.
    virtual std::shared_ptr<INode> getParent() const = 0;
    // A copy, to be iterated without any lock held.
    virtual Children getChildren() const = 0;
    virtual int getLocationType() const = 0;
    // Erases every child entry that holds this very node.
    virtual void removeChild(const std::shared_ptr<INode>& child) = 0;
    virtual std::shared_ptr<INode> getTenantRoot() const = 0;
    // Nil when the node belongs to no tenant.
    virtual NodeInfo::Uuid getTenantUuid() const = 0;
    virtual bool isGroup() const = 0;
    // Location types 3, 4 and 7 are tenant locations.
    virtual bool isTenantLocation() const = 0;
    virtual std::uint64_t getKey() const { return std::hash<NodeInfo>()(getNodeInfo()); }
};

// Calls `visitor` with `node`, then with each ancestor up to and including the root;
// nothing for an empty node.
void forEachAncestor(std::shared_ptr<INode> node,
                     const std::function<void(std::shared_ptr<INode>)>& visitor);
