// The layer's interface addresses and Ethernet-type hardware addresses, over fed system
// lists: what is kept of each family, the kinds taken from the system configuration, and the
// length the caller learns when its array is too small.

#include "legacy/platform/OsNetworkInterfaces.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/platform/FedAdapters.h"
#include "legacy/platform/OsEventLog.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsNetworkInterfaces_control.h"

namespace {

using test_support::FedAdapter;
using test_support::FedAdapters;
using test_support::hardwareBytes;

std::uint64_t interfacesLayerPair(std::uint32_t code) {
    return static_cast<std::uint64_t>(code) << 32 | 2;
}

struct KeptAddress {
    std::string name;
    std::uint32_t kind;
    std::string value;  // hardware bytes in hex, or "address/netmask"

    bool operator==(const KeptAddress&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KeptAddress& kept) {
    return out << kept.name << " " << kept.kind << " " << kept.value;
}

std::vector<KeptAddress> keptAddresses() {
    std::vector<KeptAddress> kept;
    OsInterfaceAddress* list = OsGetInterfaceAddresses();
    for (const OsInterfaceAddress* at = list; at != nullptr; at = at->next) {
        std::string value;
        char text[INET6_ADDRSTRLEN];
        if (at->kind == kOsInterfaceLinkLayer) {
            for (const std::uint8_t byte : at->value.hardware) {
                std::snprintf(text, sizeof text, "%02x", byte);
                value += text;
            }
        } else if (at->kind == kOsInterfaceIpv4) {
            value = inet_ntop(AF_INET, &at->value.ipv4.address, text, sizeof text);
            value += "/";
            value += inet_ntop(AF_INET, &at->value.ipv4.netmask, text, sizeof text);
        } else {
            value = inet_ntop(AF_INET6, &at->value.ipv6.address, text, sizeof text);
            value += "/";
            value += inet_ntop(AF_INET6, &at->value.ipv6.netmask, text, sizeof text);
        }
        kept.push_back({at->name, at->kind, value});
    }
    OsFreeInterfaceAddresses(list);
    return kept;
}

std::vector<std::uint8_t> ip6(const char* text) {
    std::vector<std::uint8_t> bytes(16);
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

TEST(OsInterfaceAddresses, KeepsIpAddressesAndEachEthernetAddressOncePerName) {
    FedAdapters fed;
    const std::vector<std::uint8_t> mac = hardwareBytes(0x5E4D3C2B1A00);
    fed.feedAddresses({
        {"en0", AF_PACKET, mac, {}},
        {"en0", AF_INET, {192, 0, 2, 7}, {255, 255, 255, 0}},
        {"en0", AF_PACKET, mac, {}},      // listed twice: kept once
        {"bridge0", AF_PACKET, mac, {}},  // another name: kept
        {"en0", AF_INET6, ip6("fe80::7"), ip6("ffff:ffff:ffff:ffff::")},
        {"fw0", AF_PACKET, {1, 2, 3, 4, 5, 6, 7, 8}, {}},   // not 6 bytes
        {"ib0", AF_PACKET, mac, {}, 32},                    // not Ethernet
        {"utun0", AF_UNSPEC, {}, {}},                       // no address
        {"an-interface-name", AF_INET, {10, 0, 0, 1}, {}},  // name cut, no netmask
    });
    const std::vector<KeptAddress> expected = {
        {"en0", kOsInterfaceLinkLayer, "001a2b3c4d5e"},
        {"en0", kOsInterfaceIpv4, "192.0.2.7/255.255.255.0"},
        {"bridge0", kOsInterfaceLinkLayer, "001a2b3c4d5e"},
        {"en0", kOsInterfaceIpv6, "fe80::7/ffff:ffff:ffff:ffff::"},
        {"an-interface-na", kOsInterfaceIpv4, "10.0.0.1/0.0.0.0"},
    };
    EXPECT_EQ(keptAddresses(), expected);
}

TEST(OsInterfaceAddresses, NoneWhenTheSystemFailsOrHasNothingToKeep) {
    FedAdapters fed;
    fed.feedAddresses({}, EMFILE);
    EXPECT_EQ(OsGetInterfaceAddresses(), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), static_cast<std::uint64_t>(EMFILE) << 32);
    fed.feedAddresses({{"utun0", AF_UNSPEC, {}, {}}});
    EXPECT_EQ(OsGetInterfaceAddresses(), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), interfacesLayerPair(11));
    std::size_t length = 48;
    OsNetworkInterface array[2];
    EXPECT_EQ(OsGetNetworkInterfaces(array, &length), -1);
    EXPECT_EQ(OsGetNetworkInterfaces(array, nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), interfacesLayerPair(10));
}

TEST(OsNetworkInterfaces, ATooSmallArrayLearnsTheLengthAllNeed) {
    FedAdapters fed({{"en0", 0x0000AA112233, "Ethernet"}, {"en1", 0x0000BB112233, "IEEE80211"}});
    std::size_t length = 0;
    EXPECT_EQ(OsGetNetworkInterfaces(nullptr, &length), -1);
    EXPECT_EQ(OsGetLastErrorPair(), interfacesLayerPair(8));
    EXPECT_EQ(length, 48u);

    // Room for one: it is filled, and the length still says two.
    OsNetworkInterface array[2] = {};
    length = 47;
    EXPECT_EQ(OsGetNetworkInterfaces(array, &length), -1);
    EXPECT_EQ(OsGetLastErrorPair(), interfacesLayerPair(8));
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(array[0].hardwareAddress, 0x0000AA112233u);
    EXPECT_EQ(array[1].hardwareAddress, 0u);

    EXPECT_EQ(OsGetNetworkInterfaces(array, &length), 0);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(array[1].hardwareAddress, 0x0000BB112233u);
    EXPECT_EQ(array[1].addressLength, 6u);
}

TEST(OsNetworkInterfaces, TakeTheKindOfTheConfiguredInterfaceWithTheSameAddress) {
    FedAdapters fed;
    fed.feedAddresses({
        {"en0", AF_PACKET, hardwareBytes(0x010000000001), {}},
        {"en1", AF_PACKET, hardwareBytes(0x010000000002), {}},
        {"bridge0", AF_PACKET, hardwareBytes(0x010000000003), {}},
        {"en5", AF_PACKET, hardwareBytes(0x010000000004), {}},
        {"vm0", AF_PACKET, hardwareBytes(0x010000000005), {}},
        {"en9", AF_PACKET, hardwareBytes(0x010000000006), {}},
    });
    auto configured = [](const char* name, std::string text, const char* type, bool builtIn) {
        platform::NetworkInterface interface {
            name, std::move(text), {}, {}
        };
        interface.type = type;
        interface.builtIn = builtIn;
        return interface;
    };
    fed.feedConfiguration({
        // By address, whatever the name; upper-case hexadecimal reads the same.
        configured("Wi-Fi", test_support::hardwareText(0x010000000002, true), "IEEE80211", true),
        configured("Ethernet", test_support::hardwareText(0x010000000001), "Ethernet", true),
        configured("Thunderbolt Bridge", test_support::hardwareText(0x010000000003), "Bridge",
                   false),
        // The first one with the address counts.
        configured("USB", test_support::hardwareText(0x010000000004), "Ethernet", false),
        configured("again", test_support::hardwareText(0x010000000004), "IEEE80211", true),
        // A text that is not 17 characters, or does not read from its first byte, is left out.
        configured("short", "06:00:00:00:00:1", "Ethernet", true),
        configured("odd", "zz:00:00:00:00:01", "Ethernet", true),
    });
    // Ethernet 1, built in; Wi-Fi 7, built in; bridge 0; the first USB match; vm0 has no
    // match; the short and odd texts give no match for en9.
    const std::vector<std::pair<std::uint32_t, int>> expected = {{1, 1}, {7, 1}, {0, 0},
                                                                 {1, 0}, {0, 0}, {0, 0}};
    OsNetworkInterface array[8] = {};
    std::size_t length = sizeof array;
    ASSERT_EQ(OsGetNetworkInterfaces(array, &length), 0);
    ASSERT_EQ(length, 6 * sizeof(OsNetworkInterface));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(array[i].type, expected[i].first) << i;
        EXPECT_EQ(array[i].builtIn, expected[i].second) << i;
    }

    // The kinds are read once: the configuration changing later is not seen.
    fed.feedConfiguration({});
    length = sizeof array;
    ASSERT_EQ(OsGetNetworkInterfaces(array, &length), 0);
    EXPECT_EQ(array[1].type, kOsInterfaceWireless);
    legacy_control::forgetNetworkInterfaceKinds();
    ASSERT_EQ(OsGetNetworkInterfaces(array, &length), 0);
    EXPECT_EQ(array[1].type, kOsInterfaceOther);
}

TEST(OsNetworkInterfaces, ACutAddressTextMatchesItsLeadingBytes) {
    FedAdapters fed;
    fed.feedAddresses({{"en0", AF_PACKET, hardwareBytes(0x000000000005), {}}});
    // Reading stops at the first byte that does not read; the rest stays 0.
    platform::NetworkInterface cut{"cut", "05:00:00:00:00-01", {}, {}};
    cut.type = "Ethernet";
    fed.feedConfiguration({cut});
    OsNetworkInterface one{};
    std::size_t length = sizeof one;
    ASSERT_EQ(OsGetNetworkInterfaces(&one, &length), 0);
    EXPECT_EQ(one.type, kOsInterfaceEthernet);
}

// Memory that runs out while the kinds table is built ends the process with status 71, after
// an out-of-memory record to the event log installed above this layer.
TEST(OsNetworkInterfacesDeathTest, AFailedTableBuildIsReportedAndEndsTheProcess) {
    EXPECT_EXIT(
        {
            OsSetEventLogHook(+[](std::uint32_t level, std::uint32_t code) {
                std::fprintf(stderr, "event 0x%08X 0x%08X\n", level, code);
            });
            FedAdapters fed({{"en0", 0x0000AA112233, "Ethernet"}});
            legacy_control::failNextNetworkInterfaceKindsBuild();
            OsNetworkInterface array[1];
            std::size_t length = sizeof array;
            OsGetNetworkInterfaces(array, &length);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(71), "event 0x80000000 0x14100002\n");
}

}  // namespace
