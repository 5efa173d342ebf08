// The server's telemetry client: the header of its messages, the user advancement level read
// by name or number, payloads of agents merged apart per agent, and one message per metric
// record. Every message is read by python3's json.

#include "ETWMonitorCommon/telemetry/server/TelemetryClientVantor.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/telemetry/channels/ChannelTestSupport.h"
#include "ETWMonitorCommon/telemetry/server/ServerTelemetryTestSupport.h"
#include "support/MockReporting.h"

namespace {

using server_telemetry_test::canonicalJson;
using telemetry::Value;

// Fixture that builds the client and the header text expected of it. Most tests compare in
// canonical form, with sorted members and no blanks, and check the real member order separately on
// the raw message.
class TelemetryClientVantorTest : public ::testing::Test {
protected:
    std::unique_ptr<telemetry::TelemetryClientVantor> makeClient(
        const std::map<std::string, std::string>& values = {}, EDbmsType dbms = EDbmsType::MySql) {
        // The client gets a plain pointer to configuration_, and this line replaces the object
        // behind it, so a client from an earlier call must be gone before the next one is made.
        // Settings from earlier calls remain in settings_ and apply again.
        configuration_ = server_telemetry_test::configureServer(settings_, values);
        return std::make_unique<telemetry::TelemetryClientVantor>(
            [] {
                return telemetry::TelemetryClientIdentification{ApplicationKind::Server, "srv-1"};
            },
            configuration_.get(), &reporting_, dbms);
    }

    // The header members every message of a default client carries, sorted, before "}".
    static std::string header(const std::string& extra = "", const char* dbms = "MySQL",
                              const char* level = "IT Admin") {
        // The members stand in sorted order to match the canonical form. `extra` fits between
        // "dbms" and "machineId", which is where "isCloud" sorts, and has to bring its own
        // trailing comma.
        return fmt::format(
            R"("buildVersion":{},"dbms":"{}",{}"machineId":"srv-1","platform":"OSX",)"
            R"("userAdvancementLevel":"{}")",
            build_info::versionBuild(), dbms, extra, level);
    }

    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting reporting_;
};

TEST_F(TelemetryClientVantorTest, HeaderDescribesTheInstallationWithCloudOnlyWhenTrue) {
    {
        // The block ends this client's life before makeClient replaces the configuration for the
        // cloud case.
        const auto client = makeClient();
        client->addMetric("Server/A", telemetry::MetricInt(Value<long long>{5}));
        const std::vector<std::string> messages = client->collect(false);
        ASSERT_EQ(messages.size(), 1U);
        // "Msg" comes first here only because sorting puts capital letters before small ones; in
        // the message itself it is last, as the next check shows.
        EXPECT_EQ(canonicalJson(messages),
                  std::vector<std::string>{R"({"Msg":{"Server/A":5},)" + header() + "}"});
        EXPECT_EQ(channel_test::memberOrder(messages[0]),
                  (std::vector<std::string>{"machineId", "buildVersion", "platform", "dbms",
                                            "userAdvancementLevel", "Msg"}));
        // Line mode without indentation.
        EXPECT_THAT(messages[0], ::testing::HasSubstr("\r\n\"buildVersion\""));
    }
    // Besides the cloud switch, the other database type is used, so one message covers both the
    // extra member and the second "dbms" text.
    const auto cloud = makeClient({{"Server.Cloud", "1"}}, EDbmsType::MsSql);
    cloud->addMetric("Server/A", telemetry::MetricInt(Value<long long>{5}));
    const std::vector<std::string> messages = cloud->collect(false);
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(canonicalJson(messages),
              std::vector<std::string>{R"({"Msg":{"Server/A":5},)" +
                                       header(R"("isCloud":1,)", "SQLServer") + "}"});
    // "isCloud" is written between "platform" and "dbms". In the default client above it is
    // missing altogether rather than given as 0.
    EXPECT_EQ(channel_test::memberOrder(messages[0]),
              (std::vector<std::string>{"machineId", "buildVersion", "platform", "isCloud", "dbms",
                                        "userAdvancementLevel", "Msg"}));
}

TEST_F(TelemetryClientVantorTest, UserAdvancementLevelByNameInAnyCaseOrByItsNumber) {
    struct Case {
        const char* setting;  // null: absent
        const char* text;
    };
    // A known name matches in any case and a known number works in its place. An unknown number
    // such as 7, an unknown name and a missing setting all end at the same default.
    const Case cases[] = {
        {"securityadmin", "Security Admin"},
        {"1", "Security Admin"},
        {"SECURITYOPERATIONCENTER", "Security Operation Center"},
        {"2", "Security Operation Center"},
        {"7", "IT Admin"},
        {"Janitor", "IT Admin"},
        {nullptr, "IT Admin"},
    };
    for (const Case& c : cases) {
        // Fresh settings per case, since a level set by an earlier case would otherwise still be
        // there in the one that needs it absent.
        upload_test::UploadSettings settings;
        if (c.setting != nullptr) {
            settings.set("Server.UserAdvancementLevel", c.setting);
        }
        const auto configuration = settings.make();
        // No reporting is passed, so falling back to the default level must work without a log to
        // write to.
        telemetry::TelemetryClientVantor client(
            [] {
                return telemetry::TelemetryClientIdentification{ApplicationKind::Server, "s"};
            },
            configuration.get(), nullptr, EDbmsType::MySql);
        client.addMetric("Server/A", telemetry::MetricInt(Value<long long>{1}));
        const std::vector<std::string> lines = test_support::runPython(
            "import json, sys\nprint(json.loads(sys.stdin.read())['userAdvancementLevel'])\n",
            client.collect(false).at(0));
        EXPECT_EQ(lines, std::vector<std::string>{c.text}) << (c.setting ? c.setting : "absent");
    }
}

TEST_F(TelemetryClientVantorTest, MergeSortsPayloadsToTheServerOrAnAgent) {
    struct Case {
        // `own` counts the metrics stored for the server itself, `agents` the separate agent
        // entries. Both are checked besides the result, because a failed merge may still have
        // stored something.
        const char* payload;
        bool result;
        std::size_t own;
        std::size_t agents;
    };
    // A payload counts as an agent's only if it has both header members. Known header members such
    // as "debug" or "isCloud" are skipped and not taken for metrics, and the type name matches in
    // any case. A bad member costs the payload its success but not its other members, whereas a
    // header value of the wrong kind rejects everything.
    const Case cases[] = {
        // No "machineId" or no "buildVersion": the server's own metrics.
        {R"({"buildVersion": 7, "A": {"type": "MetricInt", "value": 5}})", true, 1, 0},
        {R"({"machineId": "m", "A": {"type": "MetricInt", "value": 5}})", true, 1, 0},
        // A header alone is no agent entry.
        {R"({"machineId": "m", "buildVersion": 7, "platform": "OSX"})", true, 0, 0},
        {R"({"machineId": "m", "buildVersion": 7, "debug": 1, "isCloud": 1,
             "userAdvancementLevel": "x", "A": {"type": "metricint", "value": 2}})",
         true, 0, 1},
        // Three members.
        {R"({"machineId": "m", "buildVersion": 7, "A": {"type": "MetricInt", "value": 5, "x": 1}})",
         false, 0, 0},
        // An unknown type fails its member; the other one is stored.
        {R"({"machineId": "m", "buildVersion": 7, "A": {"type": "NoSuchMetric", "value": 5},
             "B": {"type": "MetricInt", "value": 2}})",
         false, 0, 1},
        {R"({"machineId": "m", "buildVersion": 7, "A": {"type": "DetectionMetrics", "value": {}}})",
         false, 0, 0},
        {R"({"machineId": "m", "buildVersion": 7, "A": {"type": "MetricInt", "value": "five"}})",
         false, 0, 0},
        {R"({"machineId": "m", "buildVersion": 7, "A": {"type": 3, "value": 5}})", false, 0, 0},
        {R"({"machineId": "m", "buildVersion": 7, "A": 5})", false, 0, 0},
        // Header of the wrong kinds, no JSON, no object: nothing merged.
        {R"({"machineId": 5, "buildVersion": 7, "A": {"type": "MetricInt", "value": 5}})", false, 0,
         0},
        {R"({"machineId": "m", "buildVersion": "7", "A": {"type": "MetricInt", "value": 5}})",
         false, 0, 0},
        {"not json", false, 0, 0},
        {"[1, 2]", false, 0, 0},
    };
    for (const Case& c : cases) {
        // A new client for every payload keeps the two counts from adding up across cases.
        const auto client = makeClient();
        EXPECT_EQ(client->merge(c.payload), c.result) << c.payload;
        EXPECT_EQ(client->metricsCount(), c.own) << c.payload;
        EXPECT_EQ(client->agentCount(), c.agents) << c.payload;
    }
}

TEST_F(TelemetryClientVantorTest, AgentPayloadsAddUpPerAgentAndGiveOneMessageEach) {
    const auto client = makeClient();
    // Doubled braces are fmt's way of writing a literal one. The metric is a counter, so merging
    // adds the values up.
    const auto payload = [](const char* machine, int count) {
        return fmt::format(R"({{"machineId": "{}", "buildVersion": 7,
                               "Agent/Hits": {{"type": "MetricCounted", "value": {}}}}})",
                           machine, count);
    };
    // The first two payloads share machine and build and end in one entry with 2 + 3 = 5; m2 keeps
    // its own 4.
    ASSERT_TRUE(client->merge(payload("m1", 2)));
    ASSERT_TRUE(client->merge(payload("m1", 3)));
    ASSERT_TRUE(client->merge(payload("m2", 4)));
    EXPECT_EQ(client->agentCount(), 2U);
    // Metrics of agents do not count as the server's own, even though one client holds both.
    EXPECT_EQ(client->metricsCount(), 0U);

    const std::vector<std::string> first = client->collect(false);
    std::vector<std::string> messages = canonicalJson(first);
    // The order of the agents is not something to rely on, so the messages are sorted. They first
    // differ in the count, 4 before 5.
    std::sort(messages.begin(), messages.end());  // m2's count sorts first
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  R"({"Msg":{"Agent/Hits":4},"agentBuildVersion":7,"agentMachineId":"m2",)" +
                      header() + "}",
                  R"({"Msg":{"Agent/Hits":5},"agentBuildVersion":7,"agentMachineId":"m1",)" +
                      header() + "}",
              }));
    // The agent's identity follows the server's header and comes before "Msg". The plain
    // "machineId" and "buildVersion" remain those of the server.
    EXPECT_EQ(channel_test::memberOrder(first[0]),
              (std::vector<std::string>{"machineId", "buildVersion", "platform", "dbms",
                                        "userAdvancementLevel", "agentMachineId",
                                        "agentBuildVersion", "Msg"}));
    // collect(false) leaves the data in place, so a repeat gives the same messages. collect(true)
    // returns them once more and then empties the client, agents included.
    EXPECT_EQ(client->collect(false), first);
    EXPECT_EQ(client->collect(true), first);
    EXPECT_EQ(client->agentCount(), 0U);
    EXPECT_TRUE(client->collect(false).empty());

    // A new build of the same machine is an agent of its own.
    ASSERT_TRUE(client->merge(payload("m1", 1)));
    // Machine and build together identify an agent: m1 with build 7 and m1 with build 8 make two
    // entries.
    ASSERT_TRUE(client->merge(
        R"({"machineId": "m1", "buildVersion": 8, "X": {"type": "MetricInt", "value": 1}})"));
    EXPECT_EQ(client->agentCount(), 2U);
}

TEST_F(TelemetryClientVantorTest, KeyedMetricGivesOneMessagePerKeyWithTheSameHeader) {
    const auto client = makeClient();
    for (const char* key : {"a", "b", "c"}) {
        // All three keys go into one metric under the same name, which is why three messages come
        // out of a single metric.
        client->addMetric("Server/Keyed", telemetry::MetricsInt(key, Value<long long>{1}));
    }
    std::vector<std::string> messages = canonicalJson(client->collect(true));
    // The keys may come out in any order; sorting lets message i be matched with the i-th letter
    // below.
    std::sort(messages.begin(), messages.end());
    ASSERT_EQ(messages.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        // "abc"[i] picks the key of this message. A keyed record is written as an object with "id"
        // and "value", unlike the bare number of a plain metric.
        EXPECT_EQ(messages[i],
                  fmt::format(R"({{"Msg":{{"Server/Keyed":{{"id":"{}","value":1}}}},)", "abc"[i]) +
                      header() + "}");
    }
    // collect(true) has also removed the keyed metric, not just its entries.
    EXPECT_EQ(client->metricsCount(), 0U);
}

}  // namespace
