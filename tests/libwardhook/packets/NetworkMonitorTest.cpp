/*
 * Drives a connection table with scripted events and checks the packets that come out, either byte
 * for byte against a golden sequence or as short text lines. An event goes first to handle_event,
 * which may write a connection id into it and send packets; if that returns false, the event
 * itself is reported and handle_fork_event then gets its turn. The recorder is the reporter's
 * context, so packets from both routes land in one list in call order. Ids and stored connections
 * carry over from event to event, so the order of calls within a test decides which ids it
 * expects.
 */
#include "libwardhook/packets/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "libwardhook/packets/PacketRecorder.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace macOS_hips {
namespace {

using namespace test;

// The engine's order around the table: the table first; what it did not report goes to
// the reporter, and a fork's connections are copied after its fork packet.
class NetworkMonitorTest : public ::testing::Test {
protected:
    // Takes the event by value because handle_event needs a variant it can write to. The fork step
    // comes last so that a child's copied connections follow the packet that announces the child.
    void process(EventVariant event) {
        if (monitor.handle_event(event, reporter)) {
            return;
        }
        reporter.report_event(event);
        monitor.handle_fork_event(event, reporter);
    }

    // The reporter is given this object's address, so the recorder is declared first: members are
    // destroyed in reverse order, and the recorder outlives the reporter.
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
    // The child gets its own copies of what process 50 still holds, descriptors 3 and 7. The exec
    // of 60 on the next line closes those copies without touching the parent's, which last until
    // 50 exits.
    process(ForkEvent(50, T1, {}, 60));
    process(ExecveEvent(60, T1, {}, "/bin/cat", {"cat"}, {}));
    process(ExitEvent(50, T1, {}));
    process(CloseEvent(50, T1, {}, 3));  // gone with the exit
    process(KilledEvent(99, T1, {}, 1));
    process(PosixSpawnEvent(60, T1, {}, 70, "/bin/ls", {"ls"}, {}));
    expectSequence(recorder.packets, readPacketSequence("wardhook_connections.pkts"));
}

TEST_F(NetworkMonitorTest, HandledEventsCarryTheirConnectionId) {
    // The variants are named variables because handle_event writes the id back into them, where it
    // is read below.
    EventVariant connect = ConnectEvent(1, T0, {}, 4, V4_WEB, true);
    EventVariant close = CloseEvent(1, T1, {}, 4);
    EXPECT_TRUE(monitor.handle_event(connect, reporter));
    EXPECT_TRUE(monitor.handle_event(close, reporter));
    EXPECT_EQ(std::get<ConnectEvent>(connect).connection_id, 0u);
    EXPECT_EQ(std::get<CloseEvent>(close).connection_id, 0u);
    // Descriptor 4 is free again after the close, but the new connection gets id 1, not the used
    // id 0. Passing false for established leaves out the second packet, so the count is 4 and not
    // 5.
    EventVariant second = AcceptEvent(1, T0, {}, 4, V4_WEB, false);
    EXPECT_TRUE(monitor.handle_event(second, reporter));
    EXPECT_EQ(std::get<AcceptEvent>(second).connection_id, 1u);
    EXPECT_EQ(recorder.packets.size(), 4u);  // connect, established, close, accept

    EventVariant exec = ExecveEvent(1, T1, {}, "/bin/ls", {}, {});
    EventVariant fork = ForkEvent(1, T1, {}, 2);
    EventVariant read = FileReadEvent(1, T1, {}, "/r");
    // These calls skip the fixture's process(), so an event that returns false is not reported
    // itself. The one packet added here, the fifth, is therefore the close that the exec causes.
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
        // Runs when the variant builds the UnlinkEvent and needs a std::string for its path, so
        // the exception comes from inside emplace.
        operator std::string() const { throw std::runtime_error("path"); }
    };
    EventVariant event = StoppedEvent{};
    // emplace destroys the StoppedEvent before it builds the new alternative; the throw in between
    // leaves the variant holding nothing.
    EXPECT_THROW(event.emplace<UnlinkEvent>(1, T0, std::nullopt, ThrowingPath{}),
                 std::runtime_error);
    ASSERT_TRUE(event.valueless_by_exception());
    EXPECT_THROW(monitor.handle_event(event, reporter), std::bad_variant_access);
}

// "<event> <pid> <connection id>" of each packet, "-" for an attribute it lacks.
std::vector<std::string> summaries(const std::vector<std::string>& packets) {
    std::vector<std::string> all;
    for (const std::string& packet : packets) {
        // Returns a view into the packet's own bytes, so the result must not outlive the string it
        // was taken from.
        const auto field = [&](std::uint32_t id) -> std::optional<hv::RawAttributeView> {
            return hv::findRawAttribute(packet.data(), packet.size(), id);
        };
        const auto type = field(hv::ATT_EVENT_TYPE);
        const auto pid = field(hv::ATT_PROCESS_PID);
        const auto id = field(hv::ATT_PROCESS_CONNECTION_ID);
        // The connection id is read as 64 bits, the event type and pid as 32. A fork packet has no
        // connection id, which gives lines such as "EVENT_PROCESS_FORK 50 -".
        all.push_back(fmt::format("{} {} {}",
                                  type ? hv::rawPacketEventName(hv::loadLe32(type->value)) : "-",
                                  pid ? std::to_string(hv::loadLe32(pid->value)) : "-",
                                  id ? std::to_string(hv::loadLe64(id->value)) : "-"));
    }
    return all;
}

// A fork reports the copies of its parent's first connections up to the bound and copies the
// rest untold: no close of them follows, and a fork of the child copies them in turn.
TEST(NetworkMonitorFork, AForkReportsNoMoreCopiesThanTheBound) {
    PacketRecorder recorder;
    HVReporter reporter{&PacketRecorder::callback, &recorder};
    // The argument is the bound on reported copies for a fork, 3 here. The fixture's monitor is
    // built without one, so this test has its own and repeats the fixture's routing in a lambda.
    NetworkMonitor monitor(3);
    const auto process = [&](EventVariant event) {
        if (!monitor.handle_event(event, reporter)) {
            reporter.report_event(event);
            monitor.handle_fork_event(event, reporter);
        }
    };
    // Ids 0 to 4 on descriptors 3 to 7.
    process(ConnectEvent(50, T0, {}, 3, V4_TLS, true));
    process(AcceptEvent(50, T0, {}, 4, V4_WEB, true));
    process(ConnectEvent(50, T0, {}, 5, V6_PEER, false));
    process(ConnectEvent(50, T0, {}, 6, V4_SSH, true));
    process(AcceptEvent(50, T0, {}, 7, V4_WEB, true));
    // Drops the packets of the five parent connections, so that the expected list starts at the
    // fork.
    recorder.packets.clear();

    process(ForkEvent(50, T1, {}, 60));  // copies 3, 4 and 5 as ids 5 to 7; 6 and 7 untold
    EXPECT_EQ(monitor.left_out(), 2u);
    // Descriptor 7 was copied untold to process 60, so this close leaves no packet. The next one,
    // for descriptor 3, reports id 5.
    process(CloseEvent(60, T1, {}, 7));
    process(CloseEvent(60, T1, {}, 3));
    // The untold copies took ids 8 and 9, which is why numbering goes on at 10. Process 60 now
    // holds three connections, just the bound, so each copy is reported and left_out() stays at 2.
    process(ForkEvent(60, T1, {}, 70));  // 4, 5 and the untold 6 as ids 10 to 12
    // Closes ids 6 and 7 ahead of the exit packet but says nothing of id 8, the copy of descriptor
    // 6 that was never told. In process 70 the copy of that same connection was reported, as id
    // 12, so its close is too.
    process(ExitEvent(60, T1, {}));
    process(ExitEvent(70, T1, {}));
    EXPECT_EQ(monitor.left_out(), 2u);

    // Copies of descriptor 5 are reported as established, ids 7 and 11, although the original
    // connect was passed false.
    EXPECT_EQ(summaries(recorder.packets), (std::vector<std::string>{
                                               "EVENT_PROCESS_FORK 50 -",
                                               "EVENT_PROCESS_IP_CONNECT 60 5",
                                               "EVENT_PROCESS_IP_ESTABLISHED 60 5",
                                               "EVENT_PROCESS_IP_ACCEPT 60 6",
                                               "EVENT_PROCESS_IP_ESTABLISHED 60 6",
                                               "EVENT_PROCESS_IP_CONNECT 60 7",
                                               "EVENT_PROCESS_IP_ESTABLISHED 60 7",
                                               "EVENT_PROCESS_IP_CLOSE 60 5",
                                               "EVENT_PROCESS_FORK 60 -",
                                               "EVENT_PROCESS_IP_ACCEPT 70 10",
                                               "EVENT_PROCESS_IP_ESTABLISHED 70 10",
                                               "EVENT_PROCESS_IP_CONNECT 70 11",
                                               "EVENT_PROCESS_IP_ESTABLISHED 70 11",
                                               "EVENT_PROCESS_IP_CONNECT 70 12",
                                               "EVENT_PROCESS_IP_ESTABLISHED 70 12",
                                               "EVENT_PROCESS_IP_CLOSE 60 6",
                                               "EVENT_PROCESS_IP_CLOSE 60 7",
                                               "EVENT_PROCESS_EXIT_PROCESS 60 -",
                                               "EVENT_PROCESS_IP_CLOSE 70 10",
                                               "EVENT_PROCESS_IP_CLOSE 70 11",
                                               "EVENT_PROCESS_IP_CLOSE 70 12",
                                               "EVENT_PROCESS_EXIT_PROCESS 70 -",
                                           }));
}

}  // namespace
}  // namespace macOS_hips
