// The agent's channel stack as the dump settings choose it, and the pair it gets with
// telemetry off. The dump file is read back by python3's json.

#include "ETWMonitorCommon/telemetry/channels/AgentTelemetry.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "ETWMonitorCommon/telemetry/channels/ChannelTestSupport.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannelPeriodic.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"

namespace {

const std::string kAgentDocument = R"({"machineId":"m","Agent/HV_Version":{"type":"string"}})";

class AgentTelemetryTest : public ::testing::Test {
protected:
    std::unique_ptr<ConfigurationManager> configure(
        const std::map<std::string, std::string>& values) {
        for (const auto& [path, value] : values) {
            settings_.set(path, value);
        }
        return settings_.make();
    }
    std::filesystem::path dumpFile() const { return settings_.folder() / "dump.log"; }

    upload_test::UploadSettings settings_;
    RecordingReporting reporting_;
    channel_test::ChannelRecord network_;
};

// What reaches the dump file and the wrapped (network) channel for each setting.
TEST_F(AgentTelemetryTest, DumpSettingChoosesTheStack) {
    struct Case {
        std::string kind;
        bool dumped, sent;
    };
    const Case cases[] = {
        {"", false, true},           {"Disabled", false, true}, {"dumponly", true, false},
        {"DUMPONLY", true, false},   {"2", true, false},        {"2 ", true, false},
        {"DumpAndSend", true, true}, {"1", true, true},         {"3", false, true},
        {"dump", false, true},       {"-1", false, true},       {"99999999999", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Common.DumpTelemetry=" + c.kind);
        std::filesystem::remove(dumpFile());
        network_.documents.clear();
        const auto configuration =
            configure({{"Common.DumpTelemetry", c.kind},
                       {"Common.DumpTelemetryFilename", dumpFile().string()}});
        auto channel =
            wrapWithTelemetryDump(std::make_unique<channel_test::RecordingChannel>(network_),
                                  configuration.get(), &reporting_);
        EXPECT_TRUE(channel->send(kAgentDocument));
        EXPECT_TRUE(channel->send(kAgentDocument));
        EXPECT_EQ(std::filesystem::exists(dumpFile()), c.dumped);
        if (c.dumped) {
            EXPECT_EQ(channel_test::dumpDocuments(test_support::readFile(dumpFile())).size(), 2U);
        }
        EXPECT_EQ(network_.received().size(), c.sent ? 2U : 0U);
    }
}

TEST_F(AgentTelemetryTest, ModeAppendsForOneOrAppendInAnyCase) {
    const std::pair<std::string, bool> modes[] = {
        {"1", true},  {"APPEND", true}, {"append", true}, {"Truncate", false},
        {"0", false}, {"2", false},     {"", false},      {"Appendix", false},
    };
    for (const auto& [mode, appends] : modes) {
        SCOPED_TRACE("Common.DumpTelemetryMode=" + mode);
        test_support::writeFile(dumpFile(), kAgentDocument);
        const auto configuration =
            configure({{"Common.DumpTelemetry", "DumpOnly"},
                       {"Common.DumpTelemetryMode", mode},
                       {"Common.DumpTelemetryFilename", dumpFile().string()}});
        auto channel = wrapWithTelemetryDump(nullptr, configuration.get(), &reporting_);
        EXPECT_TRUE(channel->send(kAgentDocument));
        EXPECT_EQ(test_support::readFile(dumpFile()),
                  appends ? kAgentDocument + kAgentDocument : kAgentDocument);
    }
}

TEST_F(AgentTelemetryTest, DefaultDumpFileIsInTheDataFolder) {
    const auto configuration = configure({{"Common.DumpTelemetry", "DumpOnly"}});
    auto channel = wrapWithTelemetryDump(nullptr, configuration.get(), &reporting_);
    EXPECT_TRUE(channel->send(kAgentDocument));
    EXPECT_EQ(test_support::readFile(settings_.folder() / "data" / "telemetry_server.log"),
              kAgentDocument);
}

TEST_F(AgentTelemetryTest, TelemetryOffGivesTheDummyPair) {
    const auto configuration = configure({{"Common.Telemetry", "false"}});
    const TelemetrySetup setup =
        createAgentTelemetry(&reporting_, configuration.get(), nullptr, nullptr);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryClientDummy*>(setup.client.get()), nullptr);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryChannelDummy*>(setup.channel.get()), nullptr);
    EXPECT_EQ(setup.client->identification().application, ApplicationKind::Agent);
}

class NoCloudRequests final : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier>,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        return 0;
    }
    std::int64_t requestedModulesCount() override { return 7; }
};

// With telemetry on and DumpOnly, the upload thread dumps the agent client's first document
// as soon as it starts; the forwarder is built but never reached.
TEST_F(AgentTelemetryTest, TelemetryOnDumpsTheAgentsDocumentAtOnce) {
    const auto configuration = configure({{"Common.DumpTelemetry", "DumpOnly"},
                                          {"Common.DumpTelemetryFilename", dumpFile().string()}});
    ::testing::NiceMock<MockMachineStateManager> machineState;
    ON_CALL(machineState, getMachineInfo())
        .WillByDefault(::testing::Return(
            MachineInfo::fromText(L"mac:00112233-4455-6677-8899-aabbccddeeff", ':')));
    NoCloudRequests cloud;
    TelemetrySetup setup =
        createAgentTelemetry(&reporting_, configuration.get(), &machineState, &cloud);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryChannelPeriodic*>(setup.channel.get()), nullptr);
    ASSERT_TRUE(upload_test::waitUntil([&] {
        return std::filesystem::exists(dumpFile()) && !test_support::readFile(dumpFile()).empty();
    }));
    setup.channel.reset();
    const auto documents = channel_test::dumpDocuments(test_support::readFile(dumpFile()));
    ASSERT_EQ(documents.size(), 1U);
    EXPECT_THAT(documents[0],
                ::testing::HasSubstr("\"machineId\": \"00112233-4455-6677-8899-aabbccddeeff\""));
    EXPECT_THAT(documents[0], ::testing::HasSubstr("Cloud/Requests"));
}

}  // namespace
