#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/Node.h"

namespace {

NodeInfo computerInfo() {
    const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    return NodeInfo{L"host.example.local",
                    NodeInfo::Uuid(utils::uuidFromString(uuid.c_str(), uuid.size()))};
}

std::vector<std::wstring> chainNames(const std::shared_ptr<INode>& start) {
    std::vector<std::wstring> names;
    forEachAncestor(start, [&names](std::shared_ptr<INode> node) {
        names.push_back(node->getNodeInfo().name);
    });
    return names;
}

TEST(DummyNodeChain, GroupsRunFromTheComputerOutwards) {
    const auto computer = makeNodeFromNodeInfo(computerInfo(), {"Servers", "Z\xc3\xbcrich", "All"});
    EXPECT_EQ(chainNames(computer), (std::vector<std::wstring>{L"host.example.local", L"Servers",
                                                               L"Z\u00fcrich", L"All"}));
    EXPECT_EQ(computer->getNodeInfo(), computerInfo());
    EXPECT_EQ(computer->getId(), 0);
    EXPECT_FALSE(computer->isGroup());

    // Each node's parent and tenant root are the next node outwards; each group's only
    // child is the node below it, keyed as every node is.
    std::shared_ptr<INode> below = computer;
    for (auto node = computer->getParent(); node; node = node->getParent()) {
        EXPECT_EQ(below->getTenantRoot(), node);
        EXPECT_TRUE(node->getNodeInfo().uuid == NodeInfo::Uuid());
        const auto children = node->getChildren();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children.begin()->first, below->getKey());
        EXPECT_EQ(children.begin()->second, below);
        below = node;
    }
    EXPECT_FALSE(below->getTenantRoot());
    EXPECT_TRUE(computer->getChildren().empty());
}

TEST(DummyNodeChain, OuterNodesOutliveOnlyWhileTheComputerDoes) {
    auto computer = makeNodeFromNodeInfo(computerInfo(), {"Servers"});
    const std::weak_ptr<INode> group = computer->getParent();
    const auto held = group.lock();
    computer.reset();
    // The group no longer reports a child that is gone.
    EXPECT_TRUE(held->getChildren().empty());

    const auto alone = makeNodeFromNodeInfo(computerInfo(), {});
    EXPECT_FALSE(alone->getParent());
    EXPECT_FALSE(alone->getTenantRoot());
}

TEST(ForEachAncestor, RootOnceAndEmptyNever) {
    const auto root = std::make_shared<DummyNodeFromNodeInfo>(NodeInfo{L"All", {}});
    EXPECT_EQ(chainNames(root), std::vector<std::wstring>{L"All"});
    EXPECT_TRUE(chainNames(nullptr).empty());
}

// A child renamed after it was added and added again hangs under both keys; removing it must
// leave neither entry behind. Another node that merely shares a key is not that child.
TEST(NodeChildren, RemovingAChildErasesEveryEntryThatHoldsIt) {
    const auto office =
        std::make_shared<Node>(NodeInfo{L"Office", {}}, true, 1, 0, NodeInfo::Uuid());
    const auto pc = std::make_shared<Node>(NodeInfo{L"pc", {}}, false, 2, 0, NodeInfo::Uuid());
    const auto printer =
        std::make_shared<Node>(NodeInfo{L"printer", {}}, false, 3, 0, NodeInfo::Uuid());
    office->addChild(pc);
    office->addChild(printer);
    pc->setNodeInfo(NodeInfo{L"pc-2", {}});
    office->addChild(pc);
    ASSERT_EQ(office->getChildren().size(), 3u);

    const auto namesake =
        std::make_shared<Node>(NodeInfo{L"pc-2", {}}, false, 4, 0, NodeInfo::Uuid());
    office->removeChild(namesake);
    office->removeChild(nullptr);
    EXPECT_EQ(office->getChildren().size(), 3u);

    office->removeChild(pc);
    const INode::Children left = office->getChildren();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second, printer);
}

}  // namespace
