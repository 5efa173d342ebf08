// The groups managers that keep their tree in memory: the trees they build from the
// configuration and from lists, and, on them, what every manager does: the merge of a new
// tree and the registration of computers that report in.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/groups/GroupsCache.h"
#include "server/groups/GroupsTestSupport.h"
#include "server/groups/InMemoryGroupsManagers.h"
#include "support/FakeEnvironment.h"
#include "support/MockGroupsManager.h"
#include "support/MockReporting.h"

namespace {

using groups_test::testUuid;
using groups_test::treeText;

using groups_test::kRootUuid;
using groups_test::kUnmanagedUuid;

struct TreeLists {
    std::vector<GroupListEntry> groups;
    std::vector<ComputerListEntry> computers;
};

// A manager over a cache of its own.
struct ListTree {
    explicit ListTree(const TreeLists& lists, IReporting* reporting = nullptr)
        : cache(createGroupsCache()),
          manager(createListGroupsManager(reporting, lists.groups, lists.computers, cache.get())) {}

    std::unique_ptr<IGroupsCache> cache;
    std::unique_ptr<IGroupsManager> manager;
};

struct MergeCase {
    const char* name;
    TreeLists current;
    TreeLists incoming;
    bool renameComputers;
    std::string expected;
};

class GroupsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(GroupsMerge, GivesTheIncomingTree) {
    const MergeCase& c = GetParam();
    ListTree current(c.current);
    ListTree incoming(c.incoming);
    current.manager->merge(*incoming.manager, c.renameComputers);
    EXPECT_EQ(treeText(current.manager->getRoot()), c.expected);
    // A second merge of the same tree changes nothing more.
    current.manager->merge(*incoming.manager, c.renameComputers);
    EXPECT_EQ(treeText(current.manager->getRoot()), c.expected);
}

const NodeInfo::Uuid kOffice = testUuid(1);
const NodeInfo::Uuid kTeam = testUuid(2);

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupsMerge,
    ::testing::Values(
        // The incoming tree puts Team under Office, which it lacks: Office is dissolved and
        // Team lands under the root.
        MergeCase{"MissingGroupDissolvesIntoTheRoot",
                  {{{L"Office", kOffice, {}, 0, {}}, {L"Team", kTeam, kOffice, 0, {}}},
                   {{L"pc1", testUuid(11), kTeam}}},
                  {{{L"Team", kTeam, kOffice, 0, {}}}, {{L"pc1", testUuid(11), kTeam}}},
                  false,
                  "/[Team[pc1*]]"},
        MergeCase{"MissingComputerGoesToUnmanaged",
                  {{{L"Office", kOffice, {}, 0, {}}}, {{L"pc1", testUuid(11), kOffice}}},
                  {{{L"Office", kOffice, {}, 0, {}}}, {}},
                  false,
                  "/[Office,Unmanaged[pc1*]]"},
        MergeCase{
            "UnmanagedIsNeverDissolved",
            {{{L"Unmanaged", kUnmanagedUuid, {}, 0, {}}}, {{L"pcX", testUuid(20), kUnmanagedUuid}}},
            {},
            false,
            "/[Unmanaged[pcX*]]"},
        MergeCase{"GroupsTakeTheIncomingNameComputersKeepTheirs",
                  {{{L"Office", kOffice, {}, 0, {}}}, {{L"old", testUuid(11), kOffice}}},
                  {{{L"Office 2", kOffice, {}, 0, {}}}, {{L"new", testUuid(11), kOffice}}},
                  false,
                  "/[Office 2[old*]]"},
        MergeCase{"RenamingComputersTakesTheirIncomingName",
                  {{{L"Office", kOffice, {}, 0, {}}}, {{L"old", testUuid(11), kOffice}}},
                  {{{L"Office", kOffice, {}, 0, {}}}, {{L"new", testUuid(11), kOffice}}},
                  true,
                  "/[Office[new*]]"},
        MergeCase{"ComputerWithoutUuidTakesTheIncomingLetterCase",
                  {{}, {{L"desk", {}, {}}}},
                  {{}, {{L"DESK", {}, {}}}},
                  false,
                  "/[DESK*]"},
        MergeCase{"NewNodesAppearWhereTheIncomingTreeHasThem",
                  {},
                  {{{L"Office", kOffice, {}, 0, {}}},
                   {{L"pc1", testUuid(11), kOffice}, {L"pc2", {}, {}}}},
                  false,
                  "/[Office[pc1*],pc2*]"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Location type 0 never overwrites a stored one; the tenant uuid always follows, also to nil.
TEST(GroupsMergeFields, LocationTypeAndTenantOfGroups) {
    const NodeInfo::Uuid tenant = testUuid(90);
    ListTree current(
        {{{L"Keep", testUuid(1), {}, 3, tenant}, {L"Take", testUuid(2), {}, 3, {}}}, {}});
    ListTree incoming(
        {{{L"Keep", testUuid(1), {}, 0, {}}, {L"Take", testUuid(2), {}, 4, tenant}}, {}});
    current.manager->merge(*incoming.manager, false);
    const auto keep = current.manager->getGroupByUuid(testUuid(1));
    const auto take = current.manager->getGroupByUuid(testUuid(2));
    EXPECT_EQ(keep->getLocationType(), 3);
    EXPECT_EQ(keep->getTenantUuid(), NodeInfo::Uuid());
    EXPECT_EQ(take->getLocationType(), 4);
    EXPECT_EQ(take->getTenantUuid(), tenant);
    EXPECT_EQ(current.cache->getTenantRootByUuid(tenant), take);
}

// The incoming root is the current root when it carries the root uuid (and lends it its name);
// with another uuid it is one more group under the current root.
TEST(GroupsMergeRoot, RootMatchedByUuidOnly) {
    for (const bool rootUuid : {true, false}) {
        SCOPED_TRACE(rootUuid);
        ListTree current({});
        auto sourceCache = createGroupsCache();
        const auto incomingRoot = sourceCache->addNode(
            NodeInfo{L"All computers", rootUuid ? kRootUuid : testUuid(5)}, true, 1, 0, {});
        sourceCache->setParent(incomingRoot,
                               sourceCache->addNode(NodeInfo{L"pc", testUuid(6)}, false, 2, 0, {}));
        ::testing::NiceMock<MockGroupsManager> source;
        ON_CALL(source, getRoot()).WillByDefault(::testing::Return(incomingRoot));
        const auto root = current.manager->getRoot();
        current.manager->merge(source, false);
        EXPECT_EQ(current.manager->getRoot(), root);
        if (rootUuid) {
            EXPECT_EQ(root->getNodeInfo().name, L"All computers");
            EXPECT_EQ(treeText(root), "/[pc*]");
        } else {
            EXPECT_EQ(root->getNodeInfo().name, L"");
            EXPECT_EQ(treeText(root), "/[All computers[pc*]]");
        }
    }
}

TEST(GroupsManagerMachines, GetMachinesRegistersAnUnknownNameOnceInUnmanaged) {
    ListTree tree({{}, {{L"dup", testUuid(1), {}}, {L"DUP", testUuid(2), {}}}});
    const auto before = tree.manager->getCreatedGroupsCount();
    EXPECT_EQ(tree.manager->getMachines(NodeInfo{L"dup", testUuid(3)}).size(), 2u);
    const auto first = tree.manager->getMachines(NodeInfo{L"new-a", testUuid(4)});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->getNodeInfo(), (NodeInfo{L"new-a", {}}));
    tree.manager->getMachines(NodeInfo{L"new-b", {}});
    EXPECT_EQ(tree.manager->getMachines(NodeInfo{L"NEW-A", {}}), first);
    // Two computers and, once, "Unmanaged".
    EXPECT_EQ(tree.manager->getCreatedGroupsCount(), before + 3);
    EXPECT_EQ(treeText(tree.manager->getRoot()), "/[DUP*,Unmanaged[new-a*,new-b*],dup*]");
}

TEST(GroupsManagerMachines, GetMachineAdoptsAUuidByNameAndRegistersDuplicates) {
    ::testing::NiceMock<MockReporting> reporting;
    ListTree tree({{}, {{L"plain", {}, {}}, {L"named", testUuid(1), {}}}}, &reporting);
    const auto plain = tree.cache->find(NodeInfo{L"plain", {}});
    const auto before = tree.manager->getCreatedGroupsCount();

    EXPECT_CALL(reporting, report(::testing::_, ::testing::HasSubstr("Duplicate"))).Times(0);
    EXPECT_EQ(tree.manager->getMachine(NodeInfo{L"plain", testUuid(2)}, EventsUpload), plain);
    EXPECT_EQ(plain->getNodeInfo().uuid, testUuid(2));
    EXPECT_EQ(tree.manager->getGroupByUuid(testUuid(2)), plain);
    EXPECT_EQ(tree.manager->getCreatedGroupsCount(), before);
    ::testing::Mock::VerifyAndClearExpectations(&reporting);

    EXPECT_CALL(reporting, report(ReportingLevelInfo, "Duplicate machines name: named"));
    const auto second = tree.manager->getMachine(NodeInfo{L"named", testUuid(3)}, StatusCheck);
    EXPECT_NE(second, tree.manager->getGroupByUuid(testUuid(1)));
    EXPECT_EQ(tree.manager->getGroupByUuid(testUuid(3)), second);
    EXPECT_EQ(treeText(tree.manager->getRoot()), "/[Unmanaged[named*],named*,plain*]");
    // Known again by its uuid; only a changed name is written.
    EXPECT_EQ(tree.manager->getMachine(NodeInfo{L"", testUuid(3)}, StatusCheck), second);
    EXPECT_EQ(second->getNodeInfo().name, L"named");
}

// Ids from 0 in creation order, the root where its entry stands; parents unknown or nil put
// a node under the root.
TEST(ListGroupsManager, IdsInListOrderAndParentsByUuid) {
    const struct {
        const char* name;
        bool rootEntry;
        std::vector<int> ids;  // A, root, B, pc1, pc2
    } cases[] = {{"root entry second", true, {0, 1, 2, 3, 4}},
                 {"no root entry", false, {0, 2, 1, 3, 4}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeLists lists;
        lists.groups.push_back({L"A", testUuid(1), testUuid(99), 0, {}});
        if (c.rootEntry) {
            lists.groups.push_back({L"ignored", kRootUuid, {}, 7, {}});
        }
        lists.groups.push_back({L"B", testUuid(2), testUuid(1), 0, {}});
        lists.groups.push_back({L"", {}, testUuid(1), 0, {}});
        lists.computers = {{L"pc1", testUuid(11), testUuid(2)}, {L"pc2", {}, {}}, {L"", {}, {}}};
        ListTree tree(lists);
        const auto root = tree.manager->getRoot();
        EXPECT_EQ(root->getNodeInfo(), rootGroupInfo());
        EXPECT_EQ(root->getLocationType(), c.rootEntry ? 7 : 0);
        const std::vector<int> ids{tree.cache->getByUuid(testUuid(1))->getId(), root->getId(),
                                   tree.cache->getByUuid(testUuid(2))->getId(),
                                   tree.cache->getByUuid(testUuid(11))->getId(),
                                   tree.cache->find(NodeInfo{L"pc2", {}})->getId()};
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(treeText(root), "/[A[B[pc1*]],pc2*]");
        EXPECT_EQ(tree.manager->getCreatedGroupsCount(), 5u);
    }
}

class VolatileGroupsManagerTest : public ::testing::Test {
protected:
    void section(const std::wstring& name, std::vector<std::wstring> entries) {
        environment_.sections[L"HV_" + name] = std::move(entries);
    }
    std::unique_ptr<IGroupsManager> make() {
        config_ = std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Server,
                                                         std::nullopt, std::nullopt, &environment_);
        return createVolatileGroupsManager(nullptr, *config_, cache_.get());
    }
    std::string errorOf() {
        try {
            make();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> config_;
    std::unique_ptr<IGroupsCache> cache_ = createGroupsCache();
};

TEST_F(VolatileGroupsManagerTest, EmptySectionGivesTheRootAlone) {
    const auto manager = make();
    const auto root = manager->getRoot();
    EXPECT_EQ(root->getNodeInfo(), rootGroupInfo());
    EXPECT_EQ(root->getNodeInfo().name, L"");
    EXPECT_EQ(root->getId(), 1);
    EXPECT_TRUE(root->getChildren().empty());
}

TEST_F(VolatileGroupsManagerTest, TopGroupBecomesTheRootWithItsSection) {
    section(L"MockGroups", {L"1=Servers:6ba7b810-9dad-11d1-80b4-00c04fd430c8,,1,4"});
    section(L"Group-1", {L"7=db01:6ba7b811-9dad-11d1-80b4-00c04fd430c8,0,0",
                         L"8=Web:6ba7b812-9dad-11d1-80b4-00c04fd430c8,1,3"});
    section(L"Group-8", {L"1=web01:6ba7b813-9dad-11d1-80b4-00c04fd430c8,0,0"});
    const auto manager = make();
    const auto root = manager->getRoot();
    EXPECT_EQ(root->getNodeInfo().name, L"Servers");
    EXPECT_EQ(root->getLocationType(), 4);
    EXPECT_EQ(root->getId(), 1);
    EXPECT_EQ(treeText(root), "Servers[Web[web01*],db01*]");
    EXPECT_EQ(cache_->getAllByName(NodeInfo{L"db01", {}}).at(0)->getId(), 2);
    EXPECT_EQ(cache_->getAllByName(NodeInfo{L"web01", {}}).at(0)->getId(), 4);
}

TEST_F(VolatileGroupsManagerTest, MalformedEntriesStopTheConstruction) {
    const struct {
        const char* name;
        std::vector<std::wstring> entries;
        std::string error;
    } cases[] = {
        {"no uuid", {L"1=host,0,0"}, "Wrong machine name syntax"},
        {"no name", {L"1=:6ba7b810-9dad-11d1-80b4-00c04fd430c8,0,0"}, "Wrong machine name syntax"},
        {"two fields",
         {L"1=host:6ba7b810-9dad-11d1-80b4-00c04fd430c8,0"},
         "Wrong machine name syntax"},
        {"same uuid twice",
         {L"1=a:6ba7b810-9dad-11d1-80b4-00c04fd430c8,0,0",
          L"2=b:6ba7b810-9dad-11d1-80b4-00c04fd430c8,0,0"},
         "Group b:6ba7b810-9dad-11d1-80b4-00c04fd430c8 already exist"},
        {"key not a number", {L"x=a:6ba7b810-9dad-11d1-80b4-00c04fd430c8,0,0"}, "stoi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = createGroupsCache();
        section(L"MockGroups", c.entries);
        EXPECT_EQ(errorOf(), c.error);
    }
}

}  // namespace
