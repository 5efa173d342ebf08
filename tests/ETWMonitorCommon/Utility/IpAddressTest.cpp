/*
 * Checks the address helpers of utils in both directions, text to address and address to text,
 * against fixed tables and two references, inet_ntop and Python's ipaddress module. The parsing
 * tests fill the output variables with marker values first, so they also prove that a refused text
 * leaves them alone. The random test sends all its addresses to Python in one script and reads the
 * answers back in the same order. The local-host tests install a made-up interface list through
 * FakeInterfaces, which is process-wide state that its destructor resets, so such an object has to
 * live as long as the calls that depend on it.
 */
#include "ETWMonitorCommon/Utility/IpAddress.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"

using utils::IpAddress;

namespace {

std::string textOf(const IpAddress& address) {
    return utils::ipAddressToString(address).value_or("<none>");
}

// Supplies a fixed interface list to the local-host test for the life of the object.
class FakeInterfaces {
public:
    // All addresses go into a single interface named en0. With readable set to false the list is
    // still handed over, but reading it is to fail.
    explicit FakeInterfaces(std::vector<std::string> addresses, bool readable = true) {
        platform::NetworkInterface fake{"en0", {}, {}, {}};
        for (const auto& text : addresses) {
            // A colon occurs in IPv6 texts only, so it is enough to tell the two families apart
            // here.
            if (text.find(':') != std::string::npos) {
                fake.ipv6.push_back(test_support::ipv6(text.c_str()));
            } else {
                fake.ipv4.push_back({test_support::ipv4(text.c_str()), {}});
            }
        }
        platform_control::setNetworkInterfaces(std::vector{fake}, readable);
    }
    // Runs on an early return from a failed ASSERT too, so the fake list does not leak into the
    // next test.
    ~FakeInterfaces() { platform_control::setNetworkInterfaces(std::nullopt); }
};

}  // namespace

TEST(SplitHostPort, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::string address;  // text of the result
        std::uint16_t port;   // 7 when the port is left alone
    };
    // The entry with the embedded NUL passes its length, 9 + 1 + 5 = 15, because a plain literal
    // would end at the NUL and become the valid text 192.0.2.1.
    const Case cases[] = {
        {"192.0.2.1:8080", true, "192.0.2.1", 8080},
        {"[2001:db8::1]:443", true, "2001:db8::1", 443},
        {"2001:db8::1", true, "2001:db8::1", 7},
        {"192.0.2.1", true, "192.0.2.1", 7},
        {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1", 7},
        {"192.0.2.1:65535", true, "192.0.2.1", 65535},
        {"192.0.2.1:0", true, "192.0.2.1", 0},
        {"192.0.2.1: +80x", true, "192.0.2.1", 80},  // as the C library reads numbers
        {"192.0.2.1:70000", false, "", 7},           // no silent wrap to 4464
        {"192.0.2.1:65536", false, "", 7},
        {"192.0.2.1:-1", false, "", 7},
        {"192.0.2.1:99999999999", false, "", 7},
        {"192.0.2.1:http", false, "", 7},
        {"192.0.2.1:", false, "", 7},
        {"[2001:db8::1]", false, "", 7},
        {"localhost", false, "", 7},  // names are not looked up
        {"localhost:80", false, "", 7},
        {"host.example.invalid:443", false, "", 7},
        {std::string("192.0.2.1\0.evil", 15), false, "", 7},
        {"", false, "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress address = test_support::ipv4("203.0.113.9");
        std::uint16_t port = 7;
        EXPECT_EQ(utils::splitHostPort(c.text, address, &port), c.ok);
        EXPECT_EQ(textOf(address), c.ok ? c.address : "203.0.113.9");
        EXPECT_EQ(port, c.port);

        // The wide overload must come to the same verdict and port. Widening character by
        // character works because the table holds ASCII only.
        IpAddress fromWide;
        std::uint16_t widePort = 7;
        EXPECT_EQ(
            utils::splitHostPort(std::wstring(c.text.begin(), c.text.end()), fromWide, &widePort),
            c.ok);
        EXPECT_EQ(widePort, c.port);
    }
}

TEST(SplitHostPort, WithoutPortPointerAndByFamily) {
    IpAddress address;
    // The port part is not looked at when nobody wants the port.
    EXPECT_TRUE(utils::splitHostPort("192.0.2.1:http", address));
    EXPECT_EQ(textOf(address), "192.0.2.1");

    // One port variable serves the calls below, so each expectation depends on what the call
    // before it left there.
    in_addr v4{};
    in6_addr v6{};
    std::uint16_t port = 7;
    EXPECT_TRUE(utils::splitHostPortV4("192.0.2.1:53", v4, &port));
    EXPECT_EQ(port, 53);
    // An IPv4 text is valid as such but has the wrong family for this function. The port must stay
    // 53 from the previous call and not become 54.
    EXPECT_FALSE(utils::splitHostPortV6("192.0.2.1:54", v6, &port));
    EXPECT_EQ(port, 53) << "a refused family changes nothing";
    EXPECT_TRUE(utils::splitHostPortV6(L"[::1]:55", v6, &port));
    EXPECT_EQ(port, 55);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6));
    // The port pointer may be null in the variants for one family as well.
    EXPECT_FALSE(utils::splitHostPortV4(L"::1", v4, nullptr));

    // Two colons are the smallest number that counts as multiple; the single one of a host:port
    // text does not.
    EXPECT_TRUE(utils::hasMultipleColons(L"a:b:c"));
    EXPECT_FALSE(utils::hasMultipleColons(L"a:b"));
    EXPECT_FALSE(utils::hasMultipleColons(L""));
}

TEST(EndpointToString, Table) {
    struct Case {
        IpAddress address;
        bool withPort;
        std::string expected;  // empty: false
    };
    // IPv6 gets brackets only together with a port, since the port's colon could not be told from
    // those of the address otherwise. The address without a value is refused.
    const Case cases[] = {
        {test_support::ipv4("192.0.2.1"), true, "192.0.2.1:443"},
        {test_support::ipv4("192.0.2.1"), false, "192.0.2.1"},
        {test_support::ipv6("2001:db8::1"), true, "[2001:db8::1]:443"},
        {test_support::ipv6("2001:db8::1"), false, "2001:db8::1"},
        {IpAddress(), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Both output strings start with a marker, which has to survive when the function returns
        // false.
        std::string text = "unchanged";
        std::wstring wideText = L"unchanged";
        const bool ok = !c.expected.empty();
        EXPECT_EQ(utils::endpointToString(c.address, 443, text, c.withPort), ok);
        EXPECT_EQ(utils::endpointToString(c.address, 443, wideText, c.withPort), ok);
        EXPECT_EQ(text, ok ? c.expected : "unchanged");
        EXPECT_EQ(wideText, ok ? std::wstring(c.expected.begin(), c.expected.end()) : L"unchanged");
    }
    std::wstring wideText;
    EXPECT_FALSE(utils::ipAddressToString(IpAddress(), wideText));
}

// The libc's inet_ntop is the reference for the dotted quad: every byte value in every place.
TEST(IpAddressText, Ipv4AgreesWithInetNtop) {
    for (unsigned v = 0; v < 256; ++v) {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
            static_cast<unsigned char>(v / 2), static_cast<unsigned char>(v * 7)};
        in_addr a{};
        // The bytes are already in network order, first octet first, so they are copied without
        // htonl.
        std::memcpy(&a, bytes, sizeof bytes);
        char expected[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &a, expected, sizeof expected), nullptr);
        EXPECT_EQ(textOf(IpAddress(a)), expected);
    }
}

// python's ipaddress writes and reads the same addresses; ours must agree both ways.
TEST(IpAddressText, AgreesWithPythonIpaddress) {
    // The fixed seed gives the same addresses in each run, so a failure can be repeated.
    std::mt19937 rng(424242);
    std::vector<std::array<std::uint8_t, 16>> addresses;
    std::ostringstream script;
    script << "import ipaddress\nfor h in [\n";
    for (int i = 0; i < 500; ++i) {
        // Even indexes are IPv4 and odd ones IPv6. The checking loop below works out the family
        // from the index in the same way, so the two must be changed together.
        const bool isV6 = i % 2 == 1;
        std::array<std::uint8_t, 16> bytes{};
        if (isV6) {
            bytes = test_support::randomIpv6(rng);
        } else {
            // Which address the number stands for depends on the machine's byte order, but that
            // does no harm: Python and the code under test both get the same four bytes from the
            // array.
            const auto v4 = static_cast<std::uint32_t>(rng());
            std::memcpy(bytes.data(), &v4, sizeof v4);
        }
        addresses.push_back(bytes);
        // Only 4 or 16 bytes are written, as 8 or 32 hex digits, because Python picks the family
        // by the number of bytes. The comma after the last entry is allowed in a Python list.
        script << "  '"
               << fmt::format("{:02x}",
                              fmt::join(bytes.begin(), bytes.begin() + (isV6 ? 16 : 4), ""))
               << "',\n";
    }
    // Prints two words per address, the short form and the one with all zeros written out. For
    // IPv4 both are the same.
    script << "]:\n"
              "    a = ipaddress.ip_address(bytes.fromhex(h))\n"
              "    print(a, a.exploded)\n";
    std::istringstream python(test_support::runPython(script.str()));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool isV6 = i % 2 == 1;
        IpAddress address;
        if (isV6) {
            in6_addr a{};
            std::memcpy(a.s6_addr, addresses[i].data(), 16);
            address = a;
        } else {
            in_addr a{};
            std::memcpy(&a, addresses[i].data(), 4);
            address = a;
        }
        std::string compressed, exploded;
        // Stops at the first missing answer, as every later comparison would then use the wrong
        // words.
        ASSERT_TRUE(python >> compressed >> exploded);
        EXPECT_EQ(textOf(address), compressed);

        // The long form goes back in, so the parser must accept leading zeros and uncompressed
        // groups as well. The index serves as the port; it stays below 500 and so always fits.
        const std::string withPort =
            isV6 ? "[" + exploded + "]:" + std::to_string(i) : exploded + ":" + std::to_string(i);
        IpAddress back;
        std::uint16_t port = 0;
        ASSERT_TRUE(utils::splitHostPort(withPort, back, &port)) << withPort;
        EXPECT_EQ(port, i);
        EXPECT_EQ(textOf(back), compressed);
    }
}

TEST(IpEndpointFromRaw, ReadsFamilyPortAndAddress) {
    // Builds a raw endpoint that holds an IPv4 address at offset 6 and an IPv6 address at offset
    // 10, whatever the family. The result therefore shows which of the two the family made the
    // reader choose.
    auto raw = [](std::uint16_t family) {
        std::array<std::uint8_t, utils::kRawAddressSize> bytes{};
        // Stays 30 for every family, so the case with family 2 also shows that the family is taken
        // from offset 2 and not from the first byte.
        bytes[0] = 30;
        std::memcpy(bytes.data() + 2, &family, 2);  // host byte order
        // 0x01BB is 443. Written byte by byte, it is in network order on any machine.
        bytes[4] = 0x01;                            // port 443, network byte order
        bytes[5] = 0xBB;
        const std::uint8_t v4[] = {192, 0, 2, 1};
        std::memcpy(bytes.data() + 6, v4, 4);
        in6_addr v6{};
        inet_pton(AF_INET6, "2001:db8::1", &v6);
        std::memcpy(bytes.data() + 10, v6.s6_addr, 16);
        return bytes;
    };
    struct Case {
        std::uint16_t family;
        std::string address;
        std::uint16_t port;
    };
    // Family 2 selects the four-byte address and 30 the sixteen-byte one. 1 and 10 select neither:
    // the address stays empty and the port keeps its 9.
    const Case cases[] = {
        {2, "192.0.2.1", 443}, {30, "2001:db8::1", 443}, {1, "<none>", 9}, {10, "<none>", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const auto bytes = raw(c.family);
        IpAddress address;
        std::uint16_t port = 9;
        utils::ipEndpointFromRaw(bytes, address, port);
        EXPECT_EQ(textOf(address), c.address);
        EXPECT_EQ(port, c.port);
        IpAddress addressOnly;
        utils::ipAddressFromRaw(bytes, addressOnly);
        EXPECT_EQ(textOf(addressOnly), c.address);
    }
}

TEST(IsLocalHost, KnownNamesAndInterfaceAddresses) {
    const FakeInterfaces interfaces({"128.0.0.1", "2001:db8::5"});
    // A port or an instance name after the host is ignored, and the known names match in any case.
    // The IPv4-mapped form of an interface's IPv4 address does not count as that address.
    const std::pair<std::wstring, bool> cases[] = {
        {L"LOCALHOST", true},
        {L"(Local)", true},
        {L"localhost\\SQLEXPRESS", true},
        {L"127.0.0.5", true},
        {L"127", true},
        {L"::1", true},
        {L"128.0.0.1", true},
        {L"128.0.0.1:3306", true},
        {L"128.0.0.1\\INSTANCE", true},
        {L"[2001:db8::5]:3306", true},
        {L"128.0.0.2", false},
        {L"2001:db8::6", false},
        {L"::ffff:128.0.0.1", false},
        {L"", false},
    };
    for (const auto& [host, local] : cases) {
        SCOPED_TRACE(std::string(host.begin(), host.end()));
        EXPECT_EQ(utils::isLocalHost(host), local);
    }
}

TEST(IsLocalHost, UnreadableInterfacesLeaveOnlyTheKnownNames) {
    // The list names the very address asked for below, but it is marked as unreadable, so the
    // address must not be found.
    const FakeInterfaces interfaces({"128.0.0.1"}, false);
    EXPECT_FALSE(utils::isLocalHost(L"128.0.0.1"));
    EXPECT_TRUE(utils::isLocalHost(L"localhost"));
}

// A configured host name is resolved (unlike packet texts). Uses a name from /etc/hosts so
// that no DNS server is asked.
TEST(IsLocalHost, ResolvesConfiguredNames) {
    // If the file can not be opened, the loop reads nothing and the test is skipped further down.
    std::ifstream hosts("/etc/hosts");
    std::string line, name, address;
    while (std::getline(hosts, line)) {
        std::istringstream fields(line);
        std::string ip, first;
        // Takes the first line with an address and a name. Blank lines fail the extraction,
        // comment lines have a # in their first word or lack usable fields, and IPv6 entries are
        // passed over.
        if (fields >> ip >> first && ip.find('#') == std::string::npos &&
            ip.find(':') == std::string::npos && first != "localhost") {
            address = ip;
            name = first;
            break;
        }
    }
    if (name.empty()) {
        GTEST_SKIP() << "/etc/hosts names no IPv4 host besides localhost";
    }
    const std::wstring wideName(name.begin(), name.end());
    {
        // The inner block ends this list before the next one is installed.
        const FakeInterfaces interfaces({address});
        EXPECT_TRUE(utils::isLocalHost(wideName)) << name << " -> " << address;
    }
    // The same name with a list that lacks its address must not be local, which shows that the
    // result above came from the interface list.
    const FakeInterfaces other({"198.51.100.77"});
    EXPECT_FALSE(utils::isLocalHost(wideName));
    IpAddress parsed;
    EXPECT_FALSE(utils::splitHostPort(name, parsed)) << "splitHostPort looks up no names";
}
