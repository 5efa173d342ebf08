// The hardware GUID: the text of an address against python3's hashlib.md5 of its eight
// little-endian bytes in both address forms, and the choice of adapter by rank over adapters
// fed to the interface stand-ins.

#include "legacy/OsHardwareGuid.h"

#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "legacy/platform/FedAdapters.h"
#include "legacy/platform/OsLastError.h"
#include "support/PythonOracle.h"

namespace {

using test_support::FedAdapter;
using test_support::FedAdapters;

std::string guidTextOf(std::uint64_t address, int form = kGuidAddressPlain) {
    char text[48] = {};
    OsGuidTextFromAddress(text, sizeof text, address, form);
    return text;
}

TEST(OsGuidTextFromAddress, IsTheMd5OfTheAddressBytesInBothForms) {
    const std::uint64_t addresses[] = {0, 0x5E4D3C2B1A00, 0xFFFFFFFFFFFFFFFF, 0x0123456789AB};
    std::string script = "import hashlib, struct\nM = (1 << 64) - 1\n";
    for (const std::uint64_t address : addresses) {
        script += fmt::format(
            "for v in ({0}, ((({0}) >> 16) ^ (({0}) << 16)) & M):\n"
            "    d = hashlib.md5(struct.pack('<Q', v)).hexdigest().upper()\n"
            "    print('0100%s-%s-%s-%s-%s' % (d[4:8], d[8:12], d[12:16], d[16:20], d[20:32]))\n",
            address);
    }
    const std::vector<std::string> expected =
        test_support::splitLines(test_support::runPython(script));
    ASSERT_EQ(expected.size(), 2 * std::size(addresses));
    for (std::size_t i = 0; i < std::size(addresses); ++i) {
        EXPECT_EQ(guidTextOf(addresses[i], kGuidAddressPlain), expected[2 * i]);
        EXPECT_EQ(guidTextOf(addresses[i], kGuidAddressMixed), expected[2 * i + 1]);
    }
    // A buffer without room for the terminator is left alone.
    char small[kGuidTextLength] = {'x'};
    OsGuidTextFromAddress(small, sizeof small, 1, kGuidAddressPlain);
    EXPECT_EQ(small[0], 'x');
}

// Addresses in memory order from the low byte: 0x565000 is 00:50:56, a virtual machine's.
const FedAdapter kVirtualOne{"vnic0", 0x0000AA565000, "Ethernet"};
const FedAdapter kVirtualTwo{"vnic1", 0x0000BB565000, ""};
const FedAdapter kVmware{"vmnet1", 0x0000FF290C00, "Ethernet", true};
const FedAdapter kWireless{"en0", 0x0000FF112233, "IEEE80211", true};
const FedAdapter kEthernet{"en1", 0x000001112233, "Ethernet"};
const FedAdapter kBuiltInEthernet{"en2", 0x000000112233, "Ethernet", true};
const FedAdapter kOther{"bridge0", 0x000002112233, "Bridge"};
const FedAdapter kBroadcast{"en3", 0xFFFFFFFFFFFF, "Ethernet"};

struct GuidRankCase {
    const char* name;
    std::vector<FedAdapter> adapters;
    int preferBuiltIn;
    std::uint64_t chosen;
};

std::ostream& operator<<(std::ostream& out, const GuidRankCase& c) {
    return out << c.name;
}

class OsHardwareGuidRank : public ::testing::TestWithParam<GuidRankCase> {};

TEST_P(OsHardwareGuidRank, ChoosesTheLargestAddressOfTheBestRank) {
    const GuidRankCase& c = GetParam();
    FedAdapters fed(c.adapters);
    char text[48] = {};
    ASSERT_EQ(OsHardwareGuid(text, sizeof text, c.preferBuiltIn, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(text), guidTextOf(c.chosen));
}

const GuidRankCase kGuidRankCases[] = {
    {"OnlyVirtualAdaptersStillGiveOne", {kVirtualOne, kVirtualTwo, kVmware}, 0, kVmware.address},
    {"EthernetOverWirelessOverOther", {kWireless, kOther, kEthernet}, 0, kEthernet.address},
    {"WirelessOverOtherAndVirtual", {kOther, kVirtualOne, kWireless}, 0, kWireless.address},
    {"AmongEqualsTheLargest", {kBuiltInEthernet, kEthernet}, 0, kEthernet.address},
    {"BuiltInWhenPreferred", {kBuiltInEthernet, kEthernet}, 1, kBuiltInEthernet.address},
    {"BuiltInWirelessStaysBelowEthernet", {kWireless, kEthernet}, 1, kEthernet.address},
    {"NeverABroadcastAddress", {kBroadcast, kEthernet}, 0, kEthernet.address},
    {"OnlyExcludedOnesGiveAddressZero", {kBroadcast}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Adapters, OsHardwareGuidRank, ::testing::ValuesIn(kGuidRankCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsHardwareGuid, AWantedTextAmongTheBestRankedWinsAndEveryAddressIsReported) {
    FedAdapters fed({kVirtualOne, kWireless, kVirtualTwo, kEthernet, kOther});
    char text[48] = {};
    std::vector<std::uint64_t> seen;
    // The Ethernet adapter is the only one of its rank; a wanted virtual one is not kept.
    const std::string virtualText = guidTextOf(kVirtualOne.address);
    ASSERT_EQ(OsHardwareGuid(text, sizeof text, 0, virtualText.c_str(), &seen), 0);
    EXPECT_EQ(std::string(text), guidTextOf(kEthernet.address));
    EXPECT_EQ(seen,
              (std::vector<std::uint64_t>{kVirtualOne.address, kWireless.address,
                                          kVirtualTwo.address, kEthernet.address, kOther.address}));

    fed.feed({kVirtualOne, kVirtualTwo});
    ASSERT_EQ(OsHardwareGuid(text, sizeof text, 0, virtualText.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(text), virtualText);
}

TEST(OsHardwareGuid, ReadsAgainWithTheRoomTheInterfacesNeed) {
    // More adapters than the first read has room for; the best one comes last.
    std::vector<FedAdapter> many;
    for (std::uint64_t i = 1; i <= 9; ++i) {
        many.push_back({fmt::format("en{}", i), 0x000000112200 + i, i == 9 ? "Ethernet" : ""});
    }
    FedAdapters fed(many);
    char text[48] = {};
    std::vector<std::uint64_t> seen;
    ASSERT_EQ(OsHardwareGuidFromAdapters(text, sizeof text, 0, nullptr, &seen, kGuidAddressPlain),
              0);
    EXPECT_EQ(std::string(text), guidTextOf(0x000000112209));
    EXPECT_EQ(seen.size(), 9u);
}

TEST(OsHardwareGuid, WithoutAdaptersTheZeroText) {
    FedAdapters fed;
    fed.feedAddresses({}, EACCES);
    char text[48] = {};
    EXPECT_EQ(OsHardwareGuidFromAdapters(text, sizeof text, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), static_cast<std::uint64_t>(EACCES) << 32);
    ASSERT_EQ(OsHardwareGuid(text, sizeof text, 0, nullptr, nullptr), 0);
    EXPECT_STREQ(text, kZeroGuidText);

    // Interfaces, but no Ethernet-type hardware address among them.
    fed.feedAddresses({{"lo", AF_INET, {127, 0, 0, 1}, {255, 0, 0, 0}}});
    EXPECT_EQ(OsHardwareGuidFromAdapters(text, sizeof text, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(OsGetLastError(), 11u);
    ASSERT_EQ(OsHardwareGuidMixed(text, sizeof text), 0);
    EXPECT_STREQ(text, kZeroGuidText);

    // No room for a GUID text: nothing written.
    char small[kGuidTextLength] = {'x'};
    EXPECT_EQ(OsHardwareGuid(small, sizeof small, 0, nullptr, nullptr), -1);
    EXPECT_EQ(OsGetLastError(), 8u);
    EXPECT_EQ(small[0], 'x');
}

TEST(OsHardwareGuid, TheMixedFormPrefersBuiltInAdapters) {
    FedAdapters fed({kBuiltInEthernet, kEthernet});
    char text[48] = {};
    ASSERT_EQ(OsHardwareGuidMixed(text, sizeof text), 0);
    EXPECT_EQ(std::string(text), guidTextOf(kBuiltInEthernet.address, kGuidAddressMixed));
}

TEST(OsHardwareGuid, ThisMachinesIsAGuidOrTheZeroText) {
    legacy_control::forgetNetworkInterfaceKinds();
    char text[48] = {};
    ASSERT_EQ(OsHardwareGuid(text, sizeof text, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(
        std::regex_match(text, std::regex("0100[0-9A-F]{4}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")) ||
        std::string(text) == kZeroGuidText)
        << text;
    legacy_control::forgetNetworkInterfaceKinds();
}

}  // namespace
