// The agent's telemetry client: storing and merging metrics by name, the document it
// collects (read by python3's json), its collectors' failures, the identifications of
// agent and server, and the dummy client.

#include "ETWMonitorCommon/telemetry/TelemetryClientAgent.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

using telemetry::Counter;
using telemetry::Value;

std::unique_ptr<telemetry::TelemetryClientAgent> makeAgentClient(
    IReporting* reporting = nullptr, const ConfigurationManager* configuration = nullptr) {
    return std::make_unique<telemetry::TelemetryClientAgent>(
        [] {
            return telemetry::TelemetryClientIdentification{ApplicationKind::Agent, "machine-1"};
        },
        configuration, reporting);
}

// Adds a counter under its name at every collection, and throws when told to; counts its
// destruction when given a counter.
class ScriptedCollector final : public telemetry::ITelemetryCollector {
public:
    ScriptedCollector(std::string metric, bool throws, int* calls, int* destructions = nullptr)
        : metric_(std::move(metric)), throws_(throws), calls_(calls), destructions_(destructions) {}
    ~ScriptedCollector() override {
        if (destructions_ != nullptr) {
            ++*destructions_;
        }
    }
    ScriptedCollector(const ScriptedCollector&) = delete;
    ScriptedCollector& operator=(const ScriptedCollector&) = delete;
    void collect(telemetry::ITelemetryClient& client) override {
        ++*calls_;
        client.addMetric(metric_, telemetry::MetricCounted());
        if (throws_) {
            throw std::runtime_error("disk gone");
        }
    }
    const char* name() const override { return "ScriptedCollector"; }

private:
    std::string metric_;
    bool throws_;
    int* calls_;
    int* destructions_;
};

// The document's members in order, one "name type value" line each (the header's values
// as python prints them).
std::vector<std::string> documentMembers(const std::string& document) {
    return test_support::runPython(
        "import json, sys\n"
        "doc = json.loads(sys.stdin.read())\n"
        "for k, v in doc.items():\n"
        "    if isinstance(v, dict):\n"
        "        print(k, v['type'], json.dumps(v['value'], sort_keys=True))\n"
        "    else:\n"
        "        print(k, v)\n",
        document);
}

TEST(TelemetryClientAgent, MergesValuesCountersAndKeepsOtherKindsUnderOneName) {
    const auto client = makeAgentClient();
    {
        auto first = std::make_unique<telemetry::MetricInt>(Value<long long>{1});
        client->addMetric("Agent/Value", *first);
        first.reset();  // the client keeps its own copy
    }
    client->addMetric("Agent/Value", telemetry::MetricInt(Value<long long>{7}));
    client->addMetric("Agent/Count", telemetry::MetricCounted());
    client->addMetric("Agent/Count", telemetry::MetricCounted(Counter<long long>{4}));
    // another kind under a held name changes nothing
    client->addMetric("Agent/Value", telemetry::MetricCounted(Counter<long long>{100}));
    client->addMetric("Agent/Gone", telemetry::MetricString(Value<std::string>{"x"}));
    EXPECT_EQ(client->metricsCount(), 3U);
    client->removeMetric("Agent/Gone");
    client->removeMetric("Agent/Never");
    EXPECT_EQ(client->metricsCount(), 2U);

    const std::vector<std::string> documents = client->collect(false);
    ASSERT_EQ(documents.size(), 1U);
    EXPECT_EQ(
        documentMembers(documents[0]),
        (std::vector<std::string>{
            "machineId machine-1", "buildVersion " + std::to_string(build_info::versionBuild()),
            "platform OSX", "Agent/Count MetricCounted 5", "Agent/Value MetricInt 7"}));
    // Kept without clearing; clear empties.
    EXPECT_EQ(client->metricsCount(), 2U);
    client->clear();
    EXPECT_EQ(client->metricsCount(), 0U);
}

TEST(TelemetryClientAgent, ClearingCollectionsLeaveTheHeaderOnlyDocument) {
    const auto client = makeAgentClient();
    client->addMetric("Agent/Sampled",
                      telemetry::MetricSampled(telemetry::Sample<long long>::observation(3, 24)));
    const auto first = client->collect(true);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(documentMembers(first[0]).back(),
              R"(Agent/Sampled MetricSampled {"avg": 3, "counter": 1, "max": 3, "min": 3, )"
              R"("outFields": 24, "sum": 3})");
    const std::vector<std::string> header{
        "machineId machine-1", "buildVersion " + std::to_string(build_info::versionBuild()),
        "platform OSX"};
    for (int round = 0; round < 2; ++round) {
        const auto again = client->collect(true);
        ASSERT_EQ(again.size(), 1U);
        EXPECT_EQ(documentMembers(again[0]), header);
    }
    EXPECT_FALSE(client->merge("{}"));
}

TEST(TelemetryClientAgent, AThrowingCollectorIsLoggedAndAskedAgainNextTime) {
    RecordingReporting reporting;
    const auto client = makeAgentClient(&reporting);
    int throwingCalls = 0;
    int laterCalls = 0;
    client->addCollector(
        std::make_unique<ScriptedCollector>("Agent/Thrower", true, &throwingCalls));
    client->addCollector(std::make_unique<ScriptedCollector>("Agent/Later", false, &laterCalls));
    client->collect(false);
    const auto documents = client->collect(false);
    EXPECT_EQ(throwingCalls, 2);
    EXPECT_EQ(laterCalls, 2);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              (std::vector<std::string>(
                  2, "TelemetryClient: Error while executing ScriptedCollector. disk gone")));
    // What it added before throwing stays.
    const auto members = documentMembers(documents.at(0));
    EXPECT_THAT(members, testing::Contains("Agent/Thrower MetricCounted 2"));
    EXPECT_THAT(members, testing::Contains("Agent/Later MetricCounted 2"));

    RecordingReporting quiet(ReportingLevelCritical);
    const auto quietClient = makeAgentClient(&quiet);
    quietClient->addCollector(std::make_unique<ScriptedCollector>("x", true, &throwingCalls));
    quietClient->collect(true);
    EXPECT_TRUE(quiet.messages().empty());
}

TEST(TelemetryClientAgent, TheIdentificationIsComputedOnceAndRetriedAfterAFailure) {
    int calls = 0;
    telemetry::TelemetryClientAgent client(
        [&calls] {
            if (++calls == 1) {
                throw std::runtime_error("not yet");
            }
            return telemetry::TelemetryClientIdentification{ApplicationKind::Agent, "late"};
        },
        nullptr, nullptr);
    EXPECT_THROW(client.collect(true), std::runtime_error);
    EXPECT_EQ(client.identification().machineId, "late");
    EXPECT_EQ(client.identification().machineId, "late");
    EXPECT_EQ(calls, 2);
}

TEST(TelemetryClientAgent, TestingEnvironmentFollowsTheUncommonConfiguration) {
    test_support::TempRoot root;
    std::filesystem::create_directories(root.bundle());
    const auto mainFile = root.bundle() / "hvconnector.ini";
    test_support::writeFile(mainFile, "[Common]\nDumpTelemetry=1\n");
    const ConfigurationManager uncommon(nullptr, ApplicationKind::Agent, mainFile.string());
    EXPECT_TRUE(makeAgentClient(nullptr, &uncommon)->isTestingEnvironment());
    test_support::writeFile(mainFile, "[Common]\nTelemetry=1\n");
    const ConfigurationManager common(nullptr, ApplicationKind::Agent, mainFile.string());
    EXPECT_FALSE(makeAgentClient(nullptr, &common)->isTestingEnvironment());
    EXPECT_FALSE(makeAgentClient()->isTestingEnvironment());
}

TEST(TelemetryIdentification, AgentIdIsTheMachineUuidOrTheManagementAgentsInstanceId) {
    const boost::uuids::uuid machine =
        boost::uuids::string_generator()("0F8FAD5B-D9CB-469F-A165-70867728950E");
    MockMachineStateManager machineState;
    EXPECT_CALL(machineState, getMachineInfo())
        .WillOnce(testing::Return(MachineInfo{L"mac", MachineInfo::Uuid(machine)}));
    const auto withManager = telemetry::makeAgentTelemetryIdentification(&machineState);
    EXPECT_EQ(withManager.application, ApplicationKind::Agent);
    EXPECT_EQ(withManager.machineId, "0f8fad5b-d9cb-469f-a165-70867728950e");

    test_support::TempRoot root;
    EXPECT_EQ(telemetry::makeAgentTelemetryIdentification(nullptr).machineId,
              "00000000-0000-0000-0000-000000000000");
    const auto config = root / "/Library/Application Support/com.norv.zoaadmin.agent/config.cfg";
    std::filesystem::create_directories(config.parent_path());
    test_support::writeFile(config, "ProductInstanceID=7C9E6679-7425-40DE-944B-E07FC1F90AE7\n");
    EXPECT_EQ(telemetry::makeAgentTelemetryIdentification(nullptr).machineId,
              "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

TEST(TelemetryIdentification, ServerIdIsTheHostNameDigestUnlessACloudServerNamesItself) {
    // The digest python3 makes of the UTF-32LE text; "abc" is 61 00 00 00 62 00 00 00 ...
    EXPECT_EQ(
        test_support::runPython("import hashlib, socket\n"
                                "for name in ['abc', 'h\\u00e9te-\\U0001F600', "
                                "socket.gethostname()]:\n"
                                "    print(hashlib.sha1(name.encode('utf-32-le')).hexdigest())\n",
                                ""),
        (std::vector<std::string>{hostNameTelemetryDigest(L"abc"),
                                  hostNameTelemetryDigest(L"h\u00e9te-\U0001F600"),
                                  makeTelemetryClientIdentification(nullptr).machineId}));

    test_support::TempRoot root;
    std::filesystem::create_directories(root.bundle());
    const auto mainFile = root.bundle() / "hvconnector.ini";
    const std::string hostDigest = makeTelemetryClientIdentification(nullptr).machineId;
    struct Case {
        const char* settings;
        std::string machineId;
    };
    const Case cases[] = {
        {"[Server]\nCloud=1\n[ZoaServer]\nHvUuid=Cloud-Server-7\n", "Cloud-Server-7"},
        {"[Server]\nCloud=1\n[ZoaServer]\nHvUuid=\n", ""},
        {"[Server]\nCloud=0\n[ZoaServer]\nHvUuid=Cloud-Server-7\n", hostDigest},
        {"[Server]\nCloud=1\n", hostDigest},
    };
    for (const Case& c : cases) {
        test_support::writeFile(mainFile, c.settings);
        const ConfigurationManager configuration(nullptr, ApplicationKind::Server,
                                                 mainFile.string());
        const auto id = makeTelemetryClientIdentification(&configuration);
        EXPECT_EQ(id.application, ApplicationKind::Server);
        EXPECT_EQ(id.machineId, c.machineId) << c.settings;
    }
    EXPECT_EQ(hostDigest.size(), 40U);
}

TEST(TelemetryClientDummy, RecordsAndCollectsNothing) {
    telemetry::TelemetryClientDummy dummy(ApplicationKind::Server);
    dummy.addMetric("Server/X", telemetry::MetricCounted());
    int calls = 0;
    std::unique_ptr<telemetry::ITelemetryCollector> collector =
        std::make_unique<ScriptedCollector>("Server/Y", false, &calls);
    dummy.addCollector(std::move(collector));
    EXPECT_NE(collector, nullptr);  // left with the caller
    EXPECT_EQ(dummy.metricsCount(), 0U);
    EXPECT_TRUE(dummy.collect(true).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(dummy.isTestingEnvironment());
    EXPECT_TRUE(dummy.merge("{}"));
    EXPECT_EQ(dummy.identification().application, ApplicationKind::Server);
    EXPECT_EQ(dummy.identification().machineId, "Dummy");
}

// A pointer to the collector's own class is handed over as one to the interface: the client
// that collects takes the collector, the one that does not leaves it with the caller.
TEST(TelemetryClientCollectors, APointerToADerivedCollectorChangesHandsOnce) {
    int calls = 0;
    int destructions = 0;
    {
        telemetry::TelemetryClientDummy dummy(ApplicationKind::Agent);
        auto collector =
            std::make_unique<ScriptedCollector>("Agent/Kept", false, &calls, &destructions);
        dummy.addCollector(std::move(collector));
        ASSERT_NE(collector, nullptr);
        EXPECT_EQ(destructions, 0);
        collector->collect(dummy);  // still the caller's to use
    }
    EXPECT_EQ(destructions, 1);

    {
        const auto client = makeAgentClient();
        auto collector =
            std::make_unique<ScriptedCollector>("Agent/Taken", false, &calls, &destructions);
        client->addCollector(std::move(collector));
        EXPECT_EQ(collector, nullptr);
        EXPECT_EQ(destructions, 1);
        const auto documents = client->collect(false);
        EXPECT_THAT(documentMembers(documents.at(0)),
                    testing::Contains("Agent/Taken MetricCounted 1"));
    }
    EXPECT_EQ(destructions, 2);
    EXPECT_EQ(calls, 2);
}

}  // namespace
