#include "server/groups/DummyNodeFromNodeInfo.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"

// A node is often its parent's last owner, so releasing the parent in the plain way destroys
// the chain above it recursively, one nesting per group: and the server's group list is as
// long as the server likes. The outermost destructor on a thread therefore takes over the
// releases: a node destroyed while it runs leaves its parent in the slot, and the outermost
// one releases whatever the slot holds in a loop. Only a release is put off, never a node
// inspected, so another thread that still holds a group keeps it as it would otherwise. The
// slot is a plain pointer so that nodes destroyed at exit, after this thread's thread-local
// objects, still find it valid.
DummyNodeFromNodeInfo::~DummyNodeFromNodeInfo() {
    thread_local std::shared_ptr<INode>* releasing = nullptr;
    if (releasing != nullptr) {
        if (!*releasing) {
            *releasing = std::move(parent_);
        }
        return;  // a parent that does not fit in the slot is released as a member
    }
    std::shared_ptr<INode> pending = std::move(parent_);
    releasing = &pending;
    while (pending) {
        std::shared_ptr<INode> next = std::move(pending);
        next.reset();
    }
    releasing = nullptr;
}

INode::Children DummyNodeFromNodeInfo::getChildren() const {
    Children children;
    if (auto child = child_.lock()) {
        const auto key = child->getKey();
        children.emplace(key, std::move(child));
    }
    return children;
}

std::shared_ptr<INode> makeNodeFromNodeInfo(const NodeInfo& computer,
                                            const std::vector<std::string>& groups) {
    auto node = std::make_shared<DummyNodeFromNodeInfo>(computer);
    std::shared_ptr<DummyNodeFromNodeInfo> outermost = node;
    for (const std::string& name : groups) {
        auto group = std::make_shared<DummyNodeFromNodeInfo>(NodeInfo{utils::utf8ToWide(name), {}});
        group->child_ = outermost;
        outermost->parent_ = group;
        outermost = std::move(group);
    }
    return node;
}
