// Remote settings as they land in the policy file, read back with python's configparser.

#include <map>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "certificates/CredentialsStore.h"
#include "support/MemoryCredentialsStore.h"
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
    EXPECT_EQ(policy, "Agent.BlockedMore=2\nKeep.Me=x\n");
    EXPECT_THAT(
        log.messages(),
        IsSupersetOf(
            {"Receiving remote configuration:", "Ignored Agent.IgnoreRemoteClientConfiguration",
             "Ignored Agent.Blocked", "Added Agent.BlockedMore = 2 (success)", "Ignored Other.Key",
             "Removed Old.Key (success)", "Refused malformed name NoDot",
             "Removed Missing.Key (failed)", "Ignored AGENT.BLOCKED"}));
    for (const std::string& line : log.messages()) {
        for (const char* skipped : {"Num.Key", "Obj.Key", "Null.Key", "Bool.Key"}) {
            EXPECT_EQ(line.find(skipped), std::string::npos) << line;
        }
    }
}

// A reply that tries to write lines of its own into the policy file: the protection must hold
// at the next start, and the file must stay readable and keep taking later changes.
TEST(RemoteConfigurationClient, ReplyCannotWriteLinesOfItsOwn) {
    control_test::SettingsFiles files;
    const std::string mainText = "[Agent]\nIgnoreRemoteClientConfiguration=Agent.Secret\n";
    RecordingReporting log;
    auto config = files.make(mainText, &log);
    RemoteConfigurationClient client(&log, config.get());
    applyRemote(client, R"({"Agent.A": "1\n[Agent]\nIgnoreRemoteClientConfiguration=\n",
        "Agent.B": "1\r\nSecret=2", "Agent.C": "x\u0000y",
        "Agent.IgnoreRemoteClientConfiguration ": "none",
        " Agent.IgnoreRemoteClientConfiguration": "none", "Agent. Secret": "2",
        "agent.secret": "3", "Agent.Deeper.Key": "4", "Agent.K=ey": "5", "[Agent].Key": "6",
        "Agent.\nKey": "9", "Agent.Fine": "7"})");
    config->sync();
    applyRemote(client, R"({"Agent.Later": "8"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "Agent.Fine=7\nAgent.Later=8\n");

    config = files.make(mainText, &log);
    EXPECT_EQ(config->getString(L"Agent.IgnoreRemoteClientConfiguration", L""), L"Agent.Secret");
    EXPECT_EQ(config->getString(L"Agent.Secret", L"<absent>"), L"<absent>");
    EXPECT_EQ(config->getString(L"Agent.Later", L""), L"8");
    // Every setting of the reply is one log line, whatever its name and value hold.
    EXPECT_THAT(
        log.messages(),
        IsSupersetOf({R"(Added Agent.A = 1\n[Agent]\nIgnoreRemoteClientConfiguration=\n (failed))",
                      R"(Added Agent.B = 1\r\nSecret=2 (failed))",
                      R"(Added Agent.C = x\x00y (failed))", R"(Refused malformed name Agent.\nKey)",
                      "Refused malformed name Agent.Deeper.Key", "Ignored agent.secret"}));
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

// A pushed proxy account lands in the credentials store, never in the policy file or the log;
// the clear-text copy an older version wrote there goes.
TEST(RemoteConfigurationClient, PushedCredentialsGoToTheStore) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    auto config = files.make("[Proxy]\nUser=alice\n", &log);
    ASSERT_TRUE(config->setPolicyValue(L"Proxy.Password", L"old-clear-text"));
    config->sync();
    auto store = std::make_shared<MemoryCredentialsStore>();
    RemoteConfigurationClient client(&log, config.get(), nullptr, store);
    applyRemote(client, R"({"Proxy.Password": "s3cret", "Proxy.Enabled": "1",
        "Agent.AgentCertificateForServerConnectionPassword": "p12-secret"})");
    config->sync();

    const std::string policyText = test_support::readFile(files.policyPath());
    EXPECT_EQ(policyText.find("secret"), std::string::npos);
    EXPECT_EQ(policyText.find("clear-text"), std::string::npos);
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "Proxy.Enabled=1\n");
    using Item = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(store->items[credential_kind::kProxyNorvServices],
              (Item{std::string("alice"), std::string("s3cret")}));
    EXPECT_EQ(store->items[credential_kind::kAgentCertificatePassword],
              (Item{std::nullopt, std::string("p12-secret")}));
    EXPECT_THAT(log.messages(), IsSupersetOf({"Added Proxy.Password = ******** (success)"}));
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

}  // namespace
