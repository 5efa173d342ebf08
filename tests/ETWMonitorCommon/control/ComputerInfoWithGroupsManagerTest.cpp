// The computer-information exchange of the control channel over the agent's real groups
// manager: what the server sends is persisted, and what the agent reports back is the
// manager's view of it.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

std::string requestOf(control_checker_subscribers::ComputerInfoUpdateHandler& handler) {
    JsonSerializer request(true, "");
    request.beginObject();
    handler.addRequestFields(&request);
    request.endObject();
    return request.str();
}

TEST(ComputerInfoWithGroupsManager, ReceivedInfoIsPersistedAndReportedBack) {
    control_test::SettingsFiles settings;
    auto configuration = settings.make("[Agent]\n");
    testing::NiceMock<MockMachineStateManager> machineState;
    ON_CALL(machineState, getMachineInfo())
        .WillByDefault(testing::Return(MachineInfo{L"mac-01", NodeInfo::Uuid()}));
    RulesEvaluationDummyGroupsManager manager(configuration.get(), &machineState,
                                              [] { return machine_data::OsVersion(); });
    RecordingReporting reporting;
    control_checker_subscribers::ComputerInfoUpdateHandler handler(&reporting, &manager);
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

}  // namespace
