/*
 * Checks the IPv4 and IPv6 subnet types: parsing of address/prefix texts, membership, equality and
 * the two ways to print them. A subnet keeps the address it was read from beside its network, and
 * the tests tell the two apart throughout. Fixed tables cover the accepted and refused texts, and
 * a last test compares 400 random subnets with Python's ipaddress. That test collects its own
 * results while it writes the Python script, then runs the script once and compares line by line,
 * so both sides must keep the same order.
 */
#include "ETWMonitorCommon/Utility/IpSubnet.h"

#include <arpa/inet.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IpTextForms.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"

using rules::In6AddrSubnet;
using rules::InAddrSubnet;

namespace {

// Cuts each wide character down to a char, which loses nothing for the ASCII texts used here.
std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

using test_support::wide;

// Takes the number as in_addr stores it, so callers with a host-order value must convert it with
// htonl first. The buffer has room for the longest dotted quad, so inet_ntop does not return null.
std::string text4(std::uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char buffer[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buffer, sizeof buffer);
}

std::string text6(const std::array<std::uint8_t, 16>& bytes) {
    char buffer[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
}

}  // namespace

TEST(InAddrSubnet, ParsesAndDescribesPrefixes) {
    InAddrSubnet subnet;
    // The text has bits set beyond its prefix. They are accepted and cleared in the network, but
    // kept in the address.
    ASSERT_TRUE(subnet.parse(L"10.1.2.3/8"));
    EXPECT_EQ(text4(subnet.network()), "10.0.0.0");
    EXPECT_EQ(text4(subnet.mask()), "255.0.0.0");
    EXPECT_EQ(subnet.prefixLength(), 8u);
    EXPECT_TRUE(subnet.contains(test_support::ipv4("10.200.0.1")));
    EXPECT_FALSE(subnet.contains(test_support::ipv4("11.0.0.1")));
    // The first flag adds the prefix length, the second prints the address as read instead of the
    // network.
    EXPECT_EQ(subnet.toString(true, false), L"10.0.0.0/8");
    EXPECT_EQ(subnet.toString(true, true), L"10.1.2.3/8");
    EXPECT_EQ(subnet.toString(false, false), L"10.0.0.0");

    InAddrSubnet other;
    ASSERT_TRUE(other.parse(L"10.9.9.9/8"));
    EXPECT_TRUE(subnet == other);
    ASSERT_TRUE(other.parse(L"10.9.9.9/9"));
    EXPECT_FALSE(subnet == other);
}

TEST(InAddrSubnet, ParseTable) {
    struct Case {
        std::wstring text;
        bool ok;
        std::uint32_t prefix;
    };
    // A prefix that is too long is cut to 32, as with /40, but a number too big to read is
    // refused. Blanks and a plus sign may stand before the prefix digits, while nothing may follow
    // them. The text with the NUL passes its length, 8 + 1 + 2 = 11, so that the part after the
    // NUL reaches the parser.
    const Case cases[] = {
        {L"10.1.2.3", true, 32},
        {L"10.1.2.3/40", true, 32},
        {L"10.1.2.3/0", true, 0},
        {L"10.1.2.3/ 16", true, 16},
        {L"10.1.2.3/+16", true, 16},
        {L"10.1.2.3/8x", false, 0},
        {L"10.1.2.3/8 ", false, 0},
        {L"10.1.2.3/", false, 0},
        {L"10.1.2.3/-8", false, 0},
        {L"10.1.2.3/+", false, 0},
        {L"10.1.2.3/99999999999", false, 0},
        {L"10.1.2", false, 0},
        {L"host.example/8", false, 0},
        {L"2001:db8::1/8", false, 0},
        {L" 10.1.2.3/8", false, 0},
        {std::wstring(L"10.1.2.3\0/8", 11), false, 0},
        {L"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // Starts from a valid subnet to show that a refused text changes nothing.
        InAddrSubnet subnet(test_support::ipv4("192.0.2.1"), 24);
        const InAddrSubnet before = subnet;
        EXPECT_EQ(subnet.parse(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(subnet.prefixLength(), c.prefix);
        } else {
            EXPECT_TRUE(subnet == before);
            // Compared separately because == does not look at the host bits.
            EXPECT_EQ(subnet.address(), before.address());
        }
    }
}

TEST(In6AddrSubnet, ParsesAndDescribesPrefixes) {
    In6AddrSubnet subnet;
    ASSERT_TRUE(subnet.parse(L"2001:db8::1/33"));
    // 33 bits are four full bytes and the top bit of the fifth. The bytes not listed are zero.
    const In6AddrSubnet::Bytes mask{0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    EXPECT_EQ(subnet.mask(), mask);
    EXPECT_EQ(subnet.prefixLength(), 33u);
    EXPECT_EQ(subnet.toString(true, false), L"2001:db8::/33");
    EXPECT_EQ(subnet.toString(true, true), L"2001:db8::1/33");

    // Without a prefix the subnet is the single address.
    ASSERT_TRUE(subnet.parse(L"2001:db8::1"));
    EXPECT_EQ(subnet.prefixLength(), 128u);
    // A zone after the address is refused, and so is an address of the other family.
    EXPECT_FALSE(subnet.parse(L"2001:db8::1%eth0/64"));
    EXPECT_FALSE(subnet.parse(L"10.0.0.1/8"));

    // Prefix 0 leaves no bit to compare, so every IPv6 address is inside.
    ASSERT_TRUE(subnet.parse(L"2001:db8::/0"));
    EXPECT_TRUE(subnet.contains(test_support::ipv6("ffff::1")));
    EXPECT_TRUE(subnet.contains(test_support::ipv6("::")));
}

// Rule texts print values as addresses and patterns as their networks, whatever the address
// the pattern was read from; the string options apply to the whole text.
TEST(IpTextForms, WideFormattersWriteAddressesAndNetworks) {
    const in6_addr v6 = test_support::ipv6("2001:db8::1");
    EXPECT_EQ(fmt::format(L"{}|{:>12}|{}", test_support::ipv4("192.0.2.1"),
                          test_support::ipv4("10.0.0.7"), v6),
              L"192.0.2.1|    10.0.0.7|2001:db8::1");
    InAddrSubnet subnet4;
    ASSERT_TRUE(subnet4.parse(L"10.1.2.3/8"));
    In6AddrSubnet subnet6;
    ASSERT_TRUE(subnet6.parse(L"2001:db8::1/33"));
    EXPECT_EQ(fmt::format(L"{}|{:*<12}|{}", subnet4, subnet4, subnet6),
              L"10.0.0.0/8|10.0.0.0/8**|2001:db8::/33");
    // A subnet made without arguments has prefix length 0.
    EXPECT_EQ(fmt::format(L"{}|{}", InAddrSubnet(), In6AddrSubnet()), L"0.0.0.0/0|::/0");
    EXPECT_EQ(fmt::format(L"{}", InAddrSubnet(test_support::ipv4("192.0.2.9"), 32)),
              L"192.0.2.9/32");
}

// python's ipaddress decides membership and writes the network for many random subnets.
TEST(IpSubnets, AgreeWithPythonIpaddress) {
    std::mt19937 rng(20240531);
    std::ostringstream script;
    script << "import ipaddress\ncases = [\n";
    struct Ours {
        std::string network;
        std::vector<bool> contains;
    };
    std::vector<Ours> ours;
    for (int i = 0; i < 400; ++i) {
        const bool isV6 = i % 2 == 1;
        std::string addressText;
        std::vector<std::string> probes;
        Ours result;
        // The divisors are one more than the longest prefix, so that /32 and /128 occur as well as
        // /0.
        const auto prefix = static_cast<std::uint32_t>(rng() % (isV6 ? 129 : 33));
        if (!isV6) {
            const auto address = static_cast<std::uint32_t>(rng());
            addressText = text4(address);
            InAddrSubnet subnet;
            EXPECT_TRUE(subnet.parse(wide(fmt::format("{}/{}", addressText, prefix))));
            result.network = narrow(fmt::format(L"{}", subnet));
            const std::uint32_t hostOrder = ntohl(address);
            // The first probe is any address. The second changes only bits after the prefix: with
            // /24 the shift leaves 8 low bits, so it stays inside. The cap at 31 keeps the shift
            // below the word size, so with /32 the last bit may still flip and put the probe
            // outside. The third flips one bit k counted from the top and is inside only if k is
            // at least the prefix length. The braces fix the order of the rng calls, so the values
            // repeat.
            const std::uint32_t candidates[] = {
                static_cast<std::uint32_t>(rng()),
                htonl(hostOrder ^ (rng() >> std::min<std::uint32_t>(prefix, 31))),
                htonl(hostOrder ^ (1u << (31 - rng() % 32)))};
            for (const std::uint32_t probe : candidates) {
                probes.push_back(text4(probe));
                result.contains.push_back(
                    subnet.contains(test_support::ipv4(probes.back().c_str())));
            }
        } else {
            const auto address = test_support::randomIpv6(rng);
            addressText = text6(address);
            In6AddrSubnet subnet;
            EXPECT_TRUE(subnet.parse(wide(fmt::format("{}/{}", addressText, prefix))));
            result.network = narrow(fmt::format(L"{}", subnet));
            for (int p = 0; p < 3; ++p) {
                auto probe = p == 0 ? test_support::randomIpv6(rng) : address;
                // Probes 1 and 2 differ from the subnet's address in one bit, because a random
                // address would hardly ever fall into a long prefix. Bit 10, for example, is 0x80
                // >> 2 = 0x20 in byte 1.
                if (p > 0) {
                    const std::size_t bit = rng() % 128;
                    probe[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
                }
                probes.push_back(text6(probe));
                result.contains.push_back(
                    subnet.contains(test_support::ipv6(probes.back().c_str())));
            }
        }
        script << fmt::format("  ('{}/{}', ['{}', '{}', '{}']),\n", addressText, prefix, probes[0],
                              probes[1], probes[2]);
        ours.push_back(result);
    }
    // strict=False is needed because ip_network otherwise raises an error for addresses with host
    // bits set. Each case prints its network and three digits, 1 for inside.
    script << "]\n"
              "for text, probes in cases:\n"
              "    net = ipaddress.ip_network(text, strict=False)\n"
              "    print(net, *[int(ipaddress.ip_address(p) in net) for p in probes])\n";
    std::istringstream python(test_support::runPython(script.str()));
    for (const auto& result : ours) {
        std::string network;
        int in[3] = {};
        // A failed read ends the test, since the remaining answers would no longer line up with
        // the cases.
        ASSERT_TRUE(python >> network >> in[0] >> in[1] >> in[2]);
        EXPECT_EQ(result.network, network);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(result.contains[p], in[p] == 1) << network << " probe " << p;
        }
    }
}
