#include "platform/ifaddrs/ifaddrs.h"

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/PosixError.h"
#include "platform/ifaddrs/ifaddrs_control.h"

namespace {

// A fed entry's storage; the ifaddrs record points into it.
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
// The lists handed out from fed entries, by their first record, until they are freed: a list
// may outlive the feeding that made it.
std::map<const ifaddrs*, std::unique_ptr<FedAddressList>> fedAddressListsOut;

// The entry's address bytes in the socket-address form of its family; false for a family
// without one.
bool fedSocketAddress(sa_family_t family, std::uint16_t hardwareType,
                      const std::vector<std::uint8_t>& bytes, sockaddr_storage& out) {
    out.ss_family = family;
    if (family == AF_PACKET) {
        auto& link = reinterpret_cast<sockaddr_ll&>(out);
        link.sll_hatype = hardwareType;
        link.sll_halen = static_cast<unsigned char>(std::min(bytes.size(), sizeof link.sll_addr));
        std::memcpy(link.sll_addr, bytes.data(), link.sll_halen);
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
        if (fedSocketAddress(fed.family, fed.hardwareType, fed.address, node.address)) {
            node.entry.ifa_addr = reinterpret_cast<sockaddr*>(&node.address);
        }
        if (!fed.netmask.empty() &&
            fedSocketAddress(fed.family, fed.hardwareType, fed.netmask, node.netmask)) {
            node.entry.ifa_netmask = reinterpret_cast<sockaddr*>(&node.netmask);
        }
        node.entry.ifa_next = i + 1 < entries.size() ? &(*list)[i + 1].entry : nullptr;
    }
    ifaddrs* first = &list->front().entry;
    fedAddressListsOut.emplace(first, std::move(list));
    return first;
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
    return ::getifaddrs(list);
}

void freeInterfaceAddresses(struct ifaddrs* list) {
    if (list == nullptr) {
        return;
    }
    {
        std::lock_guard lock(fedAddressMutex);
        if (fedAddressListsOut.erase(list) != 0) {
            return;
        }
    }
    ::freeifaddrs(list);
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
