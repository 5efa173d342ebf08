// The interface-address seam: the system's list in macOS's shape (a link entry for every
// interface, against python's socket.if_nameindex), and fed lists with every family, freed
// alike.

#include "platform/ifaddrs/ifaddrs.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ifaddrs/ifaddrs_control.h"
#include "platform/net/if_dl.h"
#include "platform/net/if_types.h"
#include "support/PythonOracle.h"

namespace {

class InterfaceAddresses : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setInterfaceAddresses(std::nullopt); }
};

TEST_F(InterfaceAddresses, TheSystemListHasALinkEntryForEveryInterface) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(platform::getInterfaceAddresses(&list), 0);
    std::set<std::string> named;
    bool loopbackIsUp = false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_LINK) {
            const auto& link = *reinterpret_cast<const sockaddr_dl*>(entry->ifa_addr);
            EXPECT_EQ(std::string(link.sdl_data, link.sdl_nlen), entry->ifa_name);
            named.insert(entry->ifa_name);
            if (link.sdl_type == IFT_LOOP) {
                loopbackIsUp = (entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) ==
                               static_cast<unsigned>(IFF_UP | IFF_LOOPBACK);
            }
        }
    }
    EXPECT_TRUE(loopbackIsUp) << "the loopback link with its flags";
    platform::freeInterfaceAddresses(list);
    const std::vector<std::string> expected = test_support::splitLines(
        test_support::runPython("import socket\n"
                                "for _, name in socket.if_nameindex(): print(name)\n"));
    EXPECT_EQ(named, std::set<std::string>(expected.begin(), expected.end()));
}

TEST_F(InterfaceAddresses, AFedListComesInItsOrderWithEveryFamily) {
    platform_control::setInterfaceAddresses(std::vector<platform_control::FedInterfaceAddress>{
        {"en0", AF_PACKET, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {}},
        {"en0", AF_INET, {192, 0, 2, 7}, {255, 255, 255, 0}},
        {"en0", AF_INET6, std::vector<std::uint8_t>(16, 0xfe), {}},
        {"tun0", AF_UNSPEC, {}, {}},
        {"fw0", AF_PACKET, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 24},
    });
    ifaddrs* list = nullptr;
    ASSERT_EQ(platform::getInterfaceAddresses(&list), 0);
    std::vector<const ifaddrs*> entries;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), 5u);
    const auto& link = *reinterpret_cast<const sockaddr_dl*>(entries[0]->ifa_addr);
    EXPECT_STREQ(entries[0]->ifa_name, "en0");
    EXPECT_EQ(link.sdl_family, AF_LINK);
    EXPECT_EQ(link.sdl_type, IFT_ETHER);
    EXPECT_EQ(std::string(link.sdl_data, link.sdl_nlen), "en0");
    ASSERT_EQ(link.sdl_alen, 6);
    EXPECT_EQ(std::memcmp(LLADDR(&link), "\x00\x1a\x2b\x3c\x4d\x5e", 6), 0);
    EXPECT_EQ(entries[0]->ifa_netmask, nullptr);

    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entries[1]->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entries[1]->ifa_netmask);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0xC0000207u);
    EXPECT_EQ(ntohl(mask->sin_addr.s_addr), 0xFFFFFF00u);
    EXPECT_EQ(entries[2]->ifa_addr->sa_family, AF_INET6);
    EXPECT_EQ(entries[3]->ifa_addr, nullptr);
    EXPECT_STREQ(entries[4]->ifa_name, "fw0");
    const auto& firewire = *reinterpret_cast<const sockaddr_dl*>(entries[4]->ifa_addr);
    EXPECT_EQ(firewire.sdl_type, IFT_IEEE1394);
    EXPECT_EQ(firewire.sdl_alen, 8);
    EXPECT_EQ(std::memcmp(LLADDR(&firewire), "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);

    // A list outlives the feeding that made it; the system's list is freed alike.
    platform_control::setInterfaceAddresses(std::nullopt);
    platform::freeInterfaceAddresses(list);
    ASSERT_EQ(platform::getInterfaceAddresses(&list), 0);
    platform::freeInterfaceAddresses(list);
    platform::freeInterfaceAddresses(nullptr);
}

TEST_F(InterfaceAddresses, AFedFailureOrAnEmptyListIsAnsweredAsTheSystemWould) {
    platform_control::setInterfaceAddresses(std::vector<platform_control::FedInterfaceAddress>{},
                                            ENOMEM);
    ifaddrs* list = nullptr;
    errno = 0;
    EXPECT_EQ(platform::getInterfaceAddresses(&list), -1);
    EXPECT_EQ(errno, ENOMEM);
    platform_control::setInterfaceAddresses(std::vector<platform_control::FedInterfaceAddress>{});
    list = reinterpret_cast<ifaddrs*>(&list);
    EXPECT_EQ(platform::getInterfaceAddresses(&list), 0);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
