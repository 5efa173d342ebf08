#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/NorvIpcServerBase.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/MockReporting.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string batchAttribute(std::uint32_t id, const std::string& value) {
    std::string bytes(8, '\0');
    hv::storeLe32(bytes.data(), id);
    hv::storeLe32(bytes.data() + 4, static_cast<std::uint32_t>(value.size()));
    return bytes + value;
}

std::string embedded(const std::string& packet) {
    return batchAttribute(hv::ATT_EVENT_RAW_DATA, packet);
}

std::string packetOfEvent(std::uint32_t eventType) {
    std::string value(4, '\0');
    hv::storeLe32(value.data(), eventType);
    return batchAttribute(hv::ATT_EVENT_TYPE, value);
}

hv::HV_AGENT_REPLY_DATA decodeReply(const std::string& reply) {
    EXPECT_EQ(reply.size(), 8u);
    return {hv::loadLe32(reply.data()), hv::loadLe32(reply.data() + 4)};
}

// Keeps every packet it is given; refuses or throws on the packet whose event id is named.
class PacketCollector : public RawPacketsProcessor {
public:
    explicit PacketCollector(IReporting* reporting) : RawPacketsProcessor(reporting) {}
    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override {
        const std::string bytes(reinterpret_cast<const char*>(packet.GetData()),
                                static_cast<std::size_t>(packet.GetLength()));
        const auto* type = packet.GetAttribute(hv::ATT_EVENT_TYPE);
        const std::uint32_t event = type != nullptr ? hv::loadLe32(type) : 0;
        if (event == throwOn) {
            throw std::runtime_error("handler failed");
        }
        if (event == refuse) {
            return false;
        }
        packets.push_back(bytes);
        return true;
    }
    std::vector<std::string> packets;
    std::uint32_t throwOn = 0xFFFFFFFF;
    std::uint32_t refuse = 0xFFFFFFFF;
};

class RawPacketBatches : public ::testing::Test {
protected:
    std::string answer(const std::string& batch) {
        return collector.process(
            &server, ipc_requests::Request(ipc_requests::EventReport{
                         reinterpret_cast<const unsigned char*>(batch.data()), batch.size()}));
    }

    RecordingReporting reporting;
    DummyNorvIpcServer server{&reporting};
    PacketCollector collector{&reporting};
    const std::string first = packetOfEvent(0x200);
    const std::string second = packetOfEvent(0x400);
};

TEST_F(RawPacketBatches, EveryEmbeddedPacketIsProcessedAndTheWholeBatchCounted) {
    const std::string batch = embedded(first) + embedded(second);
    const auto reply = decodeReply(answer(batch));
    EXPECT_EQ(reply.processedBytes, batch.size());
    EXPECT_EQ(reply.status, hv::kReplyComplete);
    EXPECT_THAT(collector.packets, ElementsAre(first, second));
}

TEST_F(RawPacketBatches, BytesWithoutAnEmbeddedPacketAreOnePacket) {
    const auto reply = decodeReply(answer(first));
    EXPECT_EQ(reply.processedBytes, first.size());
    EXPECT_EQ(reply.status, hv::kReplyComplete);
    EXPECT_THAT(collector.packets, ElementsAre(first));

    collector.packets.clear();
    const auto empty = decodeReply(answer(""));
    EXPECT_EQ(empty.processedBytes, 0u);
    EXPECT_EQ(empty.status, hv::kReplyComplete);
    EXPECT_THAT(collector.packets, ElementsAre(""));
}

TEST_F(RawPacketBatches, StrayBytesAfterThePacketsAreLeftOver) {
    const std::string batch = embedded(first) + "\x01\x02\x03\x04\x05";
    const auto reply = decodeReply(answer(batch));
    EXPECT_EQ(reply.processedBytes, batch.size() - 5);
    EXPECT_EQ(reply.status, hv::kReplyIncomplete);
    EXPECT_THAT(collector.packets, ElementsAre(first));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("Error during batch processing, 5 leftover bytes"));
}

TEST_F(RawPacketBatches, ProcessingStopsAtARefusedOrEmptyPacket) {
    collector.refuse = 0x400;
    const std::string batch = embedded(first) + embedded(second) + embedded(first);
    const auto refused = decodeReply(answer(batch));
    EXPECT_EQ(refused.processedBytes, embedded(first).size());
    EXPECT_EQ(refused.status, hv::kReplyIncomplete);

    collector.packets.clear();
    const std::string withEmpty = embedded(first) + embedded("") + embedded(second);
    const auto stopped = decodeReply(answer(withEmpty));
    EXPECT_EQ(stopped.processedBytes, embedded(first).size());
    EXPECT_EQ(stopped.status, hv::kReplyIncomplete);
    EXPECT_THAT(collector.packets, ElementsAre(first));
}

// A failing packet must not unwind into the IPC server's thread: the batch answers for the
// packets before it.
TEST_F(RawPacketBatches, APacketThatThrowsEndsTheBatchWithTheBytesBeforeIt) {
    collector.throwOn = 0x400;
    const std::string batch = embedded(first) + embedded(second) + embedded(first);
    const auto reply = decodeReply(answer(batch));
    EXPECT_EQ(reply.processedBytes, embedded(first).size());
    EXPECT_EQ(reply.status, hv::kReplyIncomplete);
    EXPECT_EQ(collector.failedPackets(), 1u);
    ASSERT_EQ(reporting.lines.size(), 1u);
    EXPECT_EQ(reporting.lines[0].first, ReportingLevelError);
    EXPECT_THAT(reporting.lines[0].second, HasSubstr("handler failed"));

    const auto bare = decodeReply(answer(second));
    EXPECT_EQ(bare.processedBytes, 0u);
    EXPECT_EQ(bare.status, hv::kReplyIncomplete);
    EXPECT_EQ(collector.failedPackets(), 2u);
}

TEST_F(RawPacketBatches, OtherRequestKindsAreNotHandled) {
    const auto reply =
        decodeReply(collector.process(&server, ipc_requests::Request(ipc_requests::SetPolicy{})));
    EXPECT_EQ(reply.processedBytes, 0u);
    EXPECT_EQ(reply.status, hv::kReplyIncomplete);
}

class VersionedServer : public NorvIpcServerBase {
public:
    using NorvIpcServerBase::NorvIpcServerBase;
    void start() override {}
    std::uint32_t pluginId() override { return 1; }
    void sendStatus() override {}
    void checkResult(int code) override { throw std::runtime_error(std::to_string(code)); }
    utils::NorvProductVersion endpointVersion() override { return version; }
    std::size_t maxRequestSize() override { return 0x400000; }
    utils::NorvProductVersion version;
};

TEST(RawPacketsProcessorAttach, RegistersForBatchesAndAnnouncesAKnownProductVersion) {
    RecordingReporting reporting;
    VersionedServer server(&reporting);
    PacketCollector collector(&reporting);

    collector.attach(&server);
    EXPECT_TRUE(collector.packets.empty()) << "no version, no welcome";
    const std::string packet = packetOfEvent(0x200);
    server.dispatchRequest(ipc_requests::EventReport{
        reinterpret_cast<const unsigned char*>(packet.data()), packet.size()});
    EXPECT_EQ(collector.packets.size(), 1u);

    server.version = {7, 2, 9, 1234};
    collector.attach(&server);
    ASSERT_EQ(collector.packets.size(), 2u);
    const CRawPacket welcome(collector.packets[1].data(), collector.packets[1].size());
    EXPECT_EQ(welcome.GetAttributeDword(hv::ATT_EVENT_TYPE, 0), hv::EVENT_MISC_WELCOME);
    EXPECT_EQ(welcome.GetAttributeDword(hv::ATT_PLUGIN_VERSION_MJ, 0), 7u);
    EXPECT_EQ(welcome.GetAttributeDword(hv::ATT_PLUGIN_VERSION_MN, 0), 2u);
    EXPECT_EQ(welcome.GetAttributeDword(hv::ATT_PLUGIN_VERSION_BUILD, 0), 1234u);

    collector.detach(&server);
    EXPECT_THROW(server.dispatchRequest(ipc_requests::EventReport{}), std::runtime_error);
}

TEST(SimpleMsgProcessorForwarder, EveryPacketReachesBothAndIsAcceptedWhateverTheFirstSaid) {
    RecordingReporting reporting;
    PacketCollector writer(&reporting);
    PacketCollector parser(&reporting);
    writer.refuse = 0x200;
    SimpleMsgProcessorForwarder<PacketCollector*, PacketCollector*> forwarder(&reporting, &writer,
                                                                              &parser);
    const std::string batch = embedded(packetOfEvent(0x200)) + embedded(packetOfEvent(0x400));
    DummyNorvIpcServer server(&reporting);
    const auto reply = decodeReply(forwarder.process(
        &server, ipc_requests::Request(ipc_requests::EventReport{
                     reinterpret_cast<const unsigned char*>(batch.data()), batch.size()})));
    EXPECT_EQ(reply.processedBytes, batch.size());
    EXPECT_EQ(reply.status, hv::kReplyComplete);
    EXPECT_EQ(writer.packets.size(), 1u);
    EXPECT_EQ(parser.packets.size(), 2u);
}

}  // namespace
