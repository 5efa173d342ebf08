#include "server/groups/INode.h"

#include <locale>
#include <utility>

NodeInfo rootGroupInfo() {
    return NodeInfo{std::wstring(), NodeInfo::Uuid(kRootGroupUuid)};
}

NodeInfo unmanagedGroupInfo() {
    return NodeInfo{std::wstring(kUnmanagedGroupName), NodeInfo::Uuid(kUnmanagedGroupUuid)};
}

bool isRootGroupUuid(const NodeInfo::Uuid& uuid) {
    return uuid.value() == kRootGroupUuid;
}

std::wstring foldNodeName(std::wstring_view name) {
    // The equality compares the characters' upper case under the global locale; folding the
    // upper case to lower case keeps that relation and gives ASCII names their lower case.
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::wstring folded(name);
    ctype.toupper(folded.data(), folded.data() + folded.size());
    ctype.tolower(folded.data(), folded.data() + folded.size());
    return folded;
}

std::uint64_t nodeKey(const NodeInfo& info) {
    if (!info.uuid.value().is_nil()) {
        return std::hash<NodeInfo>()(info);
    }
    return std::hash<std::wstring>()(foldNodeName(info.name));
}

std::uint64_t INode::getKey() const {
    return nodeKey(getNodeInfo());
}

void forEachAncestor(std::shared_ptr<INode> node,
                     const std::function<void(std::shared_ptr<INode>)>& visitor) {
    while (node) {
        auto parent = node->getParent();
        visitor(std::move(node));
        node = std::move(parent);
    }
}

namespace {

void collectNodesInto(const std::shared_ptr<INode>& node, bool recursive, bool includeComputers,
                      std::vector<std::shared_ptr<INode>>& nodes) {
    if (node->isGroup() || includeComputers) {
        nodes.push_back(node);
    }
    if (!recursive) {
        return;
    }
    for (const auto& [key, child] : node->getChildren()) {
        collectNodesInto(child, recursive, includeComputers, nodes);
    }
}

}  // namespace

std::vector<std::shared_ptr<INode>> collectNodes(const std::shared_ptr<INode>& node, bool recursive,
                                                 bool includeComputers) {
    std::vector<std::shared_ptr<INode>> nodes;
    if (node) {
        collectNodesInto(node, recursive, includeComputers, nodes);
    }
    return nodes;
}
