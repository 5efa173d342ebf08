#include "libwardhook/packets/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "libwardhook/packets/PacketRecorder.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace macOS_hips {
namespace {

using namespace test;

// The engine's order around the table: the table first; what it did not report goes to
// the reporter, and a fork's connections are copied after its fork packet.
class NetworkMonitorTest : public ::testing::Test {
protected:
    void process(EventVariant event) {
        if (monitor.handle_event(event, reporter)) {
            return;
        }
        reporter.report_event(event);
        monitor.handle_fork_event(event, reporter);
    }

    PacketRecorder recorder;
    HVReporter reporter{&PacketRecorder::callback, &recorder};
    NetworkMonitor monitor;
};

// CONNECTIONS in make_packets.py.
TEST_F(NetworkMonitorTest, ScriptedConnectionsGiveThePythonEncodersPackets) {
    process(ConnectEvent(50, T0, {}, 5, V4_TLS, true));
    process(ConnectEvent(50, T0, {}, 3, V6_PEER, false));  // not established: stored all the same
    process(AcceptEvent(50, T0, {}, 7, V4_WEB, true));
    process(ConnectEvent(50, T0, {}, 5, V4_SSH, true));  // replaces the first fd 5
    process(CloseEvent(50, T1, {}, 9));                  // nothing stored: no packet
    process(CloseEvent(50, T1, {}, 5));
    process(ForkEvent(50, T1, {}, 60));
    process(ExecveEvent(60, T1, {}, "/bin/cat", {"cat"}, {}));
    process(ExitEvent(50, T1, {}));
    process(CloseEvent(50, T1, {}, 3));  // gone with the exit
    process(KilledEvent(99, T1, {}, 1));
    process(PosixSpawnEvent(60, T1, {}, 70, "/bin/ls", {"ls"}, {}));
    expectSequence(recorder.packets, readPacketSequence("wardhook_connections.pkts"));
}

TEST_F(NetworkMonitorTest, HandledEventsCarryTheirConnectionId) {
    EventVariant connect = ConnectEvent(1, T0, {}, 4, V4_WEB, true);
    EventVariant close = CloseEvent(1, T1, {}, 4);
    EXPECT_TRUE(monitor.handle_event(connect, reporter));
    EXPECT_TRUE(monitor.handle_event(close, reporter));
    EXPECT_EQ(std::get<ConnectEvent>(connect).connection_id, 0u);
    EXPECT_EQ(std::get<CloseEvent>(close).connection_id, 0u);
    EventVariant second = AcceptEvent(1, T0, {}, 4, V4_WEB, false);
    EXPECT_TRUE(monitor.handle_event(second, reporter));
    EXPECT_EQ(std::get<AcceptEvent>(second).connection_id, 1u);
    EXPECT_EQ(recorder.packets.size(), 4u);  // connect, established, close, accept

    EventVariant exec = ExecveEvent(1, T1, {}, "/bin/ls", {}, {});
    EventVariant fork = ForkEvent(1, T1, {}, 2);
    EventVariant read = FileReadEvent(1, T1, {}, "/r");
    EXPECT_FALSE(monitor.handle_event(exec, reporter));  // closes fd 4, reports nothing else
    EXPECT_FALSE(monitor.handle_event(fork, reporter));
    EXPECT_FALSE(monitor.handle_event(read, reporter));
    ASSERT_EQ(recorder.packets.size(), 5u);
    const auto& last = recorder.packets.back();
    EXPECT_EQ(
        hv::loadLe32(hv::findRawAttribute(last.data(), last.size(), hv::ATT_EVENT_TYPE)->value),
        hv::EVENT_PROCESS_IP_CLOSE);
}

TEST_F(NetworkMonitorTest, VariantWithoutValueThrows) {
    struct ThrowingPath {
        operator std::string() const { throw std::runtime_error("path"); }
    };
    EventVariant event = StoppedEvent{};
    EXPECT_THROW(event.emplace<UnlinkEvent>(1, T0, std::nullopt, ThrowingPath{}),
                 std::runtime_error);
    ASSERT_TRUE(event.valueless_by_exception());
    EXPECT_THROW(monitor.handle_event(event, reporter), std::bad_variant_access);
}

}  // namespace
}  // namespace macOS_hips
