#include "platform/ifaddrs/ifaddrs.h"

#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/PosixError.h"
#include "platform/ifaddrs/ifaddrs_control.h"
#include "platform/net/if_dl.h"
#include "platform/net/if_types.h"

namespace {

// An entry's storage; the ifaddrs record points into it.
struct FedAddressNode {
    ifaddrs entry{};
    std::string name;
    sockaddr_storage address{};
    sockaddr_storage netmask{};
};
using FedAddressList = std::vector<FedAddressNode>;

struct FedAddresses {
    std::vector<platform_control::FedInterfaceAddress> entries;
    int error;
};

std::mutex fedAddressMutex;
std::optional<FedAddresses> fedAddresses;
// The lists handed out, by their first record, until they are freed: a list may outlive the
// feeding that made it.
std::map<const ifaddrs*, std::unique_ptr<FedAddressList>> fedAddressListsOut;

// The link type that macOS gives the link of a packet-socket hardware type.
std::uint8_t linkTypeOfHardware(std::uint16_t hardwareType) {
    switch (hardwareType) {
    case ARPHRD_ETHER:
        return IFT_ETHER;
    case ARPHRD_LOOPBACK:
        return IFT_LOOP;
    case ARPHRD_IEEE1394:
        return IFT_IEEE1394;
    default:
        return IFT_OTHER;
    }
}

// The entry's address bytes in the socket-address form that macOS gives its family (a
// hardware address as a link-level address after the interface's name); false for a family
// without one.
bool fedSocketAddress(const std::string& name, sa_family_t family, std::uint16_t hardwareType,
                      const std::vector<std::uint8_t>& bytes, sockaddr_storage& out) {
    out.ss_family = family;
    if (family == AF_PACKET) {
        auto& link = reinterpret_cast<sockaddr_dl&>(out);
        link.sdl_family = AF_LINK;
        link.sdl_type = linkTypeOfHardware(hardwareType);
        link.sdl_nlen = static_cast<std::uint8_t>(std::min(name.size(), sizeof link.sdl_data));
        link.sdl_alen = static_cast<std::uint8_t>(
            std::min(bytes.size(), sizeof link.sdl_data - link.sdl_nlen));
        std::memcpy(link.sdl_data, name.data(), link.sdl_nlen);
        std::memcpy(LLADDR(&link), bytes.data(), link.sdl_alen);
        return true;
    }
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        std::memcpy(&v4.sin_addr, bytes.data(), std::min(bytes.size(), sizeof v4.sin_addr));
        return true;
    }
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        std::memcpy(&v6.sin6_addr, bytes.data(), std::min(bytes.size(), sizeof v6.sin6_addr));
        return true;
    }
    return false;
}

ifaddrs* buildFedAddressList(const std::vector<platform_control::FedInterfaceAddress>& entries) {
    if (entries.empty()) {
        return nullptr;
    }
    auto list = std::make_unique<FedAddressList>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const platform_control::FedInterfaceAddress& fed = entries[i];
        FedAddressNode& node = (*list)[i];
        node.name = fed.name;
        node.entry.ifa_name = node.name.data();
        node.entry.ifa_flags = fed.flags;
        if (fedSocketAddress(fed.name, fed.family, fed.hardwareType, fed.address, node.address)) {
            node.entry.ifa_addr = reinterpret_cast<sockaddr*>(&node.address);
        }
        if (!fed.netmask.empty() &&
            fedSocketAddress(fed.name, fed.family, fed.hardwareType, fed.netmask, node.netmask)) {
            node.entry.ifa_netmask = reinterpret_cast<sockaddr*>(&node.netmask);
        }
        node.entry.ifa_next = i + 1 < entries.size() ? &(*list)[i + 1].entry : nullptr;
    }
    ifaddrs* first = &list->front().entry;
    fedAddressListsOut.emplace(first, std::move(list));
    return first;
}

// An address's bytes as a fed entry holds them: the hardware address of a packet entry, the
// address of an IPv4 or IPv6 one; none for other families.
std::vector<std::uint8_t> addressBytes(const sockaddr* address, std::uint16_t* hardwareType) {
    if (address == nullptr) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    if (address->sa_family == AF_PACKET) {
        const auto& link = *reinterpret_cast<const sockaddr_ll*>(address);
        if (hardwareType != nullptr) {
            *hardwareType = link.sll_hatype;
        }
        const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
        return {link.sll_addr, link.sll_addr + length};
    }
    if (address->sa_family == AF_INET) {
        const std::size_t at = offsetof(sockaddr_in, sin_addr);
        return {bytes + at, bytes + at + sizeof(in_addr)};
    }
    if (address->sa_family == AF_INET6) {
        const std::size_t at = offsetof(sockaddr_in6, sin6_addr);
        return {bytes + at, bytes + at + sizeof(in6_addr)};
    }
    return {};
}

// The system's list as fed entries, so that it comes out in the same shape as a fed one.
std::vector<platform_control::FedInterfaceAddress> systemAddressEntries(const ifaddrs* list) {
    std::vector<platform_control::FedInterfaceAddress> entries;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        platform_control::FedInterfaceAddress& fed = entries.emplace_back();
        fed.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        fed.flags = entry->ifa_flags;
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const sa_family_t family = entry->ifa_addr->sa_family;
        fed.family = family == AF_PACKET || family == AF_INET || family == AF_INET6
                         ? family
                         : static_cast<sa_family_t>(AF_UNSPEC);
        fed.address = addressBytes(entry->ifa_addr, &fed.hardwareType);
        if (entry->ifa_netmask != nullptr && family != AF_PACKET) {
            fed.netmask = addressBytes(entry->ifa_netmask, nullptr);
        }
    }
    return entries;
}

}  // namespace

namespace platform {

int getInterfaceAddresses(struct ifaddrs** list) {
    if (list == nullptr) {
        return platform_detail::failWith(EFAULT);
    }
    {
        std::lock_guard lock(fedAddressMutex);
        if (fedAddresses) {
            if (fedAddresses->error != 0) {
                return platform_detail::failWith(fedAddresses->error);
            }
            *list = buildFedAddressList(fedAddresses->entries);
            return 0;
        }
    }
    ifaddrs* system = nullptr;
    if (::getifaddrs(&system) != 0) {
        return -1;
    }
    std::vector<platform_control::FedInterfaceAddress> entries = systemAddressEntries(system);
    ::freeifaddrs(system);
    std::lock_guard lock(fedAddressMutex);
    *list = buildFedAddressList(entries);
    return 0;
}

void freeInterfaceAddresses(struct ifaddrs* list) {
    if (list == nullptr) {
        return;
    }
    std::lock_guard lock(fedAddressMutex);
    fedAddressListsOut.erase(list);
}

}  // namespace platform

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setInterfaceAddresses(std::optional<std::vector<FedInterfaceAddress>> entries, int error) {
    std::lock_guard lock(fedAddressMutex);
    if (entries) {
        fedAddresses = FedAddresses{std::move(*entries), error};
    } else {
        fedAddresses.reset();
    }
}

}  // namespace platform_control
#endif
