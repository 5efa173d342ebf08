/*
 * Checks the bytes of built packets against three references: a Python script run on the spot,
 * golden packets read from a file, and values written out here. Partial packets from bake_basic
 * and bake_network are compared with the front of a complete golden packet, and build is checked
 * on single events. The golden packets are picked by position, so the order of the sequence file
 * matters to these tests.
 */
#include "libwardhook/packets/PacketBuilders.h"

#include <gtest/gtest.h>

#include <string>

#include "libwardhook/packets/PacketRecorder.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using namespace test;

// A null packet becomes the text "(null)", which keeps it apart from an empty packet in a
// comparison.
std::string bytesOf(const PacketPtr& packet) {
    return packet
               ? std::string(reinterpret_cast<const char*>(packet->GetData()), packet->GetLength())
               : std::string("(null)");
}

std::string hex(const std::array<std::uint8_t, 30>& value) {
    std::string text;
    for (const auto byte : value) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// The address value as python's socket module lays out the two sockaddr forms.
TEST(PacketBuilders, AddressValueMatchesPython) {
    // Each print ends its line, so the actual text below needs a newline after each of the three
    // values, the last included. The script writes family 30, the macOS number of AF_INET6, as a
    // literal because python's own constant depends on the system it runs on.
    const auto expected = test_support::runPython(R"(
import socket, struct
def value(family, host, port):
    v = bytearray(30)
    if family == socket.AF_INET:
        struct.pack_into("<HH", v, 0, 14, 2)
        v[6:10] = socket.inet_pton(family, host)
    else:
        struct.pack_into("<HH", v, 0, 26, 30)
        v[10:26] = socket.inet_pton(family, host)
    struct.pack_into(">H", v, 4, port)
    print(v.hex())
value(socket.AF_INET, "192.168.1.10", 80)
value(socket.AF_INET6, "2001:db8::1", 8080)
value(socket.AF_INET6, "::ffff:1.2.3.4", 65535)
)");
    const std::string actual = hex(to_qzn(V4_WEB)) + "\n" + hex(to_qzn(V6_PEER)) + "\n" +
                               hex(to_qzn(ipv6("::ffff:1.2.3.4", 65535))) + "\n";
    EXPECT_EQ(actual, expected);
    // Read by bytes: 0e00 is 14 and 0200 is family 2, both little-endian; 0050 is port 80 in
    // network order; c0a8010a is 192.168.1.10.
    EXPECT_EQ(hex(to_qzn(V4_WEB)).substr(0, 20), "0e0002000050c0a8010a");
}

// The common part alone, and the network part before the event id that callers append.
TEST(PacketBuilders, CommonAndNetworkParts) {
    const auto golden = readPacketSequence("wardhook_lifecycle.pkts");
    const std::string& exitPacket = golden[17];  // ExitEvent(7, EARLY)
    const std::string& connectPacket = golden[18];
    // The event type closes the packet: 8 bytes in front of its 32-bit value, 12 in all. Cutting
    // them off leaves what the bake functions give.
    constexpr std::size_t kEventTypeSize = 8 + 4;
    EXPECT_EQ(bytesOf(bake_basic(ExitEvent(7, EARLY, {}))),
              exitPacket.substr(0, exitPacket.size() - kEventTypeSize));
    ConnectEvent connect(200, T1, {}, 5, V4_WEB, true);
    // Set by hand, since no NetworkMonitor has handled this event; it must equal the id in the
    // golden packet.
    connect.connection_id = 7;
    EXPECT_EQ(bytesOf(bake_network(connect)),
              connectPacket.substr(0, connectPacket.size() - kEventTypeSize));
}

TEST(PacketBuilders, EarlyTimeCountsFrom1601) {
    const auto packet = bake_basic(ExitEvent(7, EARLY, {}));
    EXPECT_EQ(packet->GetAttributeQword(hv::ATT_TIMESTAMP, 0), 1u);
    // The event's 15000000 units of 100 ns are 1.5 seconds after 1970. Adding 116444736000000000,
    // the same units from 1601 to 1970, gives this value, while the plain timestamp above stays at
    // 1 second.
    EXPECT_EQ(packet->GetAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, 0), 116444736015000000u);
}

TEST(PacketBuilders, PathsEndAtTheirFirstNul) {
    // The explicit length of 8 keeps the NUL and the "b" in the string. The attribute holds 7
    // bytes: the six of "/tmp/a" and the NUL.
    const auto packet = build(UnlinkEvent(1, T0, {}, std::string("/tmp/a\0b", 8)));
    std::uint32_t length = 0;
    const auto* value = packet->GetAttribute(hv::ATT_PROCESS_FILE1, &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), length),
              std::string("/tmp/a\0", 7));
}

// Empty here means a packet object of length 0, not a null pointer: the results are dereferenced.
// A FileModifyEvent, by contrast, gives the same bytes as build_write.
TEST(PacketBuilders, MarkersAndHalfEventsBuildEmptyPackets) {
    EXPECT_EQ(build(InvalidEvent{})->GetLength(), 0u);
    EXPECT_EQ(build(StoppedEvent{})->GetLength(), 0u);
    EXPECT_EQ(build(ErrorEvent{})->GetLength(), 0u);
    EXPECT_EQ(build(FileTamperEvent(1, T0, {}, "/t"))->GetLength(), 0u);
    EXPECT_EQ(build(PosixSpawnEvent(1, T0, {}, 2, "/bin/ls", {}, {}))->GetLength(), 0u);
    EXPECT_EQ(bytesOf(build(FileModifyEvent(1, T0, {}, "/m"))),
              bytesOf(build_write(FileModifyEvent(1, T0, {}, "/m"))));
}

}  // namespace
}  // namespace macOS_hips
