// Remote settings as they land in the policy file, read back with python's configparser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

using ::testing::IsSupersetOf;

std::string confTimestampOf(RemoteConfigurationClient& client) {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    client.addRequestFields(&serializer);
    serializer.endObject();
    const auto out = test_support::runPython(
        "import json, sys\nprint(json.load(sys.stdin)['confTimestamp'])\n", serializer.str());
    return out.empty() ? std::string() : out[0];
}

void applyRemote(RemoteConfigurationClient& client, const std::string& json) {
    const auto root = parseJsonText(json, true);
    client.handleResponse("remoteConf", root->asObject(), nullptr);
}

TEST(RemoteConfigurationClient, WritesThePolicyFileHonouringTheIgnoreList) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config =
        files.make("[Agent]\nIgnoreRemoteClientConfiguration=agent.blocked, Other.Key\n", &log);
    ASSERT_TRUE(config->setPolicyValue(L"Old.Key", L"1"));
    ASSERT_TRUE(config->setPolicyValue(L"Keep.Me", L"x"));
    const auto received = std::chrono::sys_days{std::chrono::December / 17 / 2026} +
                          std::chrono::hours(8) + std::chrono::seconds(5);
    RemoteConfigurationClient client(&log, config.get(), [&]() { return received; });
    EXPECT_TRUE(client.canHandle("remoteConf"));
    EXPECT_FALSE(client.canHandle("remoteconf"));
    EXPECT_EQ(confTimestampOf(client), "1970-01-01T00:00:00Z");

    // The server first tries to empty the ignore list, then sets a listed name again.
    applyRemote(client, R"({"Agent.IgnoreRemoteClientConfiguration": "Nothing.Here",
        "Agent.Blocked": "1", "Agent.BlockedMore": "2", "Other.Key": "3", "Old.Key": "",
        "NoDot": "", "Missing.Key": "", "Num.Key": 5, "Obj.Key": {}, "Null.Key": null,
        "Bool.Key": true})");
    applyRemote(client, R"({"AGENT.BLOCKED": "4"})");
    EXPECT_EQ(confTimestampOf(client), "2026-12-17T08:00:05Z");
    config->sync();

    const std::string policy = control_test::settingsInFile(files.policyPath());
    EXPECT_EQ(policy, "Agent.BlockedMore=2\nKeep.Me=x\nOther.Key=3\n");
    EXPECT_THAT(
        log.messages(),
        IsSupersetOf(
            {"Receiving remote configuration:", "Ignored Agent.IgnoreRemoteClientConfiguration",
             "Ignored Agent.Blocked", "Added Agent.BlockedMore = 2 (success)",
             "Added Other.Key = 3 (success)", "Removed Old.Key (success)", "Removed NoDot (failed)",
             "Removed Missing.Key (failed)", "Ignored AGENT.BLOCKED"}));
    for (const std::string& line : log.messages()) {
        for (const char* skipped : {"Num.Key", "Obj.Key", "Null.Key", "Bool.Key"}) {
            EXPECT_EQ(line.find(skipped), std::string::npos) << line;
        }
    }
}

}  // namespace
