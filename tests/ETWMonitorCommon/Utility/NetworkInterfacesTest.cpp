#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

#include <arpa/inet.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "support/IpTestSupport.h"
#include "support/PythonOracle.h"

namespace {

// Feeds the stand-in a fixed interface list for the life of the object.
class FedInterfaces {
public:
    explicit FedInterfaces(std::vector<platform::NetworkInterface> interfaces,
                           bool readable = true) {
        platform_control::setNetworkInterfaces(std::move(interfaces), readable);
    }
    ~FedInterfaces() { platform_control::setNetworkInterfaces(std::nullopt); }
    FedInterfaces(const FedInterfaces&) = delete;
    FedInterfaces& operator=(const FedInterfaces&) = delete;
};

std::vector<std::string> ipv4Texts(const machine_data::InterfaceData& data) {
    std::vector<std::string> texts;
    for (const auto& v4 : data.ipv4Addresses) {
        char address[INET_ADDRSTRLEN];
        char mask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v4.address, address, sizeof address);
        inet_ntop(AF_INET, &v4.mask, mask, sizeof mask);
        texts.push_back(std::string(address) + "/" + mask);
    }
    return texts;
}

std::vector<std::string> ipv6Texts(const machine_data::InterfaceData& data) {
    std::vector<std::string> texts;
    for (const auto& v6 : data.ipv6Addresses) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        texts.emplace_back(text);
    }
    return texts;
}

}  // namespace

// The system's interfaces, checked against the kernel's own list of hardware addresses
// (read by python from /sys) and the loopback address every Linux machine has.
TEST(NetworkInterfaces, ReadsTheSystemInterfacesOnePerHardwareAddress) {
    std::vector<machine_data::InterfaceData> interfaces;
    ASSERT_TRUE(machine_data::collectNetworkInterfaces(interfaces));

    std::set<std::uint64_t> ours;
    bool loopback = false;
    for (const auto& i : interfaces) {
        EXPECT_TRUE(ours.insert(i.macAddress.value).second) << "one entry per hardware address";
        EXPECT_FALSE(i.macAddress.eui64);
        for (const auto& v4 : i.ipv4Addresses) {
            if (v4.address.s_addr == htonl(INADDR_LOOPBACK)) {
                loopback = v4.mask.s_addr == htonl(0xFF000000u);
            }
        }
    }
    EXPECT_TRUE(loopback) << "127.0.0.1 with mask 255.0.0.0";

    std::istringstream python(test_support::runPython(
        "import socket\n"
        "for _, name in socket.if_nameindex():\n"
        "    text = open('/sys/class/net/%s/address' % name).read().strip()\n"
        "    print(int(text.replace(':', ''), 16) if len(text) == 17 else 0)\n"));
    std::set<std::uint64_t> theirs;
    for (std::uint64_t value; python >> value;) {
        theirs.insert(value);
    }
    EXPECT_EQ(ours, theirs);
}

TEST(NetworkInterfaces, InterfacesOfOneHardwareAddressBecomeOneRecord) {
    const auto v4 = [](const char* address, const char* mask) {
        return platform::InterfaceIpv4Address{test_support::ipv4(address),
                                              test_support::ipv4(mask)};
    };
    const FedInterfaces fed({
        {"en0",
         "00:1a:2b:3c:4d:5e",
         {v4("10.0.0.2", "255.0.0.0")},
         {test_support::ipv6("fe80::1")}},
        {"utun0", "", {v4("10.8.0.1", "255.255.255.0")}, {}},
        {"bridge0",
         "00:1A:2B:3C:4D:5E",
         {v4("10.0.0.2", "255.255.0.0"), v4("10.0.0.2", "255.0.0.0"), v4("10.0.0.3", "255.0.0.0")},
         {test_support::ipv6("fe80::1"), test_support::ipv6("2001:db8::7")}},
        {"gif0", "not an address", {}, {test_support::ipv6("fe80::9")}},
        {"en5", "aa-bb-cc-dd-ee-ff-00-11", {}, {}},
    });
    std::vector<machine_data::InterfaceData> interfaces(3);  // replaced, not appended to
    ASSERT_TRUE(machine_data::collectNetworkInterfaces(interfaces));
    ASSERT_EQ(interfaces.size(), 3u);

    EXPECT_EQ(interfaces[0].macAddress, (machine_data::MacAddress{0x001A2B3C4D5E, false}));
    EXPECT_EQ(ipv4Texts(interfaces[0]),
              (std::vector<std::string>{"10.0.0.2/255.0.0.0", "10.0.0.2/255.255.0.0",
                                        "10.0.0.3/255.0.0.0"}));
    EXPECT_EQ(ipv6Texts(interfaces[0]), (std::vector<std::string>{"fe80::1", "2001:db8::7"}));

    // No hardware address and one that does not parse share the zero address.
    EXPECT_EQ(interfaces[1].macAddress, machine_data::MacAddress{});
    EXPECT_EQ(ipv4Texts(interfaces[1]), (std::vector<std::string>{"10.8.0.1/255.255.255.0"}));
    EXPECT_EQ(ipv6Texts(interfaces[1]), (std::vector<std::string>{"fe80::9"}));

    EXPECT_EQ(interfaces[2].macAddress, (machine_data::MacAddress{0xAABBCCDDEEFF0011, true}));
}

TEST(NetworkInterfaces, UnreadableInterfacesFailWithAnEmptyList) {
    const FedInterfaces fed({{"en0", "00:1a:2b:3c:4d:5e", {}, {}}}, false);
    std::vector<machine_data::InterfaceData> interfaces(2);
    EXPECT_FALSE(machine_data::collectNetworkInterfaces(interfaces));
    EXPECT_TRUE(interfaces.empty());
}

TEST(NetworkInterfaces, ParseMacAddressTakesSixOrEightGroups) {
    using machine_data::MacAddress;
    const struct {
        const char* text;
        std::optional<MacAddress> parsed;
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff", MacAddress{0xAABBCCDDEEFF, false}},
        {"AA-BB-CC-DD-EE-FF", MacAddress{0xAABBCCDDEEFF, false}},
        {"aa-bb-cc-dd-ee-ff-00-11", MacAddress{0xAABBCCDDEEFF0011, true}},
        {"0:1:2:3:4:5:6:7", MacAddress{0x0001020304050607, true}},
        {"aa:bb:cc:dd:ee:ff:zz", MacAddress{0xAABBCCDDEEFF, false}},  // trailing text ignored
        {"aa:bb:cc", std::nullopt},
        {"aa:bb:cc-dd-ee-ff", std::nullopt},
        {"", std::nullopt},
        {"gg:bb:cc:dd:ee:ff", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(machine_data::parseMacAddress(c.text), c.parsed) << c.text;
    }
}

TEST(NetworkInterfaces, NoInterfaceIsFoundByIndexOnThisPlatform) {
    machine_data::InterfaceData data;
    data.macAddress = {0x1234, false};
    EXPECT_EQ(machine_data::getInterfaceData(1, data), -1);
    EXPECT_EQ(data.macAddress, (machine_data::MacAddress{0x1234, false}));
}
