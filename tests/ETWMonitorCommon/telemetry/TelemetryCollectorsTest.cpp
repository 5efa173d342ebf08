// The agent's collectors: the hardware collector's metrics and their order, its error
// counter when the hardware cannot be read, the cloud collector's running total, and the
// agent client the factory builds with both.

#include "ETWMonitorCommon/telemetry/TelemetryCollectors.h"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientAgent.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

// Keeps the order in which names were reported, besides the merged metrics.
class OrderedTelemetryClient final : public MockTelemetryClient {
public:
    using MockTelemetryClient::MockTelemetryClient;
    void addMetric(std::string_view name, const telemetry::MetricInterface& metric) override {
        names.emplace_back(name);
        MockTelemetryClient::addMetric(name, metric);
    }
    std::vector<std::string> names;
};

class CountingCloudClient final : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier>,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        return 0;
    }
    std::int64_t requestedModulesCount() override { return requested; }
    std::int64_t requested = 0;
};

HardwareInfo noHardware() {
    return {};
}

TEST(TelemetryHWCollector, ReportsTheVersionFirstThenTheHardwareUnderTheApplicationsKind) {
    OrderedTelemetryClient agent;
    telemetry::TelemetryHWCollector collector(
        nullptr, "3.0.5767.0", [] { return HardwareInfo("macOS 14.2.1", "x86_64", 16384); });
    EXPECT_STREQ(collector.name(), "TelemetryHWCollector");
    collector.collect(agent);
    EXPECT_EQ(agent.names, (std::vector<std::string>{"Agent/HV_Version", "Agent/System_Os",
                                                     "Agent/System_Hw", "Agent/System_Memory"}));
    EXPECT_EQ(agent.find<telemetry::Value<std::string>>("Agent/HV_Version")->value, "3.0.5767.0");
    EXPECT_EQ(agent.find<telemetry::Value<std::string>>("Agent/System_Os")->value, "macOS 14.2.1");
    EXPECT_EQ(agent.find<telemetry::Value<std::string>>("Agent/System_Hw")->value, "x86_64");
    EXPECT_EQ(agent.find<telemetry::Value<long long>>("Agent/System_Memory")->value, 16384);

    OrderedTelemetryClient server(ApplicationKind::Server);
    telemetry::TelemetryHWCollector(nullptr, "1.2").collect(server);
    ASSERT_FALSE(server.names.empty());
    EXPECT_EQ(server.names.front(), "Server/HV_Version");
}

TEST(TelemetryHWCollector, MissingHardwareCountsAnErrorPerCollection) {
    RecordingReporting reporting;
    MockTelemetryClient client;
    telemetry::TelemetryHWCollector collector(&reporting, "3.0", noHardware);
    collector.collect(client);
    collector.collect(client);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
              (std::vector<std::string>(2, "Error during hw telemetry collection")));
    std::lock_guard lock(client.mutex);
    ASSERT_EQ(client.metrics.size(), 2U);
    const auto* errors =
        dynamic_cast<const telemetry::MetricsCounted*>(client.metrics.at("Agent/Errors").get());
    ASSERT_NE(errors, nullptr);
    ASSERT_EQ(errors->entries().size(), 1U);
    EXPECT_EQ(errors->entries().at("Error during hw telemetry collection").count, 2);
    EXPECT_EQ(client.metrics.count("Agent/HV_Version"), 1U);
}

TEST(TelemetryCloudCollector, ReportsTheRunningTotalReplacingTheLastOne) {
    CountingCloudClient cloud;
    MockTelemetryClient client;
    telemetry::TelemetryCloudCollector collector(&cloud);
    EXPECT_STREQ(collector.name(), "TelemetryCloudCollector");
    cloud.requested = 7;
    collector.collect(client);
    cloud.requested = 9;
    collector.collect(client);
    EXPECT_EQ(client.find<telemetry::Value<long long>>("Agent/Cloud/Requests")->value, 9);
}

TEST(TelemetryClientAgentFactory, BuildsTheAgentClientWithBothCollectors) {
    test_support::TempRoot root;  // no management agent: the nil instance id
    CountingCloudClient cloud;
    cloud.requested = 12;
    const auto client = telemetry::createTelemetryClientAgent(nullptr, &cloud, nullptr, nullptr);
    const auto documents = client->collect(true);
    ASSERT_EQ(documents.size(), 1U);
    EXPECT_EQ(test_support::runPython("import json, sys\n"
                                      "doc = json.loads(sys.stdin.read())\n"
                                      "print(doc['machineId'])\n"
                                      "print(doc['Agent/HV_Version'])\n"
                                      "print(doc['Agent/Cloud/Requests'])\n"
                                      "print(doc['Agent/System_Memory']['type'])\n",
                                      documents[0]),
              (std::vector<std::string>{"00000000-0000-0000-0000-000000000000",
                                        "{'type': 'MetricString', 'value': '" +
                                            std::string(build_info::versionString()) + "'}",
                                        "{'type': 'MetricInt', 'value': 12}", "MetricInt"}));
}

}  // namespace
