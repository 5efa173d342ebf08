// Endpoints from raw-packet addresses and from text, and their text with and without the port,
// checked against python's ipaddress module for the RFC 5952 form.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using Raw = std::array<std::uint8_t, utils::kRawAddressSize>;

// The raw-packet layout: family at byte 2 (host order), port at 4-5 (big-endian), IPv4 at 6,
// IPv6 at 10.
Raw rawAddress(std::uint16_t family, std::uint16_t port, const std::uint8_t* address,
               std::size_t length) {
    Raw raw{};
    std::memcpy(raw.data() + 2, &family, sizeof family);
    raw[4] = static_cast<std::uint8_t>(port >> 8);
    raw[5] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(raw.data() + (family == 2 ? 6 : 10), address, length);
    return raw;
}

TEST(IpEndpoint, ReadsAnIpv4RawAddressWithItsBigEndianPort) {
    Raw raw{};
    const std::uint16_t family = 2;
    std::memcpy(raw.data() + 2, &family, sizeof family);
    raw[4] = 0x01;
    raw[5] = 0xBB;
    raw[6] = 10;
    raw[9] = 1;
    const IpEndpoint endpoint = ipEndpointFromRawAddress(raw);
    EXPECT_EQ(endpoint.family(), utils::IpAddressFamily::IPv4);
    EXPECT_EQ(endpoint.port, 443);
    EXPECT_TRUE(hasIpAddress(endpoint));
    EXPECT_EQ(ipEndpointToString(endpoint, true), "10.0.0.1:443");
    EXPECT_EQ(ipEndpointToString(endpoint, false), "10.0.0.1");
    EXPECT_EQ(ipEndpointToWString(endpoint, true), L"10.0.0.1:443");
}

TEST(IpEndpoint, ReadsAnIpv6RawAddressAndBracketsItWithThePort) {
    const in6_addr address = test_support::ipv6("2001:db8::1");
    const IpEndpoint endpoint = ipEndpointFromRawAddress(rawAddress(30, 8080, address.s6_addr, 16));
    EXPECT_EQ(endpoint.family(), utils::IpAddressFamily::IPv6);
    EXPECT_EQ(ipEndpointToString(endpoint, true), "[2001:db8::1]:8080");
    EXPECT_EQ(ipEndpointToWString(endpoint, false), L"2001:db8::1");
}

TEST(IpEndpoint, OtherFamiliesAndTheDefaultHaveNoAddressAndNoText) {
    const std::uint8_t bytes[4] = {10, 0, 0, 1};
    for (const IpEndpoint& endpoint :
         {IpEndpoint{}, ipEndpointFromRawAddress(rawAddress(1, 443, bytes, 4)),
          ipEndpointFromRawAddress(Raw{})}) {
        EXPECT_EQ(endpoint.family(), utils::IpAddressFamily::None);
        EXPECT_EQ(endpoint.port, 0);
        EXPECT_FALSE(hasIpAddress(endpoint));
        EXPECT_FALSE(ipEndpointToString(endpoint, true).has_value());
        EXPECT_FALSE(ipEndpointToWString(endpoint, false).has_value());
    }
}

TEST(IpEndpoint, ReadsNumericTextOnly) {
    struct Case {
        const wchar_t* text;
        const char* expected;  // null: no endpoint
    };
    const Case cases[] = {
        {L"10.0.0.1:443", "10.0.0.1:443"},
        {L"10.0.0.1", "10.0.0.1:0"},
        {L"[2001:db8::1]:80", "[2001:db8::1]:80"},
        {L"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]:0"},
        {L"", nullptr},
        {L"not an address", nullptr},
        // A host name is no address: reading events never asks the name service.
        {L"localhost:80", nullptr},
        {L"10.0.0.256", nullptr},
    };
    for (const Case& c : cases) {
        const auto endpoint = ipEndpointFromText(c.text);
        if (c.expected == nullptr) {
            EXPECT_FALSE(endpoint.has_value()) << utils::wideToUtf8(c.text);
        } else {
            ASSERT_TRUE(endpoint.has_value()) << utils::wideToUtf8(c.text);
            EXPECT_EQ(ipEndpointToString(*endpoint, true), c.expected);
        }
    }
}

TEST(IpEndpoint, Ipv6TextWithPortMatchesPython) {
    std::mt19937 rng(20240521);
    std::vector<IpEndpoint> endpoints;
    std::ostringstream input;
    for (int i = 0; i < 64; ++i) {
        const auto bytes = test_support::randomIpv6(rng);
        const auto port = static_cast<std::uint16_t>(rng());
        endpoints.push_back(ipEndpointFromRawAddress(rawAddress(30, port, bytes.data(), 16)));
        for (std::uint8_t b : bytes) {
            input << fmt::format("{:02x}", b);
        }
        input << ' ' << port << '\n';
    }
    const auto expected = test_support::runPython(
        "import ipaddress, sys\n"
        "for line in sys.stdin:\n"
        "    hexbytes, port = line.split()\n"
        "    print(f'[{ipaddress.IPv6Address(bytes.fromhex(hexbytes))}]:{port}')\n",
        input.str());
    ASSERT_EQ(expected.size(), endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        EXPECT_EQ(ipEndpointToString(endpoints[i], true), expected[i]);
    }
}

}  // namespace
