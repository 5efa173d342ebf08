#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/LostEvents.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "support/IpTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/OsVersionLists.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr std::uint32_t kStatusTestAgentPid = 4321;
constexpr std::uint64_t kStatusTestSeconds = 1700000000;
constexpr auto kStatusTestWait = std::chrono::seconds(10);

// Keeps a copy of every machine-data event.
class MachineDataEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        if (const auto* machineData = dynamic_cast<const MachineDataEvent*>(event)) {
            events.push_back(*machineData);
        }
        return true;
    }
    bool finish() override { return true; }
    std::vector<MachineDataEvent> events;
};

class FixedOsEnv : public OsEnv {
public:
    TimePoint now() override { return TimePoint(std::chrono::seconds(kStatusTestSeconds)); }
};

// A packet of one event with dword attributes, stamped kStatusTestSeconds; `halfDword` adds
// one attribute of two bytes, which no dword reader may take.
std::string statusPacket(std::uint32_t eventType,
                         const std::vector<std::pair<hv::PacketAttribs, std::uint32_t>>& dwords,
                         std::optional<hv::PacketAttribs> halfDword = std::nullopt) {
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
    packet.AddAttributeQword(hv::ATT_TIMESTAMP, kStatusTestSeconds);
    for (const auto& [id, value] : dwords) {
        packet.AddAttributeDword(id, value);
    }
    if (halfDword) {
        packet.AddAttributeWord(*halfDword, 1);
    }
    return std::string(reinterpret_cast<const char*>(packet.GetData()),
                       static_cast<std::size_t>(packet.GetLength()));
}

class StatusHandlersTest : public ::testing::Test {
protected:
    std::unique_ptr<RawPacketsParser> makeParser(bool isOnline) {
        return std::make_unique<RawPacketsParser>(
            &reporting, &consumed, nullptr, &machineState, &knownPaths, nullptr, &endpoint, nullptr,
            RawPacketsParser::Configuration{}, false, false, isOnline, kStatusTestAgentPid, nullptr,
            [this] { return steady; }, std::make_unique<FixedOsEnv>());
    }
    void feed(RawPacketsParser& parser, const std::string& bytes) {
        parser.process(CRawPacket(bytes.data(), bytes.size()));
    }
    // Waits for the one component-status update that `packet` makes and returns it.
    std::pair<std::uint16_t, std::uint16_t> statusUpdateOf(const std::string& packet) {
        std::promise<std::pair<std::uint16_t, std::uint16_t>> update;
        EXPECT_CALL(machineState, updateComponentStatus)
            .WillOnce([&](std::uint16_t set, std::uint16_t clear) {
                update.set_value({set, clear});
            });
        auto parser = makeParser(false);
        feed(*parser, packet);
        auto result = update.get_future();
        if (result.wait_for(kStatusTestWait) != std::future_status::ready) {
            ADD_FAILURE() << "no status update";
            return {0xFFFF, 0xFFFF};
        }
        return result.get();
    }
    std::vector<std::string> messagesAt(int level) const { return reporting.messagesAt(level); }

    RecordingReporting reporting;
    MachineDataEvents consumed;
    ::testing::StrictMock<MockMachineStateManager> machineState;
    ::testing::StrictMock<MockEndpointClient> endpoint;
    DummyIKnownPathsProvider knownPaths;
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
};

TEST_F(StatusHandlersTest, ComponentStatusSetsThePresentBitsAndLeavesTheOthers) {
    const struct {
        const char* name;
        std::vector<std::pair<hv::PacketAttribs, std::uint32_t>> attributes;
        std::uint16_t set;
        std::uint16_t clear;
    } cases[] = {
        {"hips on", {{hv::ATT_MISC_HIPS_STATUS, 1}}, HIPS, 0},
        {"hips off by its low bit", {{hv::ATT_MISC_HIPS_STATUS, 2}}, 0, HIPS},
        {"firewall 5 is on", {{hv::ATT_MISC_FIREWALL_STATUS, 5}}, FIREWALL, 0},
        {"firewall 3 is off", {{hv::ATT_MISC_FIREWALL_STATUS, 3}}, 0, FIREWALL},
        {"all four",
         {{hv::ATT_MISC_SCANNER_STATUS, 0},
          {hv::ATT_MISC_HV_STATUS, 1},
          {hv::ATT_MISC_FIREWALL_STATUS, 1},
          {hv::ATT_MISC_HIPS_STATUS, 0}},
         HV_STATUS | FIREWALL,
         SCANNER | HIPS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusUpdateOf(statusPacket(0x1, c.attributes)),
                  (std::pair<std::uint16_t, std::uint16_t>{c.set, c.clear}));
        ::testing::Mock::VerifyAndClearExpectations(&machineState);
    }
}

TEST_F(StatusHandlersTest, StatusCountersAreLoggedAndMakeNoStatusUpdate) {
    std::promise<void> updated;
    // Tasks run in submission order: an update from the first packet would come first.
    EXPECT_CALL(machineState, updateComponentStatus(HIPS, 0)).WillOnce([&] {
        updated.set_value();
    });
    auto parser = makeParser(false);
    utils::takeLostEvents();
    feed(*parser, statusPacket(0x1,
                               {{hv::ATT_MISC_DROPPED_EVENTS, 12},
                                {hv::ATT_BUFFER_GROWN, 0},
                                {hv::ATT_SLOW_DISPATCHING, 3},
                                {hv::ATT_QUEUE_SIZE, 40}},
                               hv::ATT_MISC_SCANNER_STATUS));
    feed(*parser,
         statusPacket(0x1, {{hv::ATT_BUFFER_GROWN, 65536}, {hv::ATT_MISC_HIPS_STATUS, 1}}));
    ASSERT_EQ(updated.get_future().wait_for(kStatusTestWait), std::future_status::ready);
    EXPECT_EQ(messagesAt(ReportingLevelInfo),
              (std::vector<std::string>{"12 events were lost. Data may be unreliable."}));
    // Counted for the events statistics of the next batch.
    EXPECT_EQ(utils::takeLostEvents(), 12u);
    EXPECT_EQ(messagesAt(ReportingLevelDebug),
              (std::vector<std::string>{
                  "HVPlugin reached maximum buffer size", "HVPlugin reports slow dispatching. 3",
                  "HVPlugin queue size 40", "HVPlugin buffer resized to 65536 bytes"}));
}

TEST_F(StatusHandlersTest, WelcomeSendsTheEndpointVersionCutTo16Bits) {
    const struct {
        std::uint32_t major, minor, build;
        utils::NorvProductVersion version;
        const char* line;
    } cases[] = {
        {7, 2, 1035, {7, 2, 1035, 0}, "Endpoint (7.2.1035.0) connected"},
        {65537, 2, 65535, {1, 2, 65535, 0}, "Endpoint (1.2.65535.0) connected"},
    };
    auto parser = makeParser(false);
    for (const auto& c : cases) {
        feed(*parser, statusPacket(0x2, {{hv::ATT_PLUGIN_VERSION_MJ, c.major},
                                         {hv::ATT_PLUGIN_VERSION_MN, c.minor},
                                         {hv::ATT_PLUGIN_VERSION_BUILD, c.build}}));
        ASSERT_FALSE(consumed.events.empty());
        const MachineDataEvent& event = consumed.events.back();
        EXPECT_EQ(event.pluginVersion, c.version);
        EXPECT_EQ(event.timestamp.time_since_epoch(), std::chrono::seconds(kStatusTestSeconds));
        EXPECT_FALSE(event.osData.has_value());
        EXPECT_EQ(reporting.messages().back(), c.line);
    }
    EXPECT_EQ(consumed.events.size(), 2u);

    // A version part missing or of the wrong size: the packet is ignored.
    const std::size_t lines = reporting.lines.size();
    feed(*parser,
         statusPacket(0x2, {{hv::ATT_PLUGIN_VERSION_MJ, 7}, {hv::ATT_PLUGIN_VERSION_MN, 2}}));
    feed(*parser,
         statusPacket(0x2, {{hv::ATT_PLUGIN_VERSION_MJ, 7}, {hv::ATT_PLUGIN_VERSION_MN, 2}},
                      hv::ATT_PLUGIN_VERSION_BUILD));
    EXPECT_EQ(consumed.events.size(), 2u);
    EXPECT_EQ(reporting.lines.size(), lines);
}

TEST_F(StatusHandlersTest, HipsVersionsAreSentEveryTimeAndLoggedWhenTheyChange) {
    auto parser = makeParser(false);
    const auto versions = [](std::uint32_t user, std::uint32_t kernel) {
        return statusPacket(
            0x6, {{hv::ATT_MISC_HIPS_UM_VERSION, user}, {hv::ATT_MISC_HIPS_KM_VERSION, kernel}});
    };
    feed(*parser, versions(0, 0));
    feed(*parser, versions(1203, 77));
    feed(*parser, versions(1203, 77));
    feed(*parser, versions(1203, 78));
    feed(*parser, statusPacket(0x6, {{hv::ATT_MISC_HIPS_UM_VERSION, 5}}));

    ASSERT_EQ(consumed.events.size(), 4u);
    EXPECT_EQ(consumed.events[2].hipsVersionUser, 1203u);
    EXPECT_EQ(consumed.events[2].hipsVersionKernel, 77u);
    EXPECT_EQ(consumed.events[2].hipsFirstSeen.time_since_epoch(),
              std::chrono::seconds(kStatusTestSeconds));
    EXPECT_EQ(reporting.messages(),
              (std::vector<std::string>{
                  "HIPS User version detected: 1203", "HIPS Kernel version detected: 77",
                  "HIPS User version detected: 1203", "HIPS Kernel version detected: 78"}));
}

TEST_F(StatusHandlersTest, GoodbyeReportsTheAgentActiveUnlessTheSnapshotStartsOver) {
    std::promise<void> reported;
    int reports = 0;
    EXPECT_CALL(endpoint, reportHvAgentEnabled()).Times(2).WillRepeatedly([&] {
        if (++reports == 2) {
            reported.set_value();
        }
    });
    auto parser = makeParser(false);
    feed(*parser, statusPacket(0x4, {}));  // no reason reads as 0
    feed(*parser, statusPacket(0x4, {{hv::ATT_MISC_HV_STATUS, 2}}));
    feed(*parser, statusPacket(0x4, {{hv::ATT_MISC_HV_STATUS, 0x1f}}));
    ASSERT_EQ(reported.get_future().wait_for(kStatusTestWait), std::future_status::ready);
    EXPECT_EQ(reporting.messages(), (std::vector<std::string>{"Endpoint disconnected (00000000)",
                                                              "Endpoint disconnected (00000002)",
                                                              "Endpoint disconnected (0000001f)"}));
}

// After a goodbye that starts the snapshot over, collection stops until the product starts
// one: that is said once at Error for each such wait, and what was discarded is counted.
TEST_F(StatusHandlersTest, WaitingForANewSnapshotIsReportedOnceAndItsDiscardsCounted) {
    auto parser = makeParser(false);
    const std::string startOver = statusPacket(0x4, {{hv::ATT_MISC_HV_STATUS, 2}});
    const std::string fileWrite = statusPacket(0x200, {{hv::ATT_PROCESS_PID, 9}});
    const std::string snapshotStart =
        statusPacket(0x4003, {{hv::ATT_MISC_SNAPSHOT_ID, kStatusTestAgentPid}});
    const std::string waitingLine = "Events are discarded until a snapshot with id 4321 starts";

    feed(*parser, startOver);
    EXPECT_EQ(parser->snapshotState(), RawPacketsParser::kWaitingForSnapshot);
    EXPECT_THAT(messagesAt(ReportingLevelError), Not(Contains(waitingLine)));
    for (int i = 0; i < 3; ++i) {
        feed(*parser, fileWrite);
    }
    feed(*parser, statusPacket(0x1, {{hv::ATT_QUEUE_SIZE, 1}}));  // status still passes
    EXPECT_EQ(parser->discardedCount(), 3u);
    EXPECT_EQ(messagesAt(ReportingLevelError), std::vector<std::string>{waitingLine});

    feed(*parser, snapshotStart);
    EXPECT_EQ(parser->snapshotState(), RawPacketsParser::kInSnapshot);
    EXPECT_THAT(messagesAt(ReportingLevelInfo),
                Contains("3 events were discarded while waiting for the snapshot"));

    // A second wait is a new one.
    feed(*parser, startOver);
    feed(*parser, fileWrite);
    EXPECT_EQ(parser->discardedCount(), 4u);
    EXPECT_EQ(messagesAt(ReportingLevelError),
              (std::vector<std::string>{waitingLine, waitingLine}));
}

class MachineDataTimerTest : public StatusHandlersTest {
protected:
    void SetUp() override {
        test_support::writeOsVersionList(root, "SystemVersion",
                                         "{'ProductName': 'macOS', 'ProductVersion': '14.2.1', "
                                         "'ProductBuildVersion': '23C71'}");
        test_support::writeOsVersionList(root, "ServerVersion",
                                         "{'ProductName': 'macOS Server', 'ProductVersion': "
                                         "'12.6', 'ProductBuildVersion': '21G115'}",
                                         true);
    }
    void TearDown() override { platform_control::setNetworkInterfaces(std::nullopt); }

    test_support::TempRoot root;
};

TEST_F(MachineDataTimerTest, TheFirstPacketAndThenOneAMinuteDescribeTheMachine) {
    platform_control::setNetworkInterfaces(std::vector<platform::NetworkInterface>{
        {"en0",
         "00:1a:2b:3c:4d:5e",
         {{test_support::ipv4("192.0.2.7"), test_support::ipv4("255.255.255.0")}},
         {test_support::ipv6("fe80::7")}},
        {"en1", "00:1a:2b:3c:4d:5f", {}, {}},
    });
    auto parser = makeParser(true);
    const std::string packet = statusPacket(0x3, {});
    feed(*parser, packet);
    ASSERT_EQ(consumed.events.size(), 1u);
    const MachineDataEvent& event = consumed.events[0];
    EXPECT_EQ(event.timestamp.time_since_epoch(), std::chrono::seconds(kStatusTestSeconds));
    ASSERT_TRUE(event.osData.has_value());
    EXPECT_EQ(event.osData->osVersion.text(), "12.6 21G115");
    EXPECT_EQ(event.osData->osName, "macOS Server");
    EXPECT_EQ(machine_data::osFamilyName(event.osData->osFamily), "OSX");
    EXPECT_EQ(event.osData->osArchitecture, 1);
    EXPECT_FALSE(event.osData->osIsServer);
    ASSERT_EQ(event.osData->interfaces.size(), 2u);
    EXPECT_EQ(event.osData->interfaces[0].macAddress,
              (machine_data::MacAddress{0x001A2B3C4D5E, false}));
    ASSERT_EQ(event.osData->interfaces[0].ipv4Addresses.size(), 1u);
    EXPECT_EQ(event.osData->interfaces[0].ipv4Addresses[0].address.s_addr,
              test_support::ipv4("192.0.2.7").s_addr);
    EXPECT_EQ(event.osData->interfaces[0].ipv6Addresses.size(), 1u);
    EXPECT_EQ(event.osData->interfaces[1].macAddress.value, 0x001A2B3C4D5Fu);
    EXPECT_EQ(event.pluginVersion, utils::NorvProductVersion{});

    steady += std::chrono::seconds(60);
    feed(*parser, packet);  // not later than the next time
    EXPECT_EQ(consumed.events.size(), 1u);
    steady += std::chrono::nanoseconds(1);
    feed(*parser, packet);
    EXPECT_EQ(consumed.events.size(), 2u);
}

TEST_F(MachineDataTimerTest, UnreadableInterfacesAreReportedAndTheMachineStillDescribed) {
    platform_control::setNetworkInterfaces(std::vector<platform::NetworkInterface>{}, false);
    auto parser = makeParser(true);
    feed(*parser, statusPacket(0x3, {}));
    ASSERT_EQ(consumed.events.size(), 1u);
    ASSERT_TRUE(consumed.events[0].osData.has_value());
    EXPECT_TRUE(consumed.events[0].osData->interfaces.empty());
    EXPECT_EQ(consumed.events[0].osData->osVersion.text(), "12.6 21G115");
    EXPECT_EQ(messagesAt(ReportingLevelError),
              std::vector<std::string>{"getInterfacesData failed"});
}

TEST_F(MachineDataTimerTest, AnOfflineParserNeverDescribesTheMachine) {
    auto parser = makeParser(false);
    feed(*parser, statusPacket(0x3, {}));
    steady += std::chrono::minutes(5);
    feed(*parser, statusPacket(0x3, {}));
    EXPECT_TRUE(consumed.events.empty());
}

}  // namespace
