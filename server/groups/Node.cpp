#include "server/groups/Node.h"

#include <unordered_map>
#include <utility>

Node::Node(NodeInfo info, bool isGroup, int id, int locationType, NodeInfo::Uuid tenantUuid)
    : info_(std::move(info)),
      isGroup_(isGroup),
      id_(id),
      locationType_(locationType),
      tenantUuid_(tenantUuid) {
    children_.max_load_factor(1.0f);
}

const NodeInfo& Node::getNodeInfo() const {
    std::lock_guard lock(mutex_);
    return info_;
}

int Node::getId() const {
    return id_;
}

std::shared_ptr<INode> Node::getParent() const {
    std::lock_guard lock(mutex_);
    return parent_.lock();
}

INode::Children Node::getChildren() const {
    std::lock_guard lock(mutex_);
    return children_;
}

int Node::getLocationType() const {
    std::lock_guard lock(mutex_);
    return locationType_;
}

void Node::removeChild(const std::shared_ptr<INode>& child) {
    if (!child) {
        return;
    }
    // Not by key alone: a child renamed since it was added sits under its former key, and once
    // added again under its new one as well.
    std::lock_guard lock(mutex_);
    std::erase_if(children_,
                  [&child](const Children::value_type& entry) { return entry.second == child; });
}

void Node::eraseChild(std::uint64_t key, const INode* child) {
    const auto atKey = children_.find(key);
    if (atKey != children_.end() && atKey->second.get() == child) {
        children_.erase(atKey);
        return;
    }
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->second.get() == child) {
            children_.erase(it);
            return;
        }
    }
}

std::shared_ptr<INode> Node::getTenantRoot() const {
    std::shared_ptr<INode> start;
    if (isGroup_) {
        start = std::const_pointer_cast<INode>(shared_from_this());
    } else {
        start = getParent();
    }
    if (!start) {
        return {};
    }
    const NodeInfo::Uuid tenant = start->getTenantUuid();
    const bool hasTenant = !tenant.value().is_nil();
    std::shared_ptr<INode> last;
    std::shared_ptr<INode> firstTenantLocation;
    for (auto node = std::move(start); node; node = node->getParent()) {
        if (hasTenant && node->getTenantUuid() != tenant) {
            break;
        }
        if (!firstTenantLocation && node->isTenantLocation()) {
            firstTenantLocation = node;
        }
        last = node;
    }
    return hasTenant ? last : firstTenantLocation;
}

NodeInfo::Uuid Node::getTenantUuid() const {
    std::lock_guard lock(mutex_);
    return tenantUuid_;
}

bool Node::isTenantLocation() const {
    const int type = getLocationType();
    return type == 3 || type == 4 || type == 7;
}

std::uint64_t Node::getKey() const {
    std::lock_guard lock(mutex_);
    return nodeKey(info_);
}

void Node::setNodeInfo(const NodeInfo& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
}

void Node::setParent(const std::shared_ptr<INode>& parent) {
    const auto old = std::dynamic_pointer_cast<Node>(getParent());
    if (old && old.get() != this) {
        // Parent before child: the erase runs under the old parent's mutex, and the key is
        // read under this node's own.
        std::lock_guard parentLock(old->mutex_);
        old->eraseChild(getKey(), this);
    }
    std::lock_guard lock(mutex_);
    parent_ = parent;
}

void Node::addChild(const std::shared_ptr<INode>& child) {
    if (!child || child.get() == this) {
        return;
    }
    std::lock_guard lock(mutex_);
    children_.try_emplace(child->getKey(), child);
}

void Node::removeChild(const NodeInfo& info) {
    const std::uint64_t key = nodeKey(info);
    std::lock_guard lock(mutex_);
    children_.erase(key);
}

void Node::setLocationType(int locationType) {
    std::lock_guard lock(mutex_);
    locationType_ = locationType;
}

void Node::setTenantUuid(const NodeInfo::Uuid& tenantUuid) {
    std::lock_guard lock(mutex_);
    tenantUuid_ = tenantUuid;
}
