#include "server/groups/INode.h"

#include <utility>

void forEachAncestor(std::shared_ptr<INode> node,
                     const std::function<void(std::shared_ptr<INode>)>& visitor) {
    while (node) {
        auto parent = node->getParent();
        visitor(std::move(node));
        node = std::move(parent);
    }
}
