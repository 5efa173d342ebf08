#pragma once
// Steps shared by the computer-group tests: distinct uuids, and a tree written as text so that a
// case states the whole tree it expects in one line.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/groups/INode.h"

namespace groups_test {

// The special groups' uuids in the form the nodes carry them.
inline const NodeInfo::Uuid kRootUuid(kRootGroupUuid);
inline const NodeInfo::Uuid kUnmanagedUuid(kUnmanagedGroupUuid);

inline NodeInfo::Uuid testUuid(std::uint64_t number) {
    return NodeInfo::Uuid(utils::uuidFromNumber(number, 0x42));
}

// "name[child,child]" with the children in name order, computers marked "*"; the root (its
// uuid) is "/". A node listed twice or more in the tree shows each time.
inline std::string treeText(const std::shared_ptr<INode>& node) {
    if (!node) {
        return "-";
    }
    std::string text = isRootGroupUuid(node->getNodeInfo().uuid)
                           ? std::string("/")
                           : utils::wideToUtf8(node->getNodeInfo().name);
    if (!node->isGroup()) {
        return text + "*";
    }
    std::vector<std::string> children;
    for (const auto& [key, child] : node->getChildren()) {
        children.push_back(treeText(child));
    }
    if (children.empty()) {
        return text;
    }
    std::sort(children.begin(), children.end());
    text += "[";
    for (std::size_t i = 0; i < children.size(); ++i) {
        text += (i == 0 ? "" : ",") + children[i];
    }
    return text + "]";
}

}  // namespace groups_test
