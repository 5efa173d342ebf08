#include "server/groups/DummyNodeFromNodeInfo.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"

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
