#pragma once
// Test helpers for what the library hands its host: a packet callback that records every
// call, the golden sequences that tests/data/rawpackets/make_packets.py writes, and a
// readable listing of a packet for failure messages.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libwardhook/events/Events.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/RawPacketFixtures.h"

namespace macOS_hips::test {

// Every callback call as its bytes; an empty packet must come as (null, 0).
struct PacketRecorder {
    std::vector<std::string> packets;

    static void callback(const void* data, std::uint64_t length, void* context) {
        auto* self = static_cast<PacketRecorder*>(context);
        EXPECT_EQ(data == nullptr, length == 0);
        self->packets.emplace_back(static_cast<const char*>(data), length);
    }
};

using test_support::readPacketSequence;

// "name=hex" for every attribute, for failure messages.
inline std::string describe(const std::string& packet) {
    if (packet.empty()) {
        return "(empty)";
    }
    std::string text;
    hv::RawAttributeWalker walker(packet.data(), packet.size());
    while (const auto attribute = walker.next()) {
        text += fmt::format("{}=", hv::rawPacketAttributeName(attribute->id));
        for (std::uint32_t i = 0; i < attribute->length; ++i) {
            text += fmt::format("{:02x}", attribute->value[i]);
        }
        text += ' ';
    }
    return text;
}

inline void expectSequence(const std::vector<std::string>& actual,
                           const std::vector<std::string>& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        EXPECT_EQ(actual[i], expected[i])
            << "packet " << i << "\n  got      " << describe(actual[i]) << "\n  expected "
            << describe(expected[i]);
    }
}

// The moments and peers the fixture scripts use.
inline const HighResolutionTimestamp T0{1735689600, 17'356'896'001'234'567};
inline const HighResolutionTimestamp T1{1735689605, 17'356'896'050'000'000};
inline const HighResolutionTimestamp EARLY{1, 15'000'000};

inline Ipv4Addr ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    return Ipv4Addr{{a, b, c, d}, htons(port)};
}
inline Ipv6Addr ipv6(const char* text, std::uint16_t port) {
    Ipv6Addr address;
    EXPECT_EQ(inet_pton(AF_INET6, text, address.address.data()), 1);
    address.port = htons(port);
    return address;
}

inline const Ipv4Addr V4_WEB = ipv4(192, 168, 1, 10, 80);
inline const Ipv4Addr V4_TLS = ipv4(10, 0, 0, 1, 443);
inline const Ipv4Addr V4_SSH = ipv4(10, 0, 0, 2, 22);
inline const Ipv6Addr V6_PEER = ipv6("2001:db8::1", 8080);

}  // namespace macOS_hips::test
