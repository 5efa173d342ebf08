#include "platform/SystemConfiguration/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/SystemConfiguration/NetworkInterfaces_control.h"

namespace {

struct Override {
    std::vector<platform::NetworkInterface> interfaces;
    bool readable;
};

std::mutex overrideMutex;
std::optional<Override> interfacesOverride;

bool readSystemInterfaces(std::vector<platform::NetworkInterface>& interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        // getifaddrs lists one entry per address; gather them by interface.
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const auto& known) { return known.name == entry->ifa_name; });
        if (it == interfaces.end()) {
            interfaces.push_back({entry->ifa_name, {}, {}});
            it = interfaces.end() - 1;
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            platform::InterfaceIpv4Address v4{};
            v4.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (entry->ifa_netmask != nullptr) {
                v4.mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
            }
            it->ipv4.push_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            it->ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        }
    }
    return true;
}

}  // namespace

namespace platform {

bool copyNetworkInterfaces(std::vector<NetworkInterface>& interfaces) {
    interfaces.clear();
    {
        std::lock_guard lock(overrideMutex);
        if (interfacesOverride) {
            if (interfacesOverride->readable) {
                interfaces = interfacesOverride->interfaces;
            }
            return interfacesOverride->readable;
        }
    }
    if (!readSystemInterfaces(interfaces)) {
        interfaces.clear();
        return false;
    }
    return true;
}

}  // namespace platform

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setNetworkInterfaces(std::optional<std::vector<platform::NetworkInterface>> interfaces,
                          bool readable) {
    std::lock_guard lock(overrideMutex);
    if (interfaces) {
        interfacesOverride = Override{std::move(*interfaces), readable};
    } else {
        interfacesOverride.reset();
    }
}

}  // namespace platform_control
#endif
