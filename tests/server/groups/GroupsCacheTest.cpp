// The node model as a groups cache builds it (keys, children, moves, tenant roots) and the
// cache's indexes.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/groups/GroupsCache.h"
#include "server/groups/GroupsTestSupport.h"
#include "server/groups/Node.h"
#include "support/LocaleGuard.h"

namespace {

using groups_test::testUuid;
using groups_test::treeText;

class GroupsCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<INode> group(const std::wstring& name, int id, int locationType = 0,
                                 NodeInfo::Uuid tenant = {}, NodeInfo::Uuid uuid = {}) {
        return cache_->addNode(NodeInfo{name, uuid}, true, id, locationType, tenant);
    }
    std::shared_ptr<INode> computer(const std::wstring& name, int id, NodeInfo::Uuid uuid = {}) {
        return cache_->addNode(NodeInfo{name, uuid}, false, id, 0, {});
    }

    std::unique_ptr<IGroupsCache> cache_ = createGroupsCache();
};

// Names the equality holds equal share a key and a name range; ASCII names keep the std::hash
// of their lower case. Under a UTF-8 locale the final sigma upper-cases to the capital sigma,
// which lower-cases to the other small sigma: a key of the C library's lower case alone
// would tell the two names apart, and ASCII folding would miss the umlaut.
TEST(NodeNameFold, EqualNamesShareKeyAndNameRange) {
    LocaleGuard locale("en_US.utf8");
    struct Case {
        std::wstring stored, asked;
        bool equal;
    };
    const Case cases[] = {
        {L"Host-A.example", L"host-a.EXAMPLE", true},
        {L"\u039f\u0394\u039f\u03a3", L"\u03bf\u03b4\u03bf\u03c2", true},
        {L"\u00c4rzte", L"\u00e4RZTE", true},
        {L"Stra\u00dfe", L"STRASSE", false},
        {L"pc1", L"pc1 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utils::wideToUtf8(c.stored) + " / " + utils::wideToUtf8(c.asked));
        const NodeInfo stored{c.stored, {}};
        const NodeInfo asked{c.asked, {}};
        ASSERT_EQ(stored == asked, c.equal);
        auto cache = createGroupsCache();
        const auto node = cache->addNode(stored, false, 1, 0, {});
        EXPECT_EQ(cache->find(asked), c.equal ? node : nullptr);
        EXPECT_EQ(cache->getAllByName(asked).size(), c.equal ? 1u : 0u);
        if (c.equal) {
            EXPECT_EQ(nodeKey(stored), nodeKey(asked));
        }
    }
    EXPECT_EQ(nodeKey(NodeInfo{L"Host-A", {}}), std::hash<std::wstring>()(L"host-a"));
    // With a uuid the name plays no part.
    EXPECT_EQ(nodeKey(NodeInfo{L"a", testUuid(1)}), nodeKey(NodeInfo{L"b", testUuid(1)}));
}

TEST_F(GroupsCacheTest, RenamesThatKeepTheIdentityKeepTheKey) {
    const auto plain = computer(L"desk-7", 1);
    const auto withUuid = computer(L"laptop", 2, testUuid(2));
    const auto plainKey = plain->getKey();
    const auto uuidKey = withUuid->getKey();
    cache_->updateNodeInfo(plain, NodeInfo{L"DESK-7", {}});
    cache_->updateNodeInfo(withUuid, NodeInfo{L"laptop-renamed", testUuid(2)});
    EXPECT_EQ(plain->getKey(), plainKey);
    EXPECT_EQ(withUuid->getKey(), uuidKey);
    EXPECT_EQ(cache_->find(NodeInfo{L"desk-7", {}}), plain);
    EXPECT_EQ(cache_->getAllByName(NodeInfo{L"laptop", {}}).size(), 0u);
    EXPECT_EQ(cache_->getByUuid(testUuid(2))->getNodeInfo().name, L"laptop-renamed");
}

// A second child of the same key is not added, and moving it away later must not take the
// first one out of the group with it.
TEST_F(GroupsCacheTest, SecondEqualChildStaysOutAndLeavesTheFirstInPlace) {
    const auto office = group(L"Office", 1);
    const auto lab = group(L"Lab", 2);
    const auto first = computer(L"pc", 3);
    const auto second = computer(L"PC", 4);
    cache_->setParent(office, first);
    cache_->setParent(office, second);
    const auto children = office->getChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children.begin()->second, first);

    cache_->setParent(lab, second);
    EXPECT_EQ(treeText(office), "Office[pc*]");
    EXPECT_EQ(treeText(lab), "Lab[PC*]");
}

// A node renamed while it hangs in a group sits there under its former key; a move must still
// take it out, or it would hang in two groups.
TEST_F(GroupsCacheTest, MoveAfterRenameLeavesTheFormerGroup) {
    const auto office = group(L"Office", 1);
    const auto lab = group(L"Lab", 2);
    const auto pc = computer(L"pc", 3);
    cache_->setParent(office, pc);
    cache_->updateNodeInfo(pc, NodeInfo{L"pc-2", {}});
    cache_->setParent(lab, pc);
    EXPECT_EQ(treeText(office), "Office");
    EXPECT_EQ(treeText(lab), "Lab[pc-2*]");
    EXPECT_EQ(pc->getParent(), lab);

    office->removeChild(pc);
    lab->removeChild(pc);
    EXPECT_EQ(treeText(lab), "Lab");
}

// With a tenant uuid, the topmost ancestor of that tenant wins over a nearer tenant location;
// without one, the nearest tenant location (3, 4 or 7), or none.
TEST_F(GroupsCacheTest, TenantRootWithAndWithoutTenantUuid) {
    const NodeInfo::Uuid tenant = testUuid(77);
    struct Case {
        const char* name;
        int topType, middleType, lowType;
        NodeInfo::Uuid middleTenant, lowTenant;
        const wchar_t* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"nearest tenant location", 7, 0, 4, {}, {}, L"low"},
        {"tenant location above", 3, 0, 0, {}, {}, L"top"},
        {"no tenant location", 0, 0, 0, {}, {}, nullptr},
        {"topmost of the tenant", 0, 0, 4, tenant, tenant, L"middle"},
        {"tenant from the low group only", 3, 0, 0, {}, tenant, L"low"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto top = group(L"top", ++id, c.topType);
        const auto middle = group(L"middle", ++id, c.middleType, c.middleTenant);
        const auto low = group(L"low", ++id, c.lowType, c.lowTenant);
        const auto pc = computer(L"pc", ++id);
        cache_->setParent(top, middle);
        cache_->setParent(middle, low);
        cache_->setParent(low, pc);
        const auto root = pc->getTenantRoot();
        if (c.expected == nullptr) {
            EXPECT_FALSE(root);
        } else {
            ASSERT_TRUE(root);
            EXPECT_EQ(root->getNodeInfo().name, c.expected);
        }
        EXPECT_EQ(low->getTenantRoot(), root);
    }
    EXPECT_EQ(cache_->getTenantRootByUuid(tenant)->getNodeInfo().name, L"low");
}

TEST_F(GroupsCacheTest, TenantIndexFollowsTenantChanges) {
    const NodeInfo::Uuid tenant = testUuid(5);
    const auto top = group(L"top", 1, 0, {}, testUuid(1));
    const auto sub = group(L"sub", 2, 0, {}, testUuid(2));
    cache_->setParent(top, sub);
    EXPECT_FALSE(cache_->getTenantRootByUuid(tenant));
    cache_->setTenantUuid(sub, tenant);
    EXPECT_EQ(cache_->getTenantRootByUuid(tenant), sub);
    cache_->setTenantUuid(top, tenant);
    EXPECT_EQ(cache_->getTenantRootByUuid(tenant), top);
    cache_->setTenantUuid(top, {});
    EXPECT_FALSE(cache_->getTenantRootByUuid(tenant));
    cache_->setTenantUuid(top, tenant);
    cache_->removeNode(top);
    EXPECT_FALSE(cache_->getTenantRootByUuid(tenant));
}

TEST_F(GroupsCacheTest, DuplicateIdAndUuidStayWithTheFirstNode) {
    const auto first = computer(L"one", 7, testUuid(7));
    const auto second = computer(L"two", 7, testUuid(7));
    EXPECT_EQ(cache_->getById(7), first);
    EXPECT_EQ(cache_->getByUuid(testUuid(7)), first);
    EXPECT_EQ(cache_->getAllByName(NodeInfo{L"two", {}}),
              std::vector<std::shared_ptr<INode>>{second});
    // Removing the second one leaves the first reachable.
    cache_->removeNode(second);
    EXPECT_EQ(cache_->getById(7), first);
    EXPECT_EQ(cache_->getByUuid(testUuid(7)), first);
    EXPECT_TRUE(cache_->getAllByName(NodeInfo{L"two", {}}).empty());
}

// find: the uuid first; else the first same-named node that has no uuid yet.
TEST_F(GroupsCacheTest, FindFallsBackToANameWithoutUuid) {
    const auto alpha = computer(L"alpha", 1);
    const auto beta = computer(L"beta", 2, testUuid(2));
    struct Case {
        NodeInfo asked;
        std::shared_ptr<INode> expected;
    };
    const Case cases[] = {
        {{L"ALPHA", testUuid(9)}, alpha},  {{L"Alpha", {}}, alpha},
        {{L"beta", testUuid(9)}, nullptr}, {{L"beta", {}}, nullptr},
        {{L"other", testUuid(2)}, beta},   {{L"", testUuid(3)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utils::wideToUtf8(formatNameWithUuid(c.asked, L':')));
        EXPECT_EQ(cache_->find(c.asked), c.expected);
    }
    EXPECT_FALSE(cache_->getByUuid({}));
}

TEST_F(GroupsCacheTest, ContainsNameOnlyOfNodesWithUuidAndInCase) {
    computer(L"plain", 1);
    computer(L"Named", 2, testUuid(2));
    EXPECT_TRUE(cache_->containsName(L"Named"));
    EXPECT_FALSE(cache_->containsName(L"named"));
    EXPECT_FALSE(cache_->containsName(L"plain"));
}

TEST_F(GroupsCacheTest, RemoveNodesNotInRemovesOnlyTheMissing) {
    computer(L"a", 1, testUuid(1));
    computer(L"b", 2);
    computer(L"c", 3);
    EXPECT_FALSE(cache_->removeNodesNotIn({1, 2, 3, 4}));
    EXPECT_TRUE(cache_->getById(3));
    EXPECT_TRUE(cache_->removeNodesNotIn({2}));
    EXPECT_FALSE(cache_->getById(1));
    EXPECT_FALSE(cache_->getByUuid(testUuid(1)));
    EXPECT_FALSE(cache_->find(NodeInfo{L"c", {}}));
    EXPECT_TRUE(cache_->getById(2));
}

TEST_F(GroupsCacheTest, CollectNodesInPreOrder) {
    const auto root = group(L"root", 1);
    const auto sub = group(L"sub", 2);
    cache_->setParent(root, sub);
    cache_->setParent(sub, computer(L"pc", 3));
    cache_->setParent(root, computer(L"srv", 4));
    const auto names = [](const std::vector<std::shared_ptr<INode>>& nodes) {
        std::multiset<std::wstring> out;
        for (const auto& node : nodes) {
            out.insert(node->getNodeInfo().name);
        }
        return out;
    };
    EXPECT_EQ(names(collectNodes(root, true, true)),
              (std::multiset<std::wstring>{L"root", L"sub", L"pc", L"srv"}));
    EXPECT_EQ(names(collectNodes(root, true, false)),
              (std::multiset<std::wstring>{L"root", L"sub"}));
    EXPECT_EQ(names(collectNodes(root, false, true)), (std::multiset<std::wstring>{L"root"}));
    const auto all = collectNodes(root, true, true);
    EXPECT_EQ(all.front(), root);
    // A group comes right before its own children.
    const auto at = std::find(all.begin(), all.end(), sub);
    ASSERT_NE(at + 1, all.end());
    EXPECT_EQ((*(at + 1))->getNodeInfo().name, L"pc");
    EXPECT_TRUE(isMachine(**(at + 1)));
    EXPECT_FALSE(isMachine(*sub));
}

}  // namespace
