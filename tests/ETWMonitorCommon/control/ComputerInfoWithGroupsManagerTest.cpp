// The computer-information exchange of the control channel over the agent's real groups
// manager: what the server sends is persisted, and what the agent reports back is the
// manager's view of it.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/SmallStack.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

std::string requestOf(control_checker_subscribers::ComputerInfoUpdateHandler& handler) {
    JsonSerializer request(true, "");
    request.beginObject();
    handler.addRequestFields(&request);
    request.endObject();
    return request.str();
}

// The machine state of the computer mac-01.
struct Mac01State : testing::NiceMock<MockMachineStateManager> {
    Mac01State() {
        ON_CALL(*this, getMachineInfo())
            .WillByDefault(testing::Return(MachineInfo{L"mac-01", NodeInfo::Uuid()}));
    }
};

// The agent's groups manager behind the channel's handler.
class ComputerInfoWithGroupsManager : public testing::Test {
protected:
    control_test::SettingsFiles settings;
    std::unique_ptr<ConfigurationManager> configuration = settings.make("[Agent]\n");
    Mac01State machineState;
    RulesEvaluationDummyGroupsManager manager{configuration.get(), &machineState,
                                              [] { return machine_data::OsVersion(); }};
    RecordingReporting reporting;
    control_checker_subscribers::ComputerInfoUpdateHandler handler{&reporting, &manager};
};

TEST_F(ComputerInfoWithGroupsManager, ReceivedInfoIsPersistedAndReportedBack) {
    EXPECT_EQ(requestOf(handler), R"({"computerInfo": {"computerGroups": [],"computerTags": []}})");

    const auto reply = parseJsonText(
        R"({"computerGroups": ["Macs", "All"], "computerTags": ["Prod", "prod"]})", true);
    handler.handleResponse("computerInfo", reply->asObject(), nullptr);

    EXPECT_THAT(
        reporting.messages(),
        testing::ElementsAre("Received new computer info: Hierarchy/Tags Macs/All, Prod,prod"));
    EXPECT_EQ(configuration->getString(L"Agent.ComputerGroups", L""), L"\"Macs\",\"All\"");
    EXPECT_EQ(configuration->getString(L"Agent.ComputerTags", L""), L"\"Prod\",\"prod\"");
    EXPECT_EQ(requestOf(handler),
              R"({"computerInfo": {"computerGroups": ["Macs","All"],"computerTags": ["prod"]}})");
}

// The server may name as many groups as it likes; however long the list, taking it in and
// replacing it needs no more stack than a short one, and the rules then see the new groups.
TEST_F(ComputerInfoWithGroupsManager, AMillionGroupsFitOnASmallStack) {
    constexpr std::size_t kGroups = 1'000'000;
    std::string many = R"({"computerTags": [], "computerGroups": [)";
    for (std::size_t i = 0; i < kGroups; ++i) {
        many += (i == 0 ? "\"g" : ",\"g") + std::to_string(i % 100) + "\"";
    }
    many += "]}";
    std::size_t chainLength = 0;
    test_support::runOnSmallStack(256 * 1024, [&] {
        handler.handleResponse("computerInfo", parseJsonText(many, true)->asObject(), nullptr);
        forEachAncestor(manager.getMachine(MachineInfo{}, NotConnected),
                        [&](const std::shared_ptr<INode>&) { ++chainLength; });
        const auto few =
            parseJsonText(R"({"computerGroups": ["Macs", "All"], "computerTags": ["Prod"]})", true);
        handler.handleResponse("computerInfo", few->asObject(), nullptr);
    });
    EXPECT_EQ(chainLength, kGroups + 1);

    std::vector<std::wstring> chain;
    forEachAncestor(
        manager.getMachine(MachineInfo{}, NotConnected),
        [&](const std::shared_ptr<INode>& node) { chain.push_back(node->getNodeInfo().name); });
    EXPECT_THAT(chain, testing::ElementsAre(L"mac-01", L"Macs", L"All"));
    EXPECT_EQ(manager.getComputerInfo(), (ComputerInfo{{"Macs", "All"}, {"prod"}}));
    EXPECT_EQ(configuration->getString(L"Agent.ComputerGroups", L""), L"\"Macs\",\"All\"");
}

}  // namespace
