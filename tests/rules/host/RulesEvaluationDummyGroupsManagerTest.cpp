/*
 * Checks a groups manager that knows a single computer and answers group and machine lookups with
 * it, taking group names and tags from the configuration. The fixture keeps the configuration
 * alive because the manager is given a plain pointer to it. An update replaces the lists in memory
 * and, on request, in the configuration, which the later tests check by rereading the settings and
 * by following the chain from a second thread during updates.
 */
#include "rules/host/RulesEvaluationDummyGroupsManager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing::NiceMock;
using testing::Return;

namespace {

// Walks upward from the node itself, so the computer's name comes first and its groups follow in
// their configured order.
std::vector<std::wstring> chainNames(std::shared_ptr<INode> node) {
    std::vector<std::wstring> names;
    forEachAncestor(std::move(node), [&](const std::shared_ptr<INode>& n) {
        names.push_back(n->getNodeInfo().name);
    });
    return names;
}

class RulesEvaluationDummyGroupsManagerTest : public testing::Test {
protected:
    RulesEvaluationDummyGroupsManagerTest() {
        ON_CALL(machineState, getMachineInfo())
            .WillByDefault(Return(MachineInfo{L"mac-01", NodeInfo::Uuid()}));
    }

    // Each call replaces the fixture's configuration, so a manager from an earlier call must not
    // be used after it.
    std::unique_ptr<RulesEvaluationDummyGroupsManager> makeManager(const std::string& mainText) {
        configuration = settings.make(mainText);
        return std::make_unique<RulesEvaluationDummyGroupsManager>(
            configuration.get(), &machineState,
            [] { return machine_data::OsVersion("14.2 23C64"); });
    }

    control_test::SettingsFiles settings;
    std::unique_ptr<ConfigurationManager> configuration;
    NiceMock<MockMachineStateManager> machineState;
};

TEST_F(RulesEvaluationDummyGroupsManagerTest, NothingConfiguredGivesALoneComputer) {
    auto manager = makeManager("[Agent]\n");

    EXPECT_THAT(chainNames(manager->getRoot()), ElementsAre(L"mac-01"));
    // No configured tags means an empty set, not an absent one; the two are told apart here.
    const auto tags = manager->getComputerTags(0);
    ASSERT_TRUE(tags.has_value());
    EXPECT_THAT(*tags, IsEmpty());
    EXPECT_EQ(manager->getComputerInfo(), ComputerInfo{});
    const auto data = manager->getMachineData(5);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->osVersion.text(), "14.2 23C64");
    EXPECT_EQ(data->osFamily, 1);
    EXPECT_EQ(data->osArchitecture, 1u);
    EXPECT_FALSE(data->osIsServer);
}

// The unmatched quote empties the tag list only. The well-formed group list in the same section is
// still read.
TEST_F(RulesEvaluationDummyGroupsManagerTest, ConfiguredListsAreReadAndBadOnesAreEmpty) {
    auto manager = makeManager(
        "[Agent]\nComputerGroups=\"Macs\",\"All\"\nComputerTags=\"Prod\",\"unmatched\n");

    EXPECT_EQ(manager->getComputerInfo(), (ComputerInfo{{"Macs", "All"}, {}}));
    EXPECT_THAT(chainNames(manager->getGroupById(42)), ElementsAre(L"mac-01", L"Macs", L"All"));
}

// Nodes are compared by identity, which works because no update replaces the chain in between.
// Ids, uuids and machine names that match nothing still give the computer, and the configured
// group does not count as a created one.
TEST_F(RulesEvaluationDummyGroupsManagerTest, EveryLookupLeadsToTheComputer) {
    auto manager = makeManager("[Agent]\nComputerGroups=\"Macs\"\n");
    const auto node = manager->getRoot();

    EXPECT_EQ(manager->getGroupById(7), node);
    EXPECT_EQ(manager->getGroupByUuid(NodeInfo::Uuid()), node);
    EXPECT_THAT(manager->getMachines(MachineInfo{L"other", {}}), ElementsAre(node));
    EXPECT_EQ(manager->getMachine(MachineInfo{L"other", {}}, StatusCheck), node);
    EXPECT_EQ(manager->getCreatedGroupsCount(), 0u);
}

// The configuration keeps spelling, order and duplicates as given, while memory holds a
// lower-cased, sorted set: "Prod", "prod", "Dev" become dev and prod.
TEST_F(RulesEvaluationDummyGroupsManagerTest, UpdatePersistsListsAndLowerCasesTags) {
    auto manager = makeManager("[Agent]\n");

    manager->update(ComputerInfo{{"Macs", "All"}, {"Prod", "prod", "Dev"}}, true);

    EXPECT_EQ(configuration->getString(L"Agent.ComputerGroups", L""), L"\"Macs\",\"All\"");
    EXPECT_EQ(configuration->getString(L"Agent.ComputerTags", L""), L"\"Prod\",\"prod\",\"Dev\"");
    EXPECT_THAT(chainNames(manager->getRoot()), ElementsAre(L"mac-01", L"Macs", L"All"));
    EXPECT_THAT(*manager->getComputerTags(0), ElementsAre(L"dev", L"prod"));
    EXPECT_EQ(manager->getComputerInfo(), (ComputerInfo{{"Macs", "All"}, {"dev", "prod"}}));

    // Without `persist` the configuration keeps what it had.
    manager->update(ComputerInfo{{"Other"}, {}}, false);
    EXPECT_EQ(configuration->getString(L"Agent.ComputerGroups", L""), L"\"Macs\",\"All\"");
}

// The names hold the characters a quoted, comma-separated list must escape (quote, comma,
// backslash) and a letter outside ASCII.
TEST_F(RulesEvaluationDummyGroupsManagerTest, PersistedNamesSurviveARestartUnchanged) {
    const ComputerInfo info{{"Team \"A\", west", "back\\slash", "Grüppe"}, {"x,y"}};
    makeManager("[Agent]\n")->update(info, true);
    // The new configuration below reads the settings before the assignment destroys the old one,
    // so the names have to be on disk by now.
    configuration->sync();

    configuration = std::make_unique<ConfigurationManager>(
        nullptr, ApplicationKind::Agent, settings.mainPath(), settings.policyPath(), nullptr);
    RulesEvaluationDummyGroupsManager reread(configuration.get(), &machineState,
                                             [] { return machine_data::OsVersion(); });
    EXPECT_EQ(reread.getComputerInfo(), info);
}

// Updates alternate between no groups and two, so a whole chain has one name or three. Two names
// would mean the reader saw a chain half replaced.
TEST_F(RulesEvaluationDummyGroupsManagerTest, ReadersDuringUpdatesAlwaysSeeAWholeChain) {
    auto manager = makeManager("[Agent]\n");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const auto names = chainNames(manager->getMachine(MachineInfo{}, NotConnected));
            EXPECT_TRUE(names.size() == 1 || names.size() == 3);
        }
    });
    for (int i = 0; i < 200; ++i) {
        manager->update(i % 2 ? ComputerInfo{{"a", "b"}, {"t"}} : ComputerInfo{}, false);
    }
    // The reader loops until this is set, so joining first would never return.
    stop = true;
    reader.join();
}

}  // namespace
