/*
 * Checks how the machine properties (type, version, architecture, tags, server flag) are read
 * through a groups manager: a strict mock in the fixture's tests, the agent's own manager in the
 * last one. The context carries a computer node, setContext hands that node to the provider, and
 * reading a property makes the provider ask the manager by the node's id. An answer is kept for
 * that node object, through a reset and into a clone, while an absent answer is asked for again.
 * The expected call counts therefore carry as much of the contract as the printed lines do.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "rules/RulesTestSupport.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "rules/providers/EventClassBindings.h"
#include "rules/providers/ModuleProviderTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockGroupsManager.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace rules {
namespace {

using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using Lines = std::vector<std::string>;

// The raw record behind the expected lines: the capital S in the version shows that the text is
// lower-cased on reading, and the numbers 0 and 1 come out unchanged as SystemType and
// SystemArchitecture.
da::GroupMachineInfo serverMachine() {
    da::GroupMachineInfo info;
    info.osVersion = machine_data::OsVersion("10.0.20348 Server");
    info.osFamily = 0;
    info.osArchitecture = 1;
    info.osIsServer = true;
    return info;
}

class SystemInfoProviderTest : public ::testing::Test {
protected:
    // Must stay declared before provider: members are built in order, the provider's initializer
    // takes this address, and the reverse order of destruction keeps the mock alive longer than
    // the provider. Being strict, the mock fails a test on a call that has no expectation.
    StrictMock<MockGroupsManager> groups;
    std::unique_ptr<IPropertiesProvider> provider = createSystemInfoProvider(&groups);
    rules_test::FakeEvaluationContext context;

    // Rebinds without a reset, so consecutive calls also show that setContext alone moves the
    // provider to another node. The check is an EXPECT because a gtest ASSERT needs a function
    // returning void.
    Lines boundTo(const std::shared_ptr<INode>& node) {
        context.computer = node;
        EXPECT_TRUE(provider->setContext(context));
        return rules_test::printedProperties(*provider);
    }
};

// The node is passed in both scopes and the full list of event classes must come back each time:
// these properties depend on the computer, not on the kind of event or on the process scope.
TEST_F(SystemInfoProviderTest, AppliesToEveryClassAtEveryScopeWithoutAsking) {
    // Binding alone asks the manager nothing (the strict mock would fail).
    const auto node = std::make_shared<rules_test::GroupTreeNode>(L"Host", 4, nullptr);
    const Lines every = rules_test::allEventClassNames();
    EXPECT_EQ(rules_test::classesBound(*provider, false, node), every);
    EXPECT_EQ(rules_test::classesBound(*provider, true, node), every);
}

// The answers are tied to the node object and not to its id. Two objects with id 12 are read here,
// five reads in all, and each manager method is called exactly twice.
TEST_F(SystemInfoProviderTest, AsksOncePerNodeObject) {
    const auto node = std::make_shared<rules_test::GroupTreeNode>(L"Host", 12, nullptr);
    // One call per node object. A third would mean that the reset, the clone or a repeated binding
    // had dropped the kept record; a single one would mean that the renewed node was served the
    // old node's answers.
    EXPECT_CALL(groups, getMachineData(12)).Times(2).WillRepeatedly(Return(serverMachine()));
    EXPECT_CALL(groups, getComputerTags(12))
        .Times(2)
        .WillRepeatedly(Return(std::set<std::wstring>{L"prod", L"web"}));
    // The order of the lines is the order of the property ids, which the other tests pass as plain
    // numbers: 0 is SystemType, 1 SystemVersion, 2 SystemArchitecture, 3 Tags, 4 IsServer.
    const Lines expected{"SystemType: 0", R"(SystemVersion: "10.0.20348 server")",
                         "SystemArchitecture: 1", R"(Tags: {"prod", "web"})", "IsServer: true"};
    EXPECT_EQ(boundTo(node), expected);
    // Bound again with the same node, and cloned: the answers are kept.
    provider->resetContext();
    EXPECT_EQ(boundTo(node), expected);
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()), expected);
    // Another node object, though of the same id (the manager took new information).
    const auto renewed = std::make_shared<rules_test::GroupTreeNode>(L"Host", 12, nullptr);
    EXPECT_EQ(boundTo(renewed), expected);
    EXPECT_EQ(boundTo(renewed), expected);
}

// Separates "no answer" from "an answer that is empty". The record and the tags are asked for
// independently, so tags still answer for a machine that has no record.
TEST_F(SystemInfoProviderTest, WithoutARecordOnlyTagsAnswer) {
    // Four properties read the record (type, version, architecture, server flag), so one full
    // print with no record to keep makes four getMachineData calls.
    const auto node = std::make_shared<rules_test::GroupTreeNode>(L"Host", 3, nullptr);
    // An absent record is asked for again on every read; an empty tag set is a value.
    EXPECT_CALL(groups, getMachineData(3)).Times(4).WillRepeatedly(Return(std::nullopt));
    // WillOnce holds the provider to a single call: the empty set prints as {} and not as absent.
    EXPECT_CALL(groups, getComputerTags(3)).WillOnce(Return(std::set<std::wstring>{}));
    EXPECT_EQ(boundTo(node), (Lines{"SystemType: absent", "SystemVersion: absent",
                                    "SystemArchitecture: absent", "Tags: {}", "IsServer: absent"}));

    // Neither a record nor tags: nothing, and both asked for again.
    const auto other = std::make_shared<rules_test::GroupTreeNode>(L"Other", 5, nullptr);
    // Again one call for each of the four properties that read the record. The tags are asked for
    // twice, once by the full print and once by the single line read for property 3 below, because
    // an absent tag set is not kept.
    EXPECT_CALL(groups, getMachineData(5)).Times(4).WillRepeatedly(Return(std::nullopt));
    EXPECT_CALL(groups, getComputerTags(5)).Times(2).WillRepeatedly(Return(std::nullopt));
    const Lines nothing{"SystemType: absent", "SystemVersion: absent", "SystemArchitecture: absent",
                        "Tags: absent", "IsServer: absent"};
    EXPECT_EQ(boundTo(other), nothing);
    EXPECT_EQ(rules_test::printedPropertyLine(*provider, 3), "Tags: absent");

    // No node, or no manager: nothing is asked and nothing answers.
    EXPECT_EQ(boundTo(nullptr), nothing);
    // A provider may be created without a manager. Binding it still succeeds, and every property
    // is then absent, even for a node whose tags the mock did answer.
    const auto alone = createSystemInfoProvider(nullptr);
    context.computer = node;
    ASSERT_TRUE(alone->setContext(context));
    EXPECT_EQ(rules_test::printedProperties(*alone), nothing);
}

// Names are matched without regard to case and as a whole: "macosx" gives 1 but "mac" gives
// nothing, and "x86-64" is known while "x86_64" is not. Digits are not read as numbers either: "1"
// is no system type, and "64" counts only because it is itself a listed architecture name.
TEST_F(SystemInfoProviderTest, SymbolicValues) {
    rules_test::expectEnumValues(*provider, 0,
                                 {{L"macOs", 1},
                                  {L"MACOS", 1},
                                  {L"APPLE", 1},
                                  {L"Osx", 1},
                                  {L"macosx", 1},
                                  {L"win", 0},
                                  {L"Windows", 0},
                                  {L"linux", 2},
                                  {L"mac", std::nullopt},
                                  {L"1", std::nullopt},
                                  {L"", std::nullopt}});
    rules_test::expectEnumValues(*provider, 2,
                                 {{L"x86-64", 1},
                                  {L"AMD64", 1},
                                  {L"x64", 1},
                                  {L"64", 1},
                                  {L"32BIT", 0},
                                  {L"x86", 0},
                                  {L"arm64", std::nullopt},
                                  {L"x86_64", std::nullopt}});
    // Only properties 0 and 2 have symbolic names, so a name that one of them accepts is still
    // refused for the version (1) and for the server flag (4).
    std::int64_t value = -5;
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"Osx", value));
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(4, L"x64", value));
}

// The agent's own manager: the local machine, its version as the system lists it and the
// tags the server sent. A rule written with the build's spelling matches it.
TEST(SystemInfoProviderInTheAgent, DescribesTheLocalMachine) {
    // The settings, the configuration and the machine state are declared before groups, which
    // receives raw pointers to the last two, so they are destroyed after it.
    control_test::SettingsFiles settings;
    // Mixed case and unsorted on purpose: the tags are expected back lower-cased and in set order,
    // "finance" before "prod".
    const auto configuration = settings.make("[Agent]\nComputerTags=\"Prod\",\"Finance\"\n");
    NiceMock<MockMachineStateManager> machineState;
    ON_CALL(machineState, getMachineInfo())
        .WillByDefault(Return(MachineInfo{L"mac-01", NodeInfo::Uuid()}));
    // The version comes from the function passed here, so the expected text does not depend on the
    // machine that runs the test.
    RulesEvaluationDummyGroupsManager groups(configuration.get(), &machineState,
                                             [] { return machine_data::OsVersion("14.2 23C64"); });
    const auto provider = createSystemInfoProvider(&groups);
    rules_test::FakeEvaluationContext context;
    // The agent's manager supplies the computer node itself, under id 0. The binding is made at
    // process scope, which this provider accepts just like event scope.
    context.computer = groups.getGroupById(0);
    context.processScope = true;
    ASSERT_TRUE(provider->setContext(context));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"SystemType: 1", R"(SystemVersion: "14.2 23c64")", "SystemArchitecture: 1",
                     R"(Tags: {"finance", "prod"})", "IsServer: false"}));
    // The value is held as "14.2 23c64", so the pattern "23C64" can match its end only because the
    // pattern is lower-cased too.
    EXPECT_EQ((rules_test::comparedWithPattern<PT_CaseInsensitiveString, comparators::ends>(
                  *provider, 1, L"23C64", context)),
              EvaluationResult::True);
    // Starts at 0 so that the 1 checked at the end must have been written by the parse. The name
    // "x86-64" and the pattern "1" thus lead to the same architecture value.
    std::int64_t architecture = 0;
    ASSERT_TRUE(provider->typed<PT_Integer>().parseEnumValue(2, L"x86-64", architecture));
    EXPECT_EQ(
        (rules_test::comparedWithPattern<PT_Integer, comparators::is>(*provider, 2, L"1", context)),
        EvaluationResult::True);
    EXPECT_EQ(architecture, 1);
}

}  // namespace
}  // namespace rules
